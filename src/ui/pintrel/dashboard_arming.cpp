// Following the segment, the symbol, scrip and strike boxes, and arming the targets a press trades.

#include "ui/pintrel/dashboard_impl.h"

#include "engine/model.h"
#include "marketdata/option_chain.h"
#include "runtime/scalper_rungs.h"
#include "runtime/tool_market.h"
#include "ui/pintrel/scalp_panel.h"

#include <QCompleter>
#include <QGridLayout>
#include <QLocale>
#include <QStringListModel>

#include <cmath>
#include <limits>
#include <map>

namespace velmora::ui::pintrel {

namespace {

// Tells a price from the "--" placeholder. A last close such as "C 12.50" counts as a price too.
bool has_digit(const QString& text) {
  return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
}

QStringList items_of(const QComboBox* box) {
  QStringList out;
  for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
  return out;
}

// Grouped text uses the English locale whatever the system's, so 12345.6 gives "12,345.60";
// ungrouped it gives "12345.60".
QString two_decimals(double value, bool grouped) {
  return grouped ? QLocale(QLocale::English).toString(value, 'f', 2) : QString::number(value, 'f', 2);
}

}  // namespace

// Both conditions matter: _segment_widgets disables the box outside the option segments, so a tick
// alone does not make the grid live.
bool ScalperDashboard::scalping_live() const {
  return ui_->quick_checkbox->isChecked() && ui_->quick_checkbox->isEnabled();
}

void ScalperDashboard::_wire_arming() {
  auto& u = *ui_;
  // currentTextChanged fires for moves made by code as well as by the trader. Refills that block
  // signals therefore have to arm the boxes themselves afterwards, as set_strikes does.
  connect(u.strike, &QComboBox::currentTextChanged, this, [this](const QString& t) { _rearm_main(t); });
  connect(u.ce_stk, &QComboBox::currentTextChanged, this, [this](const QString& t) { _rearm("CE", t); });
  connect(u.pe_stk, &QComboBox::currentTextChanged, this, [this](const QString& t) { _rearm("PE", t); });
  // A pick by the trader (not a move from code) stops the boxes following the money.
  for (QComboBox* box : {static_cast<QComboBox*>(u.strike), static_cast<QComboBox*>(u.ce_stk),
                         static_cast<QComboBox*>(u.pe_stk)})
    connect(box, &QComboBox::activated, this, [this] { strike_chosen_ = true; });
}

void ScalperDashboard::choose_strike(QComboBox* box, const QString& text) {
  // Set by hand because setCurrentText does not emit activated, the signal that marks a pick made
  // in the box itself.
  strike_chosen_ = true;
  box->setCurrentText(text);
}

// ---- chain load and segment --------------------------------------------------------------------------

void ScalperDashboard::_load_chain(const QString& text) {
  // Three ways through, by segment: equity, other non-option segments, and options. Each sets
  // which controls are live, shows the right box, arms its targets and refreshes the amount. An
  // exception ends the load where it stands and is shown as a line.
  if (text.isEmpty()) return;
  // A new symbol lets the boxes follow the money again. Loading the same symbol again, as
  // reload_symbols can, keeps the trader's pick.
  if (!chain_symbol_ || *chain_symbol_ != text) {
    strike_chosen_ = false;
    chain_symbol_ = text;
  }
  try {
    const std::string segment = svc_->segment();
    if (segment == "Equity") {
      _segment_widgets(false);
      // In the equity segment the symbol box holds an exchange, so the text is passed on as one.
      _fill_scrips(text);
      // The restored scrip is armed when the exchange lists it; otherwise nothing is, so a press
      // is refused instead of trading a scrip named by an option segment's strike text.
      const QString chosen = scrip_->currentText().trimmed().toUpper();
      if (!chosen.isEmpty() && items_of(scrip_).contains(chosen)) {
        _rearm("EQ", chosen);
      } else {
        svc_->disarm("EQ");
      }
      _show_amount();
      return;
    }
    if (!svc_->is_option_segment()) {
      _segment_widgets(false);
      _show_strike_box();
      // The instrument is selected first because arming "FUT" passes no name of its own.
      svc_->select_instrument(ss(text));
      _rearm("FUT", {});
      _show_amount();
      return;
    }
    _segment_widgets(true);
    _show_strike_box();
    const auto expiry = svc_->default_expiry(ss(text));
    if (!expiry) {
      _say(QStringLiteral("No listed expiry for ") + text + QStringLiteral(" yet."));
      return;
    }
    // The chain has to be selected before the ladder is read: set_strikes builds its labels from
    // that ladder and arms the sides from them.
    svc_->select_chain(ss(text), expiry, svc_->strike_view());
    set_strikes(svc_->market().ladder());
    _show_amount();
  } catch (const std::exception& e) {
    _say(qs(e.what()));
  }
}

void ScalperDashboard::reload_symbols() {
  auto* box = ui_->symbol;
  const QStringList names = [&] {
    QStringList out;
    for (const auto& n : svc_->underlyings()) out << qs(n);
    return out;
  }();
  {
    // Blocked so that clearing and refilling do not load a chain for each passing text; the single
    // load comes after the block. A name no longer listed gives way to the first one.
    const QSignalBlocker block(box);
    const QString keep = box->currentText();
    box->clear();
    box->addItems(names);
    if (names.contains(keep)) box->setCurrentText(keep);
  }
  _fill_global_underlyings();
  _load_chain(box->currentText());
}

void ScalperDashboard::_segment_widgets(bool options) {
  // The enabled states are set first because _quick_enabled, called below, reads the check box's
  // own state through scalping_live and then settles the strike and option controls again.
  auto& u = *ui_;
  for (QWidget* w : {static_cast<QWidget*>(u.strike), static_cast<QWidget*>(u.cepe),
                     static_cast<QWidget*>(u.ce_stk), static_cast<QWidget*>(u.pe_stk),
                     static_cast<QWidget*>(u.optflipButton), static_cast<QWidget*>(u.quick_checkbox)})
    w->setEnabled(options);
  if (!options && u.quick_checkbox->isChecked()) u.quick_checkbox->setChecked(false);
  // Scalping Mode's grid is live only while its box is ticked and enabled; the ticket's own strike
  // box and option button only while it is not.
  _quick_enabled();
  _segment_wording();
}

void ScalperDashboard::_segment_wording() {
  auto& u = *ui_;
  const bool equity = svc_->segment() == "Equity";
  u.lots_cap->set_texts(QStringLiteral("Capital"), equity ? QStringLiteral("Qty") : QStringLiteral("Lots"));
  symbol_caption_ = equity ? QStringLiteral("Exchange") : QStringLiteral("Symbol");
  _refresh_symbol_caption();
  const QStringList products = equity ? QStringList{QStringLiteral("MIS"), QStringLiteral("CNC")}
                                      : QStringList{QStringLiteral("MIS"), QStringLiteral("NRML")};
  auto* box = u.ordertype_dropdown;
  // An unchanged list is left alone, so the chosen product stays. Otherwise the choice survives
  // only if the new list has it: NRML becomes MIS on the way to equity, while MIS is kept.
  if (items_of(box) == products) return;
  const QString keep = box->currentText();
  const QSignalBlocker block(box);
  box->clear();
  box->addItems(products);
  box->setCurrentText(products.contains(keep) ? keep : QStringLiteral("MIS"));
}

void ScalperDashboard::_show_amount() {
  flush_amount();  // a typed amount not yet written is written, never replaced
  const QString amount = qs(svc_->amount());
  // Written only when different, so the cursor and selection in the box survive a refresh that
  // changes nothing.
  if (ui_->qty->text() != amount) {
    const QSignalBlocker block(ui_->qty);
    ui_->qty->setText(amount);
  }
  _set_quantity_hint(qs(svc_->quantity_hint(ss(ui_->qty->text()))).trimmed());
}

// ---- scrip box ----------------------------------------------------------------------------------------

void ScalperDashboard::_build_scrip_box() {
  // Built the first time equity is chosen and kept from then on; until then scrip_ is null and
  // other methods must check it.
  if (scrip_) return;
  scrip_ = new kit::EditableComboBox(ui_->SimpleCardWidget_2);
  scrip_->setObjectName(QStringLiteral("scrip"));
  scrip_->lineEdit()->setPlaceholderText(QStringLiteral("Type a scrip"));
  scrip_->setToolTip(QStringLiteral("Type a few letters to find a stock"));
  scrip_->setFixedHeight(FIELD_H);
  scrip_->hide();
  ui_->gridLayout_2->addWidget(scrip_, 3, 6, 1, 2);
  // A typed or picked scrip is armed through _rearm_main, like a strike, with the kinds taken from
  // the service.
  connect(scrip_, &QComboBox::currentTextChanged, this, [this](const QString& t) { _rearm_main(t); });
}

void ScalperDashboard::_fill_scrips(const QString& exchange) {
  // The list holds only the first SCRIP_BROWSE_LIMIT names, but the completer searches all of
  // them, so a scrip beyond the limit is still found by typing.
  QStringList names;
  for (const auto& n : svc_->equity_names(ss(exchange))) names << qs(n);
  _build_scrip_box();
  _set_strike_word(QStringLiteral("Script"));
  ui_->strike->hide();
  scrip_->show();
  // Nothing is armed while the box is refilled; _load_chain arms or disarms once the final text is
  // known.
  const QSignalBlocker block(scrip_);
  const QString keep = scrip_->currentText();
  scrip_->clear();
  scrip_->addItems(names.mid(0, SCRIP_BROWSE_LIMIT));
  auto* completer = new QCompleter(new QStringListModel(names, scrip_), scrip_);
  completer->setCaseSensitivity(Qt::CaseInsensitive);
  completer->setFilterMode(Qt::MatchContains);
  completer->setMaxVisibleItems(10);
  // deleteLater waits for the event loop, so the old completer is still whole while setCompleter
  // swaps it out.
  if (auto* old = scrip_->completer(); old && old != completer) old->deleteLater();
  scrip_->setCompleter(completer);
  // A scrip the new exchange does not list becomes blank, which _load_chain answers by disarming.
  scrip_->setCurrentText(names.contains(keep) ? keep : QString());
  // Kept because _rearm has to name the exchange along with the scrip, and the box shows only the
  // scrip.
  scrip_exchange_ = exchange;
}

void ScalperDashboard::_show_strike_box() {
  if (scrip_) scrip_->hide();
  ui_->strike->show();
  _set_strike_word(QStringLiteral("Strike"));
}

// ---- strike boxes ---------------------------------------------------------------------------------

void ScalperDashboard::set_strikes(const std::vector<double>& ladder) {
  QStringList labels;
  QString fallback;
  // In ATM mode the labels are a fixed list that does not depend on the ladder; otherwise they are
  // the ladder's own prices, with the one nearest the money as the fallback.
  if (svc_->strike_label_mode() == "ATM") {
    for (const auto& l : runtime::ATM_LABELS()) labels << qs(l);
    fallback = QStringLiteral("ATM");
  } else {
    for (double s : ladder) labels << strike_text(s);
    fallback = _atm_label(labels);
  }
  // A typed price belongs to the contract it was typed for: a refill that moves what is armed
  // clears it, with a line saying why, rather than sending it to another contract at Enter.
  std::map<std::string, std::string> typed_for;
  if (_price_typed())
    for (const auto& side : _sides())
      if (const auto armed = svc_->armed(side)) typed_for[side] = armed->contract.token;
  _fill_strike_boxes(labels, fallback);
  _set_strike_word(QStringLiteral("Strike"));
  // The pins mark panel strikes that the old lists did not hold, so they end with the old ladder.
  panel_pins_.clear();
  if (scalp_panel_) scalp_panel_->set_strikes(ladder);
  // The refill was silent, so arming is done here. The main box comes last, so for the sides it
  // covers its strike is the one that stays armed.
  _rearm("CE", ui_->ce_stk->currentText());
  _rearm("PE", ui_->pe_stk->currentText());
  _rearm_main(ui_->strike->currentText());
  // Compared by contract token, not by label, because "ATM" can stay on screen while the contract
  // behind it changes. One moved side is enough to clear both boxes.
  for (const auto& [side, token] : typed_for) {
    const auto now = svc_->armed(side);
    if (now && now->contract.token == token) continue;
    ui_->order_price->clear();
    ui_->order_trigger->clear();
    _say(QStringLiteral("Price cleared: the strike it was typed for is no longer on the ticket."));
    break;
  }
}

void ScalperDashboard::_fill_strike_boxes(const QStringList& labels, const QString& fallback) {
  for (QComboBox* box : {static_cast<QComboBox*>(ui_->strike), static_cast<QComboBox*>(ui_->ce_stk),
                         static_cast<QComboBox*>(ui_->pe_stk)}) {
    const QSignalBlocker block(box);
    // Each box keeps its own text if the new labels include it and otherwise takes the fallback.
    // With no fallback it stays on whatever Qt selects after the refill.
    const QString keep = box->currentText();
    box->clear();
    box->addItems(labels);
    if (labels.contains(keep)) {
      box->setCurrentText(keep);
    } else if (!fallback.isEmpty()) {
      box->setCurrentText(fallback);
    }
  }
}

QString ScalperDashboard::_atm_label(const QStringList& labels) const {
  if (labels.isEmpty()) return {};
  const auto chain = svc_->market().chain();
  // The chain's own live ATM comes first, and spot is asked only when there is none. An ATM that
  // is not among the labels still serves as the target for the nearest one.
  std::optional<double> target = chain ? chain->live_atm() : std::nullopt;
  if (target) {
    const QString exact = strike_text(*target);
    if (labels.contains(exact)) return exact;
  } else {
    target = svc_->market().spot();
  }
  if (!target) return {};
  QString best;
  double gap = std::numeric_limits<double>::infinity();
  for (const auto& l : labels) {
    bool ok = false;
    const double v = l.toDouble(&ok);
    if (!ok) continue;
    // With labels 100, 150 and 200 and a target of 175, the gaps are 75, 25 and 25. The last is
    // not smaller, so 150 stays; this relies on labels in rising order.
    if (std::abs(v - *target) < gap) {  // a tie keeps the first, the lower strike
      gap = std::abs(v - *target);
      best = l;
    }
  }
  return best;
}

bool ScalperDashboard::_price_typed() const {
  // A typed price was typed for the contract on screen: moving the strike under it would send
  // that price to another contract at Enter.
  const QString type = ui_->mkt_lmt_box->currentText();
  // A market order carries no typed price, so text left in the boxes does not hold the strike.
  if (type.isEmpty() || type == QLatin1String("MARKET")) return false;
  return !ui_->order_price->text().trimmed().isEmpty() || !ui_->order_trigger->text().trimmed().isEmpty();
}

void ScalperDashboard::_follow_the_money() {
  // Only PRICES mode needs the box text moved. In ATM mode the label stays and _keep_armed moves
  // the contract behind it.
  if (strike_chosen_ || svc_->strike_label_mode() != "PRICES" || _price_typed()) return;
  const QString label = _atm_label(items_of(ui_->strike));
  if (label.isEmpty()) return;
  // Changing the text arms the side through the box's signal, but it emits no activated, so the
  // boxes go on following. A box without the label is left as it is.
  for (QComboBox* box : {static_cast<QComboBox*>(ui_->strike), static_cast<QComboBox*>(ui_->ce_stk),
                         static_cast<QComboBox*>(ui_->pe_stk)})
    if (box->currentText() != label && box->findText(label) >= 0) box->setCurrentText(label);
}

// ---- arming ---------------------------------------------------------------------------------------

void ScalperDashboard::_rearm(const std::string& kind, const QString& text) {
  // On return the side holds what the text asked for or nothing at all: an empty scrip, a refused
  // arm, an unlisted strike and an exception each end in a disarm. The previous instrument must
  // not remain, or a press would trade something the ticket no longer shows.
  try {
    if (kind == "EQ") {
      const QString name = text.trimmed().toUpper();
      if (name.isEmpty()) {
        svc_->disarm("EQ");
        return;
      }
      svc_->select_instrument(ss(name), ss(scrip_exchange_));
      if (!svc_->arm("EQ")) svc_->disarm("EQ");
      return;
    }
    if (kind == "FUT") {
      if (!svc_->arm("FUT")) svc_->disarm("FUT");
      return;
    }
    const auto strike = svc_->resolve_strike(ss(text), kind);
    // Nothing listed at that strike: the side goes unarmed, never left on another instrument.
    if (!strike || !svc_->arm(kind, *strike)) svc_->disarm(kind);
  } catch (const std::exception& e) {
    svc_->disarm(kind);
    _say(qs(e.what()));
  }
}

void ScalperDashboard::_rearm_main(const QString& text) {
  for (const auto& kind : _sides()) _rearm(kind, text);
}

std::vector<std::string> ScalperDashboard::_sides() const {
  // The option button's text is the state. "CE&&PE" gives both sides, and the empty text that
  // Scalping Mode leaves counts as CE. Outside options the service names the kinds.
  if (!svc_->is_option_segment()) return svc_->instrument_kinds();
  const QString t = ui_->cepe->text();
  if (t.contains(QLatin1Char('&'))) return {"CE", "PE"};
  if (t.isEmpty()) return {"CE"};
  return {ss(t)};
}

void ScalperDashboard::_keep_armed() {
  if (!svc_->is_option_segment()) return;
  std::vector<std::pair<std::string, QComboBox*>> live;
  // Scalping Mode arms each side from its own grid box; otherwise the one strike box serves every
  // side the option button names.
  if (scalping_live()) {
    live = {{"CE", ui_->ce_stk}, {"PE", ui_->pe_stk}};
  } else {
    for (const auto& kind : _sides()) live.emplace_back(kind, ui_->strike);
  }
  for (const auto& [kind, box] : live) {
    // A pinned side was picked in the panel at a strike its grid box does not list. Arming from
    // the box would put the old strike back.
    if (box != ui_->strike && panel_pins_.count(kind)) continue;
    const QString text = box->currentText();
    const auto strike = svc_->resolve_strike(ss(text), kind);
    if (!strike) continue;
    const auto armed = svc_->armed(kind);
    // An "ATM" box moves with the market: the armed strike the title shows stays under a typed price.
    if (armed && _price_typed()) continue;
    // Arms again only when the strike really moved: a box that now resolves to 24550 while 24500
    // is armed is re-armed, an equal one is not. The tolerance absorbs floating point noise.
    if (!armed || std::abs(armed->strike - *strike) > 1e-9) _rearm(kind, text);
  }
}

// ---- strike title and premiums ------------------------------------------------------------------------

QString ScalperDashboard::_strike_ltp_text() {
  if (!svc_->is_option_segment()) {
    const auto spot = svc_->market().spot();
    return QStringLiteral("(") + (spot ? money(*spot) : QStringLiteral("--")) + QStringLiteral(")");
  }
  const auto sides = _sides();
  // One side reads like "24500 (112.40)", with the strike in front only in ATM mode. Two sides
  // read like "CE 112.40   PE 98.15", without the strike, because each side can have its own.
  QString lead;
  std::vector<QString> prices;
  for (const auto& side : sides) {
    const auto target = svc_->armed(side);
    if (target && lead.isEmpty() && svc_->strike_label_mode() == "ATM")
      lead = strike_text(target->strike) + QLatin1Char(' ');
    prices.push_back(target ? _quote(target->contract, true) : QStringLiteral("--"));
  }
  if (sides.size() == 1) return lead + QStringLiteral("(") + prices[0] + QStringLiteral(")");
  QStringList parts;
  for (std::size_t i = 0; i < sides.size(); ++i) parts << qs(sides[i]) + QLatin1Char(' ') + prices[i];
  return parts.join(QStringLiteral("   "));
}

void ScalperDashboard::_render_strike_title(const QString& price_text) {
  QString title = strike_word_;
  // A price without digits, such as "--", is left out, so the title falls back to the word alone.
  if (has_digit(price_text)) {
    title += QStringLiteral("   ") + price_text;
    while (title.endsWith(QLatin1Char(' '))) title.chop(1);
  }
  _write(ui_->strike_Label, title);
}

void ScalperDashboard::_set_strike_word(const QString& word) {
  strike_word_ = word;
  // The LTP label holds the last price text, so a new word can be drawn without asking for a
  // price.
  _render_strike_title(ui_->LTP->text());
}

// Prefers the live price, then the last close marked with "C ", then "--", so a reader can tell a
// stale figure from a live one.
QString ScalperDashboard::_quote(const std::optional<marketdata::Contract>& contract, bool grouped) {
  if (!contract) return QStringLiteral("--");
  if (const auto p = svc_->market().price_of_contract(*contract)) return two_decimals(*p, grouped);
  if (const auto c = svc_->market().close_of_contract(*contract)) return QStringLiteral("C ") + two_decimals(*c, grouped);
  return QStringLiteral("--");
}

std::optional<marketdata::Contract> ScalperDashboard::_grid_contract(const std::string& side) const {
  // Here the grid shows what is armed. Otherwise the armed sides follow the main strike box, so
  // the grid's own boxes are looked up in the chain without arming anything.
  if (scalping_live() || !svc_->is_option_segment()) {
    const auto target = svc_->armed(side);
    if (!target) return std::nullopt;
    return target->contract;
  }
  const QComboBox* box = side == "CE" ? ui_->ce_stk : ui_->pe_stk;
  const auto strike = svc_->resolve_strike(ss(box->currentText()), side);
  const auto chain = svc_->market().chain();
  if (!strike || !chain || !chain->expiry()) return std::nullopt;
  const marketdata::Contract* c = chain->contract(*strike, side);
  if (!c) return std::nullopt;
  // Returned as a copy, so the caller's contract does not depend on the chain staying loaded.
  return *c;
}

}  // namespace velmora::ui::pintrel
