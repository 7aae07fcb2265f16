// The Home ticket's symbols, segments and strike boxes, and how a selection becomes a feed token.
#include "standalone/ui/ticket.h"

#include "base/log.h"
#include "standalone/engine/broker_login.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/strikes.h"
#include "standalone/engine/tables.h"
#include "standalone/engine/value.h"
#include "standalone/ui/signal_bus.h"
#include "standalone/ui/style.h"
#include "ui/kit/widgets.h"
#include "ui/pintrel/layout/m2_ui.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStringListModel>
#include <QTimer>

#include <cmath>
#include <sstream>

namespace velmora::standalone::ui {

namespace kit = velmora::ui::kit;

namespace {

// A click in an editable box's text opens its list, as a click on a plain drop-down does.
class ClickOpensList final : public QObject {
 public:
  // The filter is a child of its box, so it goes away together with the box and needs no owner of
  // its own.
  explicit ClickOpensList(QComboBox* box) : QObject(box), box_(box) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only a left release on an enabled box that has entries and whose list is not already showing
    // opens the list; an empty box would otherwise pop up a blank one.
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
        box_->isEnabled() && box_->count() > 0 && !box_->view()->isVisible())
      box_->showPopup();
    // The base class returns false, so the line edit still handles the click and places its
    // cursor.
    return QObject::eventFilter(watched, event);
  }

 private:
  QComboBox* box_;
};

bool is_exchange(const QString& s) { return s == QLatin1String("NSE") || s == QLatin1String("BSE"); }

// Null for a name outside the index table; the loaders below read that null as "this symbol is a
// commodity".
const IndexInfo* index_of(const std::string& name) {
  for (const auto& info : index_table())
    if (name == info.name) return &info;
  return nullptr;
}

// The symbol's ATM (NaN when unknown) and strike step.
std::pair<double, double> atm_step(const ProcessData& d, const std::string& sym) {
  // Stays empty when the symbol is neither an index nor in mcx_atm, and the ATM then comes back as
  // NaN.
  std::string text;
  if (const IndexInfo* info = index_of(sym)) {
    text = d.*info->atm;
  } else if (auto m = d.mcx_atm.find(sym); m != d.mcx_atm.end()) {
    text = m->second;
  }
  double atm = NaN;
  try {
    // A text that does not parse leaves NaN behind instead of throwing. strike_of then refuses
    // relative labels, while plain prices still resolve because they need no ATM.
    if (!text.empty()) atm = std::stod(text);
  } catch (...) {
  }
  // A symbol found in neither table keeps a NaN step. An OTM or ITM label then computes to NaN,
  // which matches no option row in option_token.
  double step = NaN;
  if (auto n = atm_numb().find(sym); n != atm_numb().end()) {
    step = n->second;
  } else if (auto r = d.MCX_Range.find(sym); r != d.MCX_Range.end()) {
    step = r->second;
  }
  return {atm, step};
}

QStringList qlist(const std::vector<std::string>& v) {
  QStringList out;
  out.reserve(static_cast<qsizetype>(v.size()));
  for (const auto& s : v) out.append(QString::fromStdString(s));
  return out;
}

}  // namespace

// Works in two branches: any text holding ATM, OTM or ITM is treated as a label and never falls
// through to the price branch, so a malformed label gives none. A plain price ignores type, atm
// and step.
std::optional<double> strike_of(const std::string& text, const std::string& type, double atm, double step) {
  if (text.find("ATM") != std::string::npos || text.find("OTM") != std::string::npos ||
      text.find("ITM") != std::string::npos) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // Every label is measured from the ATM, so without a finite one there is no strike to give.
    if (words.empty() || !std::isfinite(atm)) return std::nullopt;
    const std::string& kind = words.back();
    if (kind == "ATM") return atm;
    double n = 0;
    try {
      std::size_t used = 0;
      n = std::stod(words.front(), &used);
      // The first word must be a number from end to end; "2x OTM" stops after one character and is
      // refused.
      if (used != words.front().size()) return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
    // True when the strike lies above the ATM: OTM for a CE, ITM for a PE. With ATM 24000 and step
    // 50, "2 OTM" is 24100 for a CE and 23900 for a PE, and "3 ITM" is 24150 for a PE.
    const bool up = (type == "CE") == (kind == "OTM");
    // The last word decides the kind, so a text that merely contains one of the three marks but
    // ends in something else is dropped here.
    if (kind != "OTM" && kind != "ITM") return std::nullopt;
    return up ? atm + n * step : atm - n * step;
  }
  try {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    // The whole text must be the number: "24000 CE" is refused, and so are "24000 " with a
    // trailing blank and the words "nan" and "inf", which stod would accept.
    if (used != text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::string strike_text(double strike, bool decimal) {
  // 24000 goes on to the integer form "24000", while 72.5 is left to as_held. With decimal set
  // even a whole strike takes the as_held form; the callers here ask for that for ZINC only.
  if (decimal || std::floor(strike) != strike) return as_held(strike);
  return std::to_string(std::llround(strike));
}

std::map<std::string, std::vector<std::string>> strike_lists(Scalper& s, const std::string& mode, bool with_mcx) {
  std::map<std::string, std::vector<std::string>> out;
  const bool prices = mode == "Strike Prices";
  // The index_of result is dereferenced without a check in the price view, so each of these six
  // names has to stay in the index table.
  for (const char* name : {"BANKNIFTY", "NIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "BANKEX"})
    out[name] = prices ? index_ladder(index_of(name)->id, s.last_ltp, s.g, s.sleeper()) : relative_labels();
  if (with_mcx) {
    // The commodity list is copied out first, so the slow ladder calls below run outside the read
    // callback.
    const auto commodities = s.g.read([](const ProcessData& d) { return d.MCXIndices; });
    const auto labels = s.GSTRIKE.get(GS_MCX_ATM);
    for (const auto& [commodity, token] : commodities) {
      if (prices) {
        out[commodity] = getMCXSPs(commodity, s.last_ltp, s.g, s.sleeper());
      } else {
        auto it = labels->find(commodity);
        // A commodity without stored labels still gets an entry, an empty list, so a caller that
        // copies the result over old lists replaces them too.
        out[commodity] = it == labels->end() ? std::vector<std::string>{} : it->second;
      }
    }
  }
  return out;
}

QStringList MainWindow::symbols_for(const std::string& segment, bool at_construction) const {
  if (segment == "Equity") return {"NSE", "BSE"};
  // Matches by prefix, so each segment whose name starts with MCX offers the same commodities. A
  // segment that is neither this nor Equity falls through to the six indices.
  if (segment.starts_with("MCX")) {
    QStringList out;
    for (const auto& [name, token] : s_.g.read([](const ProcessData& d) { return d.MCXIndices; }))
      out << QString::fromStdString(name);
    return out;
  }
  if (at_construction) return {"NIFTY", "SENSEX", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "BANKEX"};
  return {"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "BANKEX"};
}

void MainWindow::fill_symbols(const QStringList& symbols) {
  ui_->symbol->clear();
  ui_->symbol->addItems(symbols);
  // Index -1 leaves the box without a selection when there is nothing to list; load_strikes then
  // gets an empty symbol and stops after removing the old box.
  ui_->symbol->setCurrentIndex(symbols.isEmpty() ? -1 : 0);
}

// ---- segment switch --------------------------------------------------------------------------------

void MainWindow::update_segment(const QString& segment) {
  const std::string seg = segment.toStdString();
  try {
    // The new segment has to be stored before anything else runs: load_strikes, sub_stk and
    // sub_scalp read it back from the process state rather than taking it as an argument.
    s_.g.write([&](ProcessData& d) { d.segment_setting = seg; });
    {
      // Clearing and refilling would announce several passing selections. The signals are held
      // back and load_strikes is called once below with the final symbol.
      QSignalBlocker block(ui_->symbol);
      fill_symbols(symbols_for(seg, false));
    }
    load_strikes(ui_->symbol->currentText());
    rebuild_stk_for(seg);
    save_segment();
  } catch (const std::exception& e) {
    VL_ERROR(MAINLOG, "segment switch to {} failed: {}", seg, e.what());
  }
}

// Refreshes the working strike lists for the whole segment, where load_strikes looks after the
// symbol on show. Segments other than the two option ones leave the lists as they are.
void MainWindow::rebuild_stk_for(const std::string& seg) {
  const std::string mode = s_.g.read([](const ProcessData& d) { return d.atm_setting; });
  if (seg == "Index Options") {
    if (mode != "Strike Prices") {
      // Relative labels need no prices, so this list is built right here on the calling thread.
      auto lists = strike_lists(s_, mode, false);
      s_.g.write([&](ProcessData& d) {
        for (auto& [k, v] : lists) d.STK[k] = std::move(v);
      });
      return;
    }
    // Fresh ladders wait for prices: built on a worker, the working copy takes them when they are in.
    ++ladders_pending_;
    // The window may be closed while the worker waits, hence the guarded pointer. The Scalper is
    // held by a plain pointer and has to outlive the worker.
    QPointer<MainWindow> self(this);
    Scalper* s = &s_;
    const bool started = s_.spawn([self, s] {
      auto lists = strike_lists(*s, GS_PRICES, false);
      s->g.write([&](ProcessData& d) {
        // Another view or segment chosen meanwhile keeps its own lists.
        if (d.atm_setting != GS_PRICES || d.segment_setting != "Index Options") return;
        for (auto& [k, v] : lists) d.STK[k] = std::move(v);
      });
      // The count is a plain int, so it is lowered on the application's thread and not on the
      // worker. The call is posted to qApp, which is still there when this window is gone.
      QMetaObject::invokeMethod(
          qApp,
          [self] {
            if (self) --self->ladders_pending_;
          },
          Qt::QueuedConnection);
    });
    // A worker that did not start will post nothing back, so its count is taken off here.
    if (!started) --ladders_pending_;
  } else if (seg == "MCX Options") {
    // Commodity lists come from the stored tables and are not computed here, so no worker is
    // needed; one without a table entry has its working list emptied.
    const auto table = s_.GSTRIKE.get(mode == "Strike Prices" ? GS_MCX_STRIKES : GS_MCX_ATM);
    s_.g.write([&](ProcessData& d) {
      for (const auto& [commodity, token] : d.MCXIndices) {
        auto it = table->find(commodity);
        d.STK[commodity] = it == table->end() ? std::vector<std::string>{} : it->second;
      }
    });
  }
}

// Writes the strike view together with the segment, both taken in one read so they belong
// together. A failed write is only logged: the switch stays in force for the running process.
void MainWindow::save_segment() {
  const auto [mode, seg] = s_.g.read([](const ProcessData& d) { return std::pair{d.atm_setting, d.segment_setting}; });
  try {
    write_account_settings(s_, svc_.files, {{"atm_setting", mode}, {"segment_setting", seg}});
  } catch (const std::exception& e) {
    VL_ERROR(MAINLOG, "segment {} not saved to the account file: {}", seg, e.what());
  }
}

// ---- strike boxes ----------------------------------------------------------------------------------

void MainWindow::remove_strike_widget() {
  // At most one of the two pointers is set, the combo box or the exchange search line. Before the
  // first load both are null and the form's own strike widget is the one to replace.
  QWidget* old = strike_ ? static_cast<QWidget*>(strike_) : static_cast<QWidget*>(search_);
  if (!old && ui_->strike) old = ui_->strike;
  if (old) {
    ui_->gridLayout_2->removeWidget(old);
    old->hide();
    // Deletion waits for the event loop, which is why the widget is taken out of the layout and
    // hidden first: the new box can use the cell at once.
    old->deleteLater();
  }
  // Every pointer to the outgoing widget is cleared now, so nothing reaches it while it waits for
  // deletion. The completer is a child of the search line and goes with it.
  strike_ = nullptr;
  search_ = nullptr;
  ui_->strike = nullptr;
  completer_ = nullptr;
}

void MainWindow::place_main_box(QWidget* box) {
  // Only an editable combo box has a line edit; the plain combo box and the search line pass by
  // without the click filter.
  if (auto* combo = qobject_cast<QComboBox*>(box); combo && combo->lineEdit())
    combo->lineEdit()->installEventFilter(new ClickOpensList(combo));
  ui_->gridLayout_2->addWidget(box, 3, 6, 1, 2);
  show_disabled_state(box);
  box->show();
}

QComboBox* MainWindow::make_scalp_box(bool editable, const QStringList& items, int row, int column) {
  // Column 0 stands for the CE box and any other column for the PE box. The slot is a reference,
  // so the assignment further down updates the member itself.
  QComboBox*& slot = column == 0 ? ce_stk_ : pe_stk_;
  QWidget* old = slot ? static_cast<QWidget*>(slot) : static_cast<QWidget*>(column == 0 ? ui_->ce_stk : ui_->pe_stk);
  if (old) {
    ui_->gridLayout_5->removeWidget(old);
    old->hide();
    old->deleteLater();
  }
  auto* box =
      editable ? new kit::EditableComboBox(ui_->SimpleCardWidget_5) : new kit::ComboBox(ui_->SimpleCardWidget_5);
  box->setObjectName(column == 0 ? QStringLiteral("ce_stk") : QStringLiteral("pe_stk"));
  box->setFixedSize(150, 33);
  box->addItems(items);
  ui_->gridLayout_5->addWidget(box, row, column, 1, 3);
  // The scalping boxes follow the quick_checkbox tick, while the option loaders enable the main
  // strike box on the opposite state.
  box->setEnabled(ui_->quick_checkbox->isChecked());
  show_disabled_state(box);
  box->show();
  slot = box;
  (column == 0 ? ui_->ce_stk : ui_->pe_stk) = box;
  // Connected after the items are in, since filling an empty box already reports a new index and
  // would look up contracts too early. Either box's change makes sub_scalp read both again.
  connect(box, &QComboBox::currentIndexChanged, this, [this] { sub_scalp(); });
  return box;
}

void MainWindow::load_strikes(const QString& symbol) {
  try {
    // The old box goes first, so an empty symbol or a failed load leaves no strikes of the
    // previous symbol on screen.
    remove_strike_widget();
    if (symbol.isEmpty()) return;
    const std::string seg = s_.g.read([](const ProcessData& d) { return d.segment_setting; });
    // The exchange test comes before the segment and view tests, because NSE and BSE take a typed
    // script whatever strike view is set.
    if (is_exchange(symbol)) return load_exchange(symbol);
    if (seg.find("Futures") != std::string::npos) return load_futures(symbol);
    const std::string mode = s_.g.read([](const ProcessData& d) { return d.atm_setting; });
    if (mode == "Strike Prices") return load_option_prices(symbol);
    load_option_labels(symbol);
  } catch (const std::exception& e) {
    VL_ERROR(MAINLOG, "strike loading of {} failed: {}", symbol.toStdString(), e.what());
  }
}

// Rebuilds the list from scratch and returns it to MARKET, so an order type picked for the
// previous symbol is not carried over.
void MainWindow::set_order_types(bool underlying) {
  auto* box = ui_->mkt_lmt_box;
  box->clear();
  box->addItems({"MARKET", "LIMIT", "BUY ABOVE/SELL BELOW"});
  if (underlying) box->addItem(QStringLiteral("UNDERLYING"));
  box->setCurrentIndex(0);
}

void MainWindow::set_products_for_equity(bool equity) {
  const bool is_equity = s_.g.read([](const ProcessData& d) { return d.CurSeg == "NSE"; });
  // Refilling only on a change between equity and the rest keeps the chosen product: going from
  // NIFTY to BANKNIFTY leaves NRML selected, while going to NSE resets the box to MIS.
  if (equity == is_equity) return;
  auto* box = ui_->ordertype_dropdown;
  box->clear();
  box->addItems(equity ? QStringList{"MIS", "CNC"} : QStringList{"MIS", "NRML"});
  box->setCurrentIndex(0);
  // "NSE" here marks equity as such and is stored for BSE as well; an empty text stands for
  // everything else.
  s_.g.write([&](ProcessData& d) { d.CurSeg = equity ? "NSE" : ""; });
}

void MainWindow::load_exchange(const QString& symbol) {
  auto& u = *ui_;
  u.lots_cap->set_texts(QStringLiteral("Capital"), QStringLiteral("Qty"));
  u.qty_Label->clear();
  // The scalping boxes are emptied but stay in place; the option loaders replace them with new
  // ones later.
  if (ce_stk_) ce_stk_->clear();
  if (pe_stk_) pe_stk_->clear();
  u.symbol_Label->setText(QStringLiteral("Exchange"));
  u.symbol->setFixedWidth(70);
  // Nothing is chosen until a script is typed: the price line must not go on with the last contract.
  s_.g.write([](ProcessData& d) {
    d.searchttoken.clear();
    d.CEX.clear();
    d.PEX.clear();
    d.stk.clear();
  });

  auto* search = new kit::SearchLineEdit(u.SimpleCardWidget_2);
  search->setObjectName(QStringLiteral("strike"));
  search->setFixedWidth(200);
  // Parented to the search line, so remove_strike_widget only has to forget the pointer.
  completer_ = new QCompleter(symbol == QLatin1String("NSE") ? nse_ : bse_, search);
  // Typed text is matched anywhere in a script's name and without regard to case, not just at its
  // start.
  completer_->setFilterMode(Qt::MatchContains);
  completer_->setCaseSensitivity(Qt::CaseInsensitive);
  completer_->setMaxVisibleItems(10);
  search->setCompleter(completer_);
  search_ = search;
  place_main_box(search);
  // Runs on each edit of the text. The lookup wants the exact script name, so a partly typed one
  // resolves to nothing and sub_stk clears the tokens until the name is complete.
  connect(search, &QLineEdit::textChanged, this, [this] { sub_stk(); });
  u.strike_Label->setText(QStringLiteral("Script"));

  u.sl1->setText(QStringLiteral("1"));
  u.sl_pts_mtm1->setCurrentText(QStringLiteral("PERC(%)"));
  set_products_for_equity(true);
  u.quick_checkbox->setChecked(false);
  u.quick_checkbox->setEnabled(false);
  ce_pe_en_dis();
  u.optflipButton->setEnabled(false);
  // The blank side is also a signal for later: option_tail compares the text before and after
  // restoring it to know that the strike must be read again.
  u.cepe->setText(QString());
  u.cepe->setEnabled(false);
  set_order_types(false);
}

void MainWindow::load_futures(const QString& symbol) {
  auto& u = *ui_;
  QStringList names;
  if (svc_.market)
    for (const auto& [name, rec] : svc_.market->fut_indices)
      if (name == symbol.toStdString()) names = qlist(rec.symbol);
  auto* box = new kit::ComboBox(u.SimpleCardWidget_2);
  box->setObjectName(QStringLiteral("strike"));
  box->setFixedWidth(200);
  box->addItems(names);
  strike_ = box;
  u.strike = box;
  place_main_box(box);
  // Connected after the names are added, so filling the box does not subscribe to the first
  // contract on the way.
  connect(box, &QComboBox::currentTextChanged, this, [this] { sub_stk(); });
  u.strike_Label->setText(QStringLiteral("Script"));
  // With two or more contracts the second is preselected, and that change runs sub_stk through the
  // connection. With one or none nothing changes, so sub_stk is called directly.
  if (names.size() >= 2)
    box->setCurrentIndex(1);
  else
    sub_stk();
  // Set once more because sub_stk ends by writing its own label text over this one.
  u.strike_Label->setText(QStringLiteral("Script"));

  u.sl1->setText(QStringLiteral("1"));
  u.sl_pts_mtm1->setCurrentText(QStringLiteral("PERC(%)"));
  u.quick_checkbox->setChecked(false);
  u.quick_checkbox->setEnabled(false);
  ce_pe_en_dis();
  u.cepe->setText(QString());
  u.cepe->setEnabled(false);
  u.optflipButton->setEnabled(false);
  set_order_types(true);
  u.lots_cap->set_texts(QStringLiteral("Capital"), QStringLiteral("Lots"));
  u.symbol_Label->setText(QStringLiteral("Symbol"));
  u.symbol->setFixedWidth(130);
  set_products_for_equity(false);
}

void MainWindow::load_option_prices(const QString& symbol) {
  const std::string sym = symbol.toStdString();
  const bool commodity = index_of(sym) == nullptr;
  const auto table = s_.GSTRIKE.get(commodity ? GS_MCX_STRIKES : GS_PRICES);
  // All stored ladders of the kind go into the working copy, not just the one for this symbol.
  s_.g.write([&](ProcessData& d) {
    for (const auto& [k, v] : *table) d.STK[k] = v;
  });
  auto it = table->find(sym);
  const std::vector<std::string> ladder = it == table->end() ? std::vector<std::string>{} : it->second;
  // The boxes are put up even when the ladder is empty, so the ticket is complete at once; the
  // worker calls fill_option_prices again when the strikes are in.
  fill_option_prices(symbol, ladder);
  if (ladder.empty()) build_ladder_on_worker(sym, true);
}

void MainWindow::fill_option_prices(const QString& symbol, const std::vector<std::string>& ladder) {
  auto& u = *ui_;
  const QStringList items = qlist(ladder);
  // Needed although load_strikes has already removed the old box: when a ladder arrives from the
  // worker, the empty box of the first pass is still in place.
  remove_strike_widget();
  auto* box = new kit::EditableComboBox(u.SimpleCardWidget_2);
  box->setObjectName(QStringLiteral("strike"));
  box->addItems(items);
  strike_ = box;
  u.strike = box;
  place_main_box(box);
  box->setEnabled(!u.quick_checkbox->isChecked());
  make_scalp_box(true, items, 4, 0);
  make_scalp_box(true, items, 4, 4);
  connect(box, &QComboBox::currentTextChanged, this, [this] { sub_stk(); });

  // The strike at the money in all three boxes.
  const std::string sym = symbol.toStdString();
  // Returns true when no second look is needed: the strike was selected, or the ATM is known but
  // not on the ladder. False means the ATM could not be worked out yet.
  const auto select_atm = [this, sym]() -> bool {
    std::string atm;
    if (const IndexInfo* info = index_of(sym)) {
      atm = s_.g.read([&](const ProcessData& d) { return d.*info->atm; });
    } else {
      const auto [token, step] = s_.g.read([&](const ProcessData& d) {
        std::string tok;
        for (const auto& [name, t] : d.MCXIndices)
          if (name == sym) tok = t;
        auto r = d.MCX_Range.find(sym);
        return std::pair{tok, r == d.MCX_Range.end() ? 0.0 : r->second};
      });
      auto q = s_.last_ltp.get(token);
      // Without a usable price or a positive step there is nothing to round, and the false result
      // lets the caller try again.
      if (!q || !usable_price(q->price) || step <= 0) return false;
      const double atm_price = round_to_step(q->price, step);
      // The text must be spelled as the ladder spells it, because findText looks for the whole
      // entry; hence the separate form for ZINC.
      atm = sym == "ZINC" ? as_held(atm_price) : strike_text(atm_price);
    }
    const int at = strike_ ? strike_->findText(QString::fromStdString(atm)) : -1;
    if (at < 0) return !atm.empty();
    // One index serves all three boxes because they were filled from the same items in the same
    // order.
    for (QComboBox* b : {strike_, ce_stk_, pe_stk_})
      if (b) b->setCurrentIndex(at);
    return true;
  };
  const int under = u.under_symbol->findText(symbol);
  if (under >= 0) u.under_symbol->setCurrentIndex(under);
  if (!select_atm() && index_of(sym) == nullptr && !ladder.empty()) {
    // A commodity without a price yet: one more look a second later, the first rung meanwhile.
    QPointer<MainWindow> self(this);
    QTimer::singleShot(1000, this, [self, symbol, select_atm] {
      // The symbol may have been changed within that second, and this ATM must not be applied to
      // another symbol's boxes.
      if (self && self->ui_->symbol->currentText() == symbol) select_atm();
    });
  }
  // Called outright because selecting the ATM reports nothing when it is already the first rung,
  // or when it was not found at all.
  sub_stk();
  sub_scalp();
  option_tail(symbol);
}

// Builds one symbol's ladder off the window's thread in three steps: compute and store on the
// worker, post back, then fill the boxes if they still show this symbol. With fill_boxes false the
// ladder is only stored.
void MainWindow::build_ladder_on_worker(const std::string& sym, bool fill_boxes) {
  ++ladders_pending_;
  QPointer<MainWindow> self(this);
  Scalper* s = &s_;
  const bool started = s_.spawn([self, s, sym, fill_boxes] {
    const IndexInfo* info = index_of(sym);
    Ladder ladder = info ? index_ladder(info->id, s->last_ltp, s->g, s->sleeper())
                         : getMCXSPs(sym, s->last_ltp, s->g, s->sleeper());
    // An empty result is not stored, so the next load of the symbol finds no ladder and starts
    // another build.
    if (!ladder.empty()) {
      const char* key = info ? GS_PRICES : GS_MCX_STRIKES;
      // The table is copied, given the one new entry and put back whole, so the other symbols'
      // ladders in it are kept.
      LadderTable table = *s->GSTRIKE.get(key);
      table[sym] = ladder;
      s->GSTRIKE.replace(key, std::move(table));
      s->g.write([&](ProcessData& d) { d.STK[sym] = ladder; });
    }
    QMetaObject::invokeMethod(
        qApp,
        [self, sym, ladder = std::move(ladder), fill_boxes] {
          if (!self) return;
          // Counted down before the checks below, so an empty or outdated ladder also ends its
          // pending state.
          --self->ladders_pending_;
          const QString symbol = QString::fromStdString(sym);
          // A ladder for a symbol no longer shown, or in another view, is only kept for later.
          const bool current = self->ui_->symbol->currentText() == symbol && self->s_.g.read([](const ProcessData& d) {
            // Covers both the index and the commodity option segments; futures and equity have no
            // use for a ladder.
            return d.atm_setting == "Strike Prices" && d.segment_setting.find("Options") != std::string::npos;
          });
          if (!fill_boxes || !current || ladder.empty()) return;
          self->fill_option_prices(symbol, ladder);
          Q_EMIT self->strikes_loaded(symbol);
        },
        Qt::QueuedConnection);
  });
  if (!started) --ladders_pending_;
}

void MainWindow::load_option_labels(const QString& symbol) {
  auto& u = *ui_;
  const std::string sym = symbol.toStdString();
  const bool commodity = index_of(sym) == nullptr;
  const auto table = s_.GSTRIKE.get(commodity ? GS_MCX_ATM : GS_RELATIVE);
  s_.g.write([&](ProcessData& d) {
    for (const auto& [k, v] : *table) d.STK[k] = v;
  });
  auto it = table->find(sym);
  const QStringList items = it == table->end() ? QStringList{} : qlist(it->second);
  const int under = u.under_symbol->findText(symbol);
  if (under >= 0) u.under_symbol->setCurrentIndex(under);

  auto* box = new kit::ComboBox(u.SimpleCardWidget_2);
  box->setObjectName(QStringLiteral("dist"));
  box->addItems(items);
  strike_ = box;
  u.strike = box;
  place_main_box(box);
  box->setEnabled(!u.quick_checkbox->isChecked());
  connect(box, &QComboBox::currentIndexChanged, this, [this] { sub_stk(); });
  make_scalp_box(false, items, 4, 0);
  make_scalp_box(false, items, 4, 4);
  u.strike_Label->clear();
  // First the top entry, then "ATM": the selection always reports a change.
  const int atm = items.indexOf(QStringLiteral("ATM"));
  // Each scalping box triggers sub_scalp, which reads both of them. The CE pass still sees the PE
  // box on its top entry; the PE pass, coming last, sees both at their final places.
  for (QComboBox* b : {strike_, ce_stk_, pe_stk_}) {
    {
      // The top entry quietly: resolving it would only log a missing far strike.
      QSignalBlocker quiet(b);
      b->setCurrentIndex(0);
    }
    // For the list "2 OTM", "1 OTM", "ATM" the index is 2 and moving there from 0 reports a
    // change. At index 0, or -1 when there is no such entry, nothing would move.
    if (atm > 0) {
      b->setCurrentIndex(atm);
    } else {
      // Sent by hand so the handlers run for the entry that is already selected.
      Q_EMIT b->currentIndexChanged(b->currentIndex());
    }
  }
  option_tail(symbol);
}

void MainWindow::option_tail(const QString& symbol) {
  auto& u = *ui_;
  u.lots_cap->set_texts(QStringLiteral("Capital"), QStringLiteral("Lots"));
  u.symbol_Label->setText(QStringLiteral("Symbol"));
  u.symbol->setFixedWidth(130);
  u.sl1->setText(QStringLiteral("10"));
  u.sl_pts_mtm1->setCurrentText(QStringLiteral("PERC(%)"));
  // The argument only has to be non-empty for the call to go ahead; qty_displayer reads the
  // quantity from the field itself.
  qty_displayer(u.qty->text().isEmpty() ? QStringLiteral("1") : u.qty->text());
  set_products_for_equity(false);
  u.quick_checkbox->setEnabled(true);
  // Remembered before ce_pe_en_dis, which may change the button's text; the comparison afterwards
  // depends on that order.
  const QString side_before = u.cepe->text();
  ce_pe_en_dis();
  // Back from Equity or futures the CE/PE side was blank when the strike was read: read it again
  // now, so the price line and the subscription follow the strike at once.
  if (u.cepe->text() != side_before) sub_stk();
  u.optflipButton->setEnabled(true);
  set_order_types(true);
  Q_EMIT signalBus().symbol_updte(symbol);
  // An open Scalping Mode window is launched again for the new symbol. Both hooks are tested first
  // because either may be left empty.
  if (hooks_.launch_scalp && hooks_.scalp_open && hooks_.scalp_open()) hooks_.launch_scalp();
}

// ---- selections ------------------------------------------------------------------------------------

std::string MainWindow::option_token(const std::string& symbol, const std::string& text,
                                     const std::string& type) const {
  if (!svc_.market) return {};
  // ATM, step and expiry are taken in a single read, so a strike is not worked out from one
  // moment's ATM and matched with another moment's expiry.
  const auto [atm, step, expiry] = s_.g.read([&](const ProcessData& d) {
    const auto [a, st] = atm_step(d, symbol);
    auto e = d.current_expiry.find(symbol);
    return std::tuple{a, st, e == d.current_expiry.end() ? std::string() : e->second};
  });
  const auto strike = strike_of(text, type, atm, step);
  if (!strike) return {};
  for (const auto& entry : svc_.market->all_scripts) {
    if (entry.key != symbol) continue;
    // A contract has to agree in expiry, side and strike. Strikes are doubles, and one computed as
    // ATM plus steps may differ in its last digits, hence the small tolerance instead of equality.
    for (const auto& row : entry.options)
      if (row.expiry == expiry && row.type == type && std::fabs(row.strike - *strike) < 1e-6) return row.record.token;
  }
  return {};
}

QString MainWindow::main_strike_text() const {
  // Empty when neither box exists, as after loading an empty symbol.
  return search_ ? search_->text() : strike_ ? strike_->currentText() : QString();
}

std::string MainWindow::scrip_token(const std::string& exchange, const std::string& name) const {
  if (!svc_.market) return {};
  for (const auto& entry : svc_.market->all_scripts)
    if (entry.key == exchange)
      for (const auto& [scrip, rec] : entry.scrips)
        if (scrip == name) return rec.token;
  return {};
}

// Turns the main selection into a feed token by one of four routes: script name, futures position,
// one option side, or both sides. On success it stores the token in the process state and then
// subscribes; on failure it clears the stored tokens.
void MainWindow::sub_stk() {
  auto& u = *ui_;
  const QString symbol = u.symbol->currentText();
  const std::string sym = symbol.toStdString();
  const QString cepe = u.cepe->text();
  const auto [seg, mode] = s_.g.read([](const ProcessData& d) { return std::pair{d.segment_setting, d.atm_setting}; });
  const bool futures = seg.find("Futures") != std::string::npos;
  const QString text = main_strike_text();
  const auto subscribe = [this, &sym](const std::string& token) {
    if (svc_.subscribe && !token.empty()) svc_.subscribe(token, sym);
  };
  // Clears the single token and the CE and PE pair alike, so no contract of an earlier selection
  // is left behind whichever route failed.
  const auto failed = [&] {
    s_.g.write([](ProcessData& d) {
      d.searchttoken.clear();
      d.CEX.clear();
      d.PEX.clear();
    });
    // The expiries go into the log line because a contract is matched by its symbol's current
    // expiry, and a missing or different one also ends in "no contract".
    const auto expiries = s_.g.read([](const ProcessData& d) { return d.current_expiry; });
    std::string map;
    for (const auto& [k, v] : expiries) map += (map.empty() ? "" : ", ") + k + ": " + v;
    VL_ERROR(MAINLOG, "no contract for {} '{}' ({}); expiries {{{}}}", sym, text.toStdString(), cepe.toStdString(),
             map);
  };
  const QString strike_label = is_exchange(symbol)       ? QStringLiteral("Symbol")
                               : mode == "Strike Prices" ? QStringLiteral("Strike")
                                                         : QString();

  // The ampersand is doubled because Qt takes a single one in a button's text as a shortcut mark;
  // the user sees CE&PE.
  if (cepe != QLatin1String("CE&&PE")) {
    std::string token;
    std::string stk;
    // Tells "nothing to look up yet" from "looked up and not found". Only the second clears the
    // tokens and logs; a blank side or strike leaves the state untouched.
    bool tried = false;
    if (is_exchange(symbol)) {
      tried = true;
      token = scrip_token(sym, text.toStdString());
      stk = text.toStdString();
    } else if (futures) {
      tried = true;
      // Futures are found by position, not by name: the box was filled from the record's symbols,
      // and the same index picks the token. The bound check covers a shorter token list.
      const int at = strike_ ? strike_->currentIndex() : -1;
      if (svc_.market && at >= 0)
        for (const auto& [name, rec] : svc_.market->fut_indices)
          if (name == sym && at < static_cast<int>(rec.token.size())) token = rec.token[static_cast<std::size_t>(at)];
    } else if (!symbol.isEmpty() && !cepe.isEmpty() && !text.isEmpty() && cepe != QLatin1String("CE/PE")) {
      tried = true;
      token = option_token(sym, text.toStdString(), cepe.toStdString());
      if (!token.empty()) {
        const std::string type = cepe.toStdString();
        const auto [atm_v, step] = s_.g.read([&](const ProcessData& d) { return atm_step(d, sym); });
        // Stores the real strike behind a label: "2 OTM" on a CE with ATM 24000 and step 50 is
        // kept as "24100".
        if (auto v = strike_of(text.toStdString(), type, atm_v, step)) stk = strike_text(*v, sym == "ZINC");
      }
    }
    if (tried && token.empty()) {
      failed();
    } else if (tried) {
      s_.g.write([&](ProcessData& d) {
        d.searchttoken = token;
        // Futures have no strike, so their selection sets the token alone.
        if (!futures) {
          d.change_ltp = false;
          d.stk = stk;
        }
      });
      subscribe(token);
    }
  } else {
    std::string ce, pe;
    for (const char* type : {"CE", "PE"})
      (std::string(type) == "CE" ? ce : pe) = option_token(sym, text.toStdString(), type);
    // Both sides are required; if only one contract exists, neither is stored or subscribed.
    if (ce.empty() || pe.empty()) {
      failed();
    } else {
      s_.g.write([&](ProcessData& d) {
        d.CEX = ce;
        d.PEX = pe;
        d.change_ltp = false;
        // The text is kept as shown, because one label means two strikes here: "2 OTM" at ATM
        // 24000 and step 50 is 24100 for the CE and 23900 for the PE.
        d.stk = text.toStdString();
      });
      subscribe(ce);
      subscribe(pe);
    }
  }
  // Written last on every route, so a caller that wants a different label has to set it after this
  // call.
  u.strike_Label->setText(strike_label);
}

void MainWindow::sub_scalp() {
  const QString symbol = ui_->symbol->currentText();
  const std::string sym = symbol.toStdString();
  const std::string seg = s_.g.read([](const ProcessData& d) { return d.segment_setting; });
  // The boxes are checked too because the first of them can be connected and changed before the
  // second one exists.
  if (is_exchange(symbol) || seg.find("Futures") != std::string::npos || !ce_stk_ || !pe_stk_) return;
  const std::string ce_text = ce_stk_->currentText().toStdString();
  const std::string pe_text = pe_stk_->currentText().toStdString();
  const std::string ce = option_token(sym, ce_text, "CE");
  const std::string pe = option_token(sym, pe_text, "PE");
  // The pair is taken or dropped as a whole, so the scalping buttons' tokens do not mix a new side
  // with an old one.
  if (ce.empty() || pe.empty()) {
    s_.g.write([](ProcessData& d) {
      d.ce_tok.clear();
      d.pe_tok.clear();
    });
    return;
  }
  const auto label_strike = [&](const std::string& text, const char* type) -> std::string {
    // "TM" occurs in all three label kinds and not in a price, so the resolved strike is filled in
    // for labels and left empty for price texts.
    if (text.find("TM") == std::string::npos) return {};
    const auto [atm_v, step] = s_.g.read([&](const ProcessData& d) { return atm_step(d, sym); });
    auto v = strike_of(text, type, atm_v, step);
    return v ? strike_text(*v, sym == "ZINC") : std::string();
  };
  const std::string ce_z = label_strike(ce_text, "CE");
  const std::string pe_z = label_strike(pe_text, "PE");
  s_.g.write([&](ProcessData& d) {
    d.ce_tok = ce;
    d.pe_tok = pe;
    d.ce_stkz = ce_z;
    d.pe_stkz = pe_z;
  });
  if (svc_.subscribe) {
    svc_.subscribe(ce, sym);
    svc_.subscribe(pe, sym);
  }
}

// ---- quantity label and remembered values --------------------------------------------------------

void MainWindow::qty_displayer(const QString& arg) {
  auto& u = *ui_;
  // The argument is only tested for being empty; everything below works from the field's own text.
  if (arg.isEmpty()) return;
  const QString symbol = u.symbol->currentText();
  if (symbol.isEmpty()) return;
  const QString text = u.qty->text();
  const std::string seg = s_.g.read([](const ProcessData& d) { return d.segment_setting; });
  // Equity is entered as a plain quantity, so there is no lot size to multiply by and nothing to
  // show beside the field.
  if (seg == "Equity" || is_exchange(symbol)) {
    u.qty_Label->clear();
    return;
  }
  const std::string t = text.toStdString();
  if (u.lots_cap->isChecked()) {
    u.qty_Label->clear();
    s_.g.write([&](ProcessData& d) {
      // The field may still hold the other mode's number when the switch is flipped. With "5"
      // remembered as quantity, a "5" in the field does not overwrite the remembered capital; the
      // branch below does the same the other way round.
      if (t != d.QTY) d.CAP = t;
    });
    return;
  }
  s_.g.write([&](ProcessData& d) {
    if (t != d.CAP) d.QTY = t;
  });
  bool whole = false;
  // A text such as "1.5" or an empty one is not a whole number of lots, and the label is then
  // cleared.
  const long long lots = text.trimmed().toLongLong(&whole);
  const std::string sym = symbol.toStdString();
  // A commodity matches none of the index names below and keeps its own name as the key.
  std::string key = sym;
  if (sym.find("BANKEX") != std::string::npos)
    key = "BANKEX";
  else if (sym.find("BANKNIFTY") != std::string::npos)
    key = "BANKNIFTY";
  else if (sym.find("FIN") != std::string::npos)
    key = "FINNIFTY";
  else if (sym.find("MIDCPNIFTY") != std::string::npos)
    key = "MIDCPNIFTY";
  else if (sym.find("SENSEX") != std::string::npos)
    key = "SENSEX";
  else if (sym == "NIFTY")
    key = "NIFTY";
  // None when the key has no lot size, which is told apart from a lot size of zero.
  const auto lot = s_.g.read([&](const ProcessData& d) -> std::optional<double> {
    auto it = d.lotsize.find(key);
    if (it == d.lotsize.end()) return std::nullopt;
    return it->second;
  });
  if (!whole || !lot) {
    u.qty_Label->clear();
    return;
  }
  // 3 lots at a lot size of 75 show as " (225)".
  u.qty_Label->setText(
      QStringLiteral(" (%1)").arg(static_cast<long long>(std::llround(static_cast<double>(lots) * *lot))));
}

}  // namespace velmora::standalone::ui
