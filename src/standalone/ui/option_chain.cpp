/*
 * Shows the call and put contracts around the at-the-money strike of one symbol, with live prices,
 * entry and exit buttons, a quantity box and a card for the newest open trade. A symbol
 * announcement or a new strike count leads to opt_chain_create, which copies the shared process
 * data, picks the strikes through chain_strikes, maps them to contract tokens and has build_row
 * make the widgets. The rows keep those tokens and the last text drawn, from which the price timer
 * refreshes the cells. Orders leave through hooks_, and the card's target and stop edits pass
 * through the engine's strip functions before the card displays them.
 */
#include "standalone/ui/option_chain.h"

#include "standalone/engine/broker_login.h"
#include "standalone/engine/exits.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/strikes.h"
#include "standalone/engine/tables.h"
#include "standalone/engine/value.h"
#include "standalone/ui/helpers.h"
#include "standalone/ui/signal_bus.h"
#include "standalone/ui/style.h"
#include "ui/kit/kit_theme.h"
#include "ui/pintrel/layout/opt2_ui.h"

#include <QApplication>
#include <QDoubleValidator>
#include <QKeyEvent>
#include <QLocale>
#include <QPalette>
#include <QTimer>

#include <cmath>
#include <cstdio>

namespace velmora::standalone::ui {

namespace kit = velmora::ui::kit;

namespace {

// Row colours go through the palette: a style sheet, per button or on the rows' host, costs a
// polish through the sheet per widget, about half of a rebuild of two hundred widgets.
const QColor GREEN(0x6e, 0xeb, 0x85);
const QColor RED(0xf0, 0x61, 0x51);
const QColor PURPLE(0xc6, 0x71, 0xeb);

// The whole string has to be a finite number: "12x" and "inf" give nothing, and the exceptions
// std::stod throws on empty or out-of-range text end as nothing too.
std::optional<double> number(const std::string& text) {
  try {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    if (used != text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// Unlike the std::string overload this trims first, so blanks around a typed quantity do no harm.
std::optional<double> number(const QString& text) {
  bool ok = false;
  const double v = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Cuts toward zero instead of rounding, so 2.9 is written "2".
QString whole(double v) { return QString::number(static_cast<long long>(std::trunc(v))); }

// The index whose ATM and lot size a symbol takes, by the names it contains.
std::string lot_key(const std::string& sym) {
  if (sym.find("BANKEX") != std::string::npos) return "BANKEX";
  if (sym.find("BANKNIFTY") != std::string::npos) return "BANKNIFTY";
  if (sym.find("FIN") != std::string::npos) return "FINNIFTY";
  if (sym.find("MIDCPNIFTY") != std::string::npos) return "MIDCPNIFTY";
  if (sym.find("SENSEX") != std::string::npos) return "SENSEX";
  // Compared whole, because BANKNIFTY, FINNIFTY and MIDCPNIFTY contain this name as well. A symbol
  // that matches none of the tests is its own key.
  if (sym == "NIFTY") return "NIFTY";
  return sym;
}

std::string index_atm(const ProcessData& d, const std::string& sym) {
  // BANKEX has to be tested before the bare 'B' on the next line, which it also contains and which
  // would hand it atmBN.
  if (sym.find("BANKEX") != std::string::npos) return d.atmBE;
  if (sym.find('B') != std::string::npos) return d.atmBN;
  if (sym.find("FIN") != std::string::npos) return d.atmFN;
  if (sym.find("MIDCPNIFTY") != std::string::npos) return d.atmMN;
  if (sym.find("SENSEX") != std::string::npos) return d.atmSE;
  return d.atmN;
}

// NaN stands for a level that is not set and gives an empty box.
QString level_text(double v) { return std::isnan(v) ? QString() : QString::fromStdString(as_held(v)); }

}  // namespace

// Takes the strikes on both sides of the ATM from the ladder, or computes them from the step when
// the ATM is not a rung. Gives nothing when the ATM is not a number, the ladder is empty, or a
// step is needed and unusable.
std::optional<std::vector<std::string>> chain_strikes(const std::vector<std::string>& ladder, const std::string& atm,
                                                      int count, double step,
                                                      const std::function<std::string(double)>& rung) {
  // Any other count, including the 0 that toInt gives for unreadable text, falls back to 5.
  if (count != 5 && count != 10 && count != 15 && count != 20) count = 5;
  const auto atm_v = number(atm);
  if (!atm_v || ladder.empty()) return std::nullopt;
  // Strikes per side, with the ATM in the middle: 5 gives 2 + 1 + 2 = 5 rows, while 10 gives 5 + 1
  // + 5 = 11.
  const long long n = count / 2;
  std::vector<std::string> out;
  long long at = -1;
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    const auto v = number(ladder[i]);
    // Compared as numbers, so "22500" and "22500.0" are the same rung. Rungs that do not parse are
    // passed over.
    if (v && std::fabs(*v - *atm_v) < 1e-6) {
      at = static_cast<long long>(i);
      break;
    }
  }
  if (at >= 0) {
    const long long size = static_cast<long long>(ladder.size());
    // The window is cut at the ladder's ends and not refilled from the other side: with the ATM at
    // index 1 and n = 2 it covers indexes 0 to 3, four strikes.
    for (long long i = std::max(0LL, at - n); i <= std::min(size - 1, at + n); ++i)
      out.push_back(ladder[static_cast<std::size_t>(i)]);
    return out;
  }
  // Written as a negation so that NaN, the value of a step that was not found, is refused along
  // with zero and negatives.
  if (!(step > 0) || !std::isfinite(step)) return std::nullopt;
  for (long long k = -n; k <= n; ++k) {
    const double v = *atm_v + static_cast<double>(k) * step;
    // Strikes at or below zero are dropped: an ATM of 100 with step 50 and n = 2 yields 50, 100,
    // 150 and 200, without the 0.
    if (v > 0) out.push_back(rung(v));
  }
  return out;
}

// Two decimals with a comma every three digits, so 1234567.891 becomes "1,234,567.89". A price
// that is not finite is shown as 0.00.
QString chain_price_text(double price) {
  if (!std::isfinite(price)) price = 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", std::fabs(price));
  const std::string plain(buf);
  const std::size_t dot = plain.find('.');
  std::string out;
  out.reserve(plain.size() + plain.size() / 3 + 1);
  // The sign is decided after rounding: -0.001 prints as "0.00", not "-0.00".
  if (price < 0 && plain != "0.00") out.push_back('-');
  for (std::size_t i = 0; i < dot; ++i) {
    // A comma goes in wherever a multiple of three digits is left before the point. For 1234567
    // the point is at 7, so commas precede the digits at indexes 1 and 4.
    if (i > 0 && (dot - i) % 3 == 0) out.push_back(',');
    out.push_back(plain[i]);
  }
  out.append(plain, dot, std::string::npos);
  return QString::fromLatin1(out.data(), static_cast<qsizetype>(out.size()));
}

OptionChainWindow::OptionChainWindow(Scalper& s, ChainServices services, QWidget* parent)
    : QWidget(parent), s_(s), svc_(std::move(services)), ui_(std::make_unique<Form>()) {
  auto& u = *ui_;
  u.setupUi(this);
  show_disabled_states(this);
  setObjectName(QStringLiteral("optionChainInterface"));
  // The price cells carry the theme's text colour in their own style sheet, so a theme change has
  // to write it again.
  connect(&velmora::ui::kit::theme(), &velmora::ui::kit::Theme::changed, this, [this] { paint_cells(); });

  u.strike_no->addItems({QStringLiteral("5"), QStringLiteral("10"), QStringLiteral("15"), QStringLiteral("20")});
  u.strike_no->setCurrentText(QStringLiteral("5"));
  // Connected after the items and the first choice are in place, so filling the box does not start
  // a build.
  connect(u.strike_no, &QComboBox::currentTextChanged, this, [this] { opt_chain_create(); });

  // Set before textChanged is connected below, so loading the stored quantity does not run
  // qty_displayer and write it back.
  u.qty->setText(QString::fromStdString(s_.g.read([](const ProcessData& d) { return d.QTY; })));
  set_theme_icon(u.qty_up, CustomIcons::UP);
  set_theme_icon(u.qty_dw, CustomIcons::DW);
  for (QToolButton* b : {static_cast<QToolButton*>(u.qty_up), static_cast<QToolButton*>(u.qty_dw)})
    b->setFixedSize(25, 15);
  connect(u.qty_up, &QAbstractButton::clicked, this, [this] { add_num_int(); });
  connect(u.qty_dw, &QAbstractButton::clicked, this, [this] { sub_num_int(); });
  connect(u.qty, &QLineEdit::textChanged, this, [this](const QString& t) { qty_displayer(t); });
  u.lots_cap->set_texts(QStringLiteral("Capital"), QStringLiteral("Lots"));
  u.lots_cap->setMinimumSize(u.lots_cap->sizeHint());  // never squeezed below its outline
  connect(u.lots_cap, &QAbstractButton::toggled, this, [this] { cap_en_dis(); });
  connect(&signalBus(), &SignalBus::symbol_updte, this, [this](const QString& symbol) { XX(symbol); });

  // The recent-trade card, as the ticket's strip: typing pauses its refresh until an apply.
  for (QLineEdit* box : {static_cast<QLineEdit*>(u.opt_tr_inp), static_cast<QLineEdit*>(u.opt_sl_inp)}) {
    // From 0, as the ticket's strip: a "0" reaches the apply and is refused there with its line.
    auto* v = new QDoubleValidator(0.0, 9999999.99, 2, box);
    // The validator's default notation would also let through exponents such as "1e5".
    v->setNotation(QDoubleValidator::StandardNotation);
    // Keeps the dot as the decimal sign whatever the system's locale is.
    v->setLocale(QLocale::c());
    box->setValidator(v);
    box->setInputMethodHints(Qt::ImhDigitsOnly);
    // textEdited comes from typing and not from setText, so the card's own refresh does not pause
    // itself.
    connect(box, &QLineEdit::textEdited, this, [this] { strip_paused_ = true; });
  }
  // With a validator set, editingFinished comes on acceptable text. An emptied box therefore
  // applies nothing, and the pause lasts until a later apply, a stepper that takes effect or the
  // page being shown again.
  connect(u.opt_tr_inp, &QLineEdit::editingFinished, this, [this] { opt_tr_update(); });
  connect(u.opt_sl_inp, &QLineEdit::editingFinished, this, [this] { opt_sl_update(); });
  const std::pair<QToolButton*, std::pair<int, const char*>> steppers[] = {{u.opt_tr_p, {+1, "Target"}},
                                                                           {u.opt_tr_m, {-1, "Target"}},
                                                                           {u.opt_sl_p, {+1, "Stop Loss"}},
                                                                           {u.opt_sl_m, {-1, "Stop Loss"}}};
  for (const auto& [b, what] : steppers) {
    b->setFixedSize(25, 25);
    set_theme_icon(b, what.first > 0 ? CustomIcons::PLUS : CustomIcons::MINUS);
    // The pair is copied into the lambda because the steppers array is gone when the constructor
    // returns. Its text pointers refer to string literals, which live on.
    connect(b, &QAbstractButton::clicked, this, [this, what = what] {
      if (what.first > 0)
        rt_add(QString::fromLatin1(what.second));
      else
        rt_sub(QString::fromLatin1(what.second));
    });
  }

  ltp_timer_ = new QTimer(this);
  ltp_timer_->setInterval(500);
  connect(ltp_timer_, &QTimer::timeout, this, [this] { update_opt_chain_ltp(); });
  strip_timer_ = new QTimer(this);
  strip_timer_->setInterval(500);
  connect(strip_timer_, &QTimer::timeout, this, [this] { recent_trade_upder(); });
}

OptionChainWindow::~OptionChainWindow() { detach_children(this); }

// opt_chain_create and qty_displayer read the symbol back from this label, so it has to be set
// before a rebuild starts.
void OptionChainWindow::XX(const QString& symbol) {
  ui_->symbol->setText(symbol);
  // A hidden page is rebuilt when it is shown: about two hundred widgets and their subscriptions
  // on every announcement would be spent on rows nobody sees.
  if (isVisible())
    opt_chain_create();
  else
    out_of_date_ = true;
}

std::vector<std::string> OptionChainWindow::strikes() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const Row& r : rows_) out.push_back(r.strike);
  return out;
}

// Reports why a build stopped. With clear set it also takes the old rows away, so their buttons
// cannot be pressed for strikes that no longer belong to the symbol shown.
void OptionChainWindow::fail(const std::string& why, bool clear) {
  std::printf("********************\n%s\n********************\n", why.c_str());
  std::fflush(stdout);
  VL_ERROR(MAINLOG, "Exception occurred opt_chain_create: {}", why);
  if (clear) clear_rows();
}

// The layouts and rows_ have to be emptied together: rows_ holds plain pointers to the cells, and
// the price timer would otherwise write to deleted buttons.
void OptionChainWindow::clear_rows() {
  auto& u = *ui_;
  for (QLayout* l : {static_cast<QLayout*>(u.ce_ltp_layout), static_cast<QLayout*>(u.ce_buy_layout),
                     static_cast<QLayout*>(u.ce_sell_layout), static_cast<QLayout*>(u.strike_layout),
                     static_cast<QLayout*>(u.pe_buy_layout), static_cast<QLayout*>(u.pe_sell_layout),
                     static_cast<QLayout*>(u.pe_ltp_layout)}) {
    // Hidden at once: until their deferred deletion they would be painted among the new rows.
    for (int i = 0; i < l->count(); ++i)
      if (QWidget* w = l->itemAt(i)->widget()) w->hide();
    clearLayout(l);
  }
  rows_.clear();
  ltp_tokens_.clear();
}

// True once the rows are rebuilt. For "NSE" and "BSE" it returns before touching anything, so the
// present rows and out_of_date_ stay as they were.
bool OptionChainWindow::opt_chain_create() {
  const std::string symbol = ui_->symbol->text().toStdString();
  if (symbol == "NSE" || symbol == "BSE") return false;
  out_of_date_ = false;
  try {
    struct Read {
      bool mcx = false;
      std::string atm, mode, expiry;
      // NaN fails the "step > 0" tests, so a symbol without an entry in the step tables is not
      // given a made-up spacing.
      double step = NaN;
      std::optional<double> mcx_price;
      std::vector<std::string> stk;
      bool has_stk = false;
    };
    // What the build needs from the process data is copied out in one callback, and the contract
    // scan and widget work start after it has returned.
    const Read in = s_.g.read([&](const ProcessData& d) {
      Read r;
      for (const auto& [name, token] : d.MCXIndices)
        if (name == symbol) r.mcx = true;
      r.mode = d.atm_setting;
      if (auto e = d.current_expiry.find(symbol); e != d.current_expiry.end()) r.expiry = e->second;
      if (r.mcx) {
        if (auto it = d.MCX_Range.find(symbol); it != d.MCX_Range.end()) r.step = it->second;
        if (const Spot* p = d.spot_by_key(symbol + "_price"); p && p->has && usable_price(p->price))
          r.mcx_price = p->price;
      } else {
        r.atm = index_atm(d, symbol);
        if (auto it = atm_numb().find(symbol); it != atm_numb().end()) r.step = it->second;
      }
      if (auto it = d.STK.find(symbol); it != d.STK.end()) {
        r.stk = it->second;
        r.has_stk = true;
      }
      return r;
    });
    // Strikes are written as the ladders write their rungs: whole, ZINC's with a decimal.
    const bool decimal = symbol == "ZINC";
    const auto rung = [decimal](double v) { return decimal ? as_held(v) : std::to_string(std::llround(v)); };
    std::string atm = in.atm;
    if (in.mcx) {
      // The comma operator runs fail for its effects and then returns false.
      if (!in.mcx_price) return fail("no price yet for " + symbol, true), false;
      if (!(in.step > 0)) return fail("no strike step for " + symbol, true), false;
      // An MCX symbol's ATM is derived here from its spot price and strike step, where an index
      // takes the one already held in the process data.
      atm = rung(round_to_step(*in.mcx_price, in.step));
    }
    std::vector<std::string> ladder;
    if (in.mode == GS_RELATIVE) {
      // The table is kept in a local so that it stays alive while the iterator into it is used.
      const auto table = s_.GSTRIKE.get(in.mcx ? GS_MCX_STRIKES : GS_PRICES);
      if (auto it = table->find(symbol); it != table->end()) ladder = it->second;
    } else if (in.has_stk) {
      ladder = in.stk;
    }
    if (ladder.empty()) return fail("no strike ladder for " + symbol, true), false;
    const auto strikes = chain_strikes(ladder, atm, ui_->strike_no->currentText().toInt(), in.step, rung);
    if (!strikes) return fail("no usable ATM '" + atm + "' for " + symbol, true), false;

    // Built out of sight: the rows' widgets are laid out and shown once, not one by one.
    QWidget* host = ui_->scrollAreaWidgetContents;
    const bool host_shown = host->isVisible();
    host->hide();
    // Restores the host on each way out of the build, an exception included, if it was visible
    // beforehand.
    struct ShowAgain {
      QWidget* w;
      bool on;
      ~ShowAgain() {
        if (on) w->show();
      }
    } show_again{host, host_shown};
    clear_rows();
    // The contracts of the current expiry, by strike.
    std::map<std::pair<std::string, long long>, std::string> tokens;
    // Strikes are keyed as whole hundredths, 187.5 becoming 18750, so that a strike read from text
    // and one held as a double meet exactly. Should two contracts share type and strike, the later
    // one wins.
    if (svc_.market) {
      for (const auto& entry : svc_.market->all_scripts) {
        if (entry.key != symbol) continue;
        for (const auto& o : entry.options)
          if (o.expiry == in.expiry) tokens[{o.type, std::llround(o.strike * 100)}] = o.record.token;
      }
    }
    std::string missing;
    const std::string atm_text = atm;
    const auto atm_v = number(atm_text);
    // Sized once before the loop, because build_row is handed references into the vector and
    // growing it would move the rows.
    rows_.resize(strikes->size());
    for (std::size_t r = 0; r < strikes->size(); ++r) {
      Row& row = rows_[r];
      row.strike = (*strikes)[r];
      const auto v = number(row.strike);
      for (const char* type : {"CE", "PE"}) {
        std::string token;
        if (v)
          if (auto it = tokens.find({type, std::llround(*v * 100)}); it != tokens.end()) token = it->second;
        // A strike without a contract still gets its row. Its token stays empty, nothing is
        // subscribed for it, its price reads 0.00, and the strike is named in the one log line
        // after the loop.
        if (token.empty()) {
          missing += " " + row.strike + type;
        } else if (svc_.subscribe) {
          svc_.subscribe(token, symbol);
        }
        // Keys look like "CE_22500", with the strike spelled exactly as in the row.
        ltp_tokens_[std::string(type) + "_" + row.strike] = token;
        (std::string(type) == "CE" ? row.ce_token : row.pe_token) = token;
      }
      build_row(static_cast<int>(r), row, symbol, v && atm_v && std::fabs(*v - *atm_v) < 1e-6);
    }
    if (!missing.empty())
      VL_ERROR(MAINLOG, "option chain {}: no contract at expiry '{}' for{}", symbol, in.expiry, missing);
    return true;
  } catch (...) {
    fail(describe_current_exception(), false);
    return false;
  }
}

// Only the buy and sell grids are placed by r. The price and strike layouts simply append, so rows
// have to be built from the top down or the columns would disagree.
void OptionChainWindow::build_row(int r, Row& row, const std::string& symbol, bool atm) {
  auto& u = *ui_;
  QWidget* host = u.scrollAreaWidgetContents;
  const QString strike = QString::fromStdString(row.strike);
  const QString sym = QString::fromStdString(symbol);

  // Records the text it draws in the row, which is what update_opt_chain_ltp compares with later.
  // Without a token or a quote the price is 0.00.
  const auto cell = [&](const std::string& token, int height, QString& cached) {
    auto* b = new QPushButton(host);
    b->setFlat(true);
    b->setFixedHeight(height);
    const auto q = token.empty() ? std::nullopt : s_.last_ltp.get(token);
    cached = chain_price_text(q ? q->price : 0.0);
    b->setText(cached);
    return b;
  };
  const auto letter = [&](const char* text, const QColor& colour) {
    auto* b = new QPushButton(QString::fromLatin1(text), host);
    b->setFixedSize(36, 35);  // narrow, so that both price columns fit beside the ten buttons
    QPalette p = b->palette();
    p.setColor(QPalette::Button, colour);
    p.setColor(QPalette::ButtonText, Qt::black);
    b->setPalette(p);
    return b;
  };
  const auto side = [&](const QString& option, QGridLayout* buy_layout, QGridLayout* sell_layout) {
    const QString lower = option.toLower();
    for (const bool buy : {true, false}) {
      // For a NIFTY call at 22500 the buy bucket reads "ce_buy_NIFTY_22500". The enter button
      // carries it as the fourth item of its ID, the exit button as its whole ID, so both name the
      // same bucket.
      const QString bucket =
          lower + (buy ? QStringLiteral("_buy_") : QStringLiteral("_sell_")) + sym + QLatin1Char('_') + strike;
      QPushButton* enter = letter(buy ? "B" : "S", buy ? GREEN : RED);
      enter->setProperty("ID",
                         QStringList{option, buy ? QStringLiteral("BUY") : QStringLiteral("SELL"), strike, bucket});
      QPushButton* exit = letter("E", PURPLE);
      exit->setProperty("ID", bucket);
      // The hook is looked up at the click, so it may be set after the rows are built. It receives
      // the button, whose ID property tells which contract and side were pressed.
      connect(enter, &QPushButton::clicked, this, [this, enter] {
        if (hooks_.opt_entered) hooks_.opt_entered(enter);
      });
      connect(exit, &QPushButton::clicked, this, [this, exit] {
        if (hooks_.opt_quick_exit) hooks_.opt_quick_exit(exit);
      });
      QGridLayout* g = buy ? buy_layout : sell_layout;
      g->addWidget(enter, r, 0);
      g->addWidget(exit, r, 1);
    }
  };

  row.ce_cell = cell(row.ce_token, 35, row.ce_text);
  u.ce_ltp_layout->addWidget(row.ce_cell);
  side(QStringLiteral("CE"), u.ce_buy_layout, u.ce_sell_layout);
  // The ATM strike stands out by its button class.
  QPushButton* strike_button = atm ? new kit::PrimaryPushButton(strike, host) : new kit::PushButton(strike, host);
  strike_button->setFixedHeight(35);
  u.strike_layout->addWidget(strike_button);
  side(QStringLiteral("PE"), u.pe_buy_layout, u.pe_sell_layout);
  row.pe_cell = cell(row.pe_token, 30, row.pe_text);
  u.pe_ltp_layout->addWidget(row.pe_cell);
  paint_cells();
}

// build_row calls this after each row, so earlier rows are met again and again during a build.
// Comparing the sheet first spares them another polish, and the null test skips rows not built
// yet.
void OptionChainWindow::paint_cells() {
  const QString sheet = QStringLiteral("QPushButton { color: %1; background: transparent; border: none; }")
                            .arg(velmora::ui::kit::colours(this).text.name());
  for (Row& row : rows_)
    for (QPushButton* b : {row.ce_cell, row.pe_cell})
      if (b && b->styleSheet() != sheet) b->setStyleSheet(sheet);
}

// Runs over all rows at each timer tick, so a button is touched only when its formatted text
// differs. A move too small to change the second decimal costs no repaint.
void OptionChainWindow::update_opt_chain_ltp() {
  for (Row& row : rows_) {
    for (const bool ce : {true, false}) {
      const std::string& token = ce ? row.ce_token : row.pe_token;
      const auto q = token.empty() ? std::nullopt : s_.last_ltp.get(token);
      QString text = chain_price_text(q ? q->price : 0.0);
      QString& cached = ce ? row.ce_text : row.pe_text;
      if (text == cached) continue;
      cached = std::move(text);
      (ce ? row.ce_cell : row.pe_cell)->setText(cached);
    }
  }
}

// Setting the text fires textChanged, so qty_displayer runs with the new mode and updates the
// label as well.
void OptionChainWindow::cap_en_dis() {
  const auto [qty, cap] = s_.g.read([](const ProcessData& d) { return std::pair{d.QTY, d.CAP}; });
  ui_->qty->setText(QString::fromStdString(ui_->lots_cap->isChecked() ? cap : qty));
}

void OptionChainWindow::qty_displayer(const QString& text) {
  auto& u = *ui_;
  // An emptied box stores nothing: QTY or CAP keeps its last value while the trader retypes.
  if (text.isEmpty()) return;
  const std::string sym = u.symbol->text().toStdString();
  if (sym.empty()) return;
  const std::string t = text.toStdString();
  // In the Equity segment the function ends here, before either QTY or CAP is written.
  if (s_.g.read([](const ProcessData& d) { return d.segment_setting; }) == "Equity") {
    u.qty_Label->clear();
    return;
  }
  if (u.lots_cap->isChecked()) {
    u.qty_Label->clear();
    // Text equal to the other mode's value is not stored. With QTY at "2", typing "25" as capital
    // leaves CAP alone at "2" and stores it at "25".
    s_.g.write([&](ProcessData& d) {
      if (t != d.QTY) d.CAP = t;
    });
    return;
  }
  s_.g.write([&](ProcessData& d) {
    if (t != d.CAP) d.QTY = t;
  });
  // The label needs a whole number of lots: "1.5" has been stored above but clears the label.
  bool ok = false;
  const long long lots = text.trimmed().toLongLong(&ok);
  const std::string key = lot_key(sym);
  const auto lot = s_.g.read([&](const ProcessData& d) -> std::optional<double> {
    auto it = d.lotsize.find(key);
    if (it == d.lotsize.end()) return std::nullopt;
    return it->second;
  });
  if (!ok || !lot) {
    u.qty_Label->clear();
    return;
  }
  // Lots times lot size: 3 lots of 75 show " (225)".
  u.qty_Label->setText(QStringLiteral(" (%1)").arg(std::llround(static_cast<double>(lots) * *lot)));
}

void OptionChainWindow::add_num_int() {
  const auto n = number(ui_->qty->text());
  ui_->qty->setText(n ? whole(std::trunc(*n) + 1) : QStringLiteral("1"));
}

// The button stops at 1, and text that is not a number becomes "1" too. The Down key goes further,
// as keyPressEvent shows.
void OptionChainWindow::sub_num_int() {
  const auto n = number(ui_->qty->text());
  const double r = n ? std::trunc(*n) - 1 : 0;
  ui_->qty->setText(r > 0 ? whole(r) : QStringLiteral("1"));
}

void OptionChainWindow::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if ((key != Qt::Key_Up && key != Qt::Key_Down) || QApplication::focusWidget() != ui_->qty) {
    QWidget::keyPressEvent(event);
    return;
  }
  event->accept();
  // Text that is not a number stays as it is.
  const auto n = number(ui_->qty->text());
  if (!n) return;
  // Down from 1 gives "0", and Down again clears the box. qty_displayer ignores the empty text, so
  // the stored value stays.
  const double r = *n + (key == Qt::Key_Up ? 1 : -1);
  if (r < 0)
    ui_->qty->clear();
  else
    ui_->qty->setText(whole(r));
}

void OptionChainWindow::showEvent(QShowEvent* event) {
  // Shown again: the card refreshes even after an edit that was never applied.
  strip_paused_ = false;
  QWidget::showEvent(event);
}

// ---- recent-trade card ----------------------------------------------------------------------------

void OptionChainWindow::recent_trade_upder() {
  if (strip_paused_) return;
  auto& u = *ui_;
  try {
    // The zeros are written first and are what remains on the card when no trade is open.
    u.opt_en_price->setText(QStringLiteral("Entry: 0.0"));
    u.opt_pnl->setText(QStringLiteral("P&L: 0.0"));
    u.opt_ltp->setText(QStringLiteral("LTP: 0.0"));
    const std::string terminal = s_.g.read([](const ProcessData& d) { return d.terminal_setting; });
    const auto i = newest_open(s_);
    if (!i) {
      // Forgotten together with the trade, so a later apply does not name one that is no longer
      // displayed.
      shown_idx_.clear();
      for (QLineEdit* b : {static_cast<QLineEdit*>(u.opt_tr_inp), static_cast<QLineEdit*>(u.opt_sl_inp)}) {
        b->clear();
        b->setEnabled(false);
      }
      for (QWidget* b : {static_cast<QWidget*>(u.opt_tr_m), static_cast<QWidget*>(u.opt_tr_p),
                         static_cast<QWidget*>(u.opt_sl_m), static_cast<QWidget*>(u.opt_sl_p)})
        b->setEnabled(false);
      return;
    }
    const TradeRecord r = s_.dff.copy(*i);
    shown_idx_ = r.idx;
    u.opt_en_price->setText("Entry: " + QString::fromStdString(as_held(r.ENTRY)));
    u.opt_pnl->setText("P&L: " + QString::fromStdString(as_held(r.PNL)));
    u.opt_ltp->setText("LTP: " + QString::fromStdString(as_held(r.LTP)));
    // The text is replaced only when it differs, since setText would move the cursor. A level can
    // be edited when it is set and the terminal setting does not cover it: "Target" locks the
    // target row, "SL" the stop row and "Both" the two of them.
    const auto show = [](QLineEdit* box, QWidget* minus, QWidget* plus, double level, bool broker) {
      const QString t = level_text(level);
      if (box->text() != t) box->setText(t);
      const bool on = !broker && !std::isnan(level);
      box->setEnabled(on);
      minus->setEnabled(on);
      plus->setEnabled(on);
    };
    show(u.opt_tr_inp, u.opt_tr_m, u.opt_tr_p, r.Target, terminal == "Target" || terminal == "Both");
    show(u.opt_sl_inp, u.opt_sl_m, u.opt_sl_p, r.Stop_Loss, terminal == "SL" || terminal == "Both");
  } catch (...) {
    // This runs from a timer, and an exception must not escape into Qt's event loop.
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred");
  }
}

void OptionChainWindow::rt_add(const QString& which) { strip_step(which, +1); }
void OptionChainWindow::rt_sub(const QString& which) { strip_step(which, -1); }
void OptionChainWindow::opt_tr_update() { strip_apply(true); }
void OptionChainWindow::opt_sl_update() { strip_apply(false); }

// The engine decides the new level and the card only displays what came back. A refused step
// reports its message and leaves the box, the order and any pause as they were.
void OptionChainWindow::strip_step(const QString& which, int direction) {
  const bool target = which == QLatin1String("Target");
  const StripChange c = standalone::strip_step(s_, target ? StripLevel::target : StripLevel::stop, direction);
  if (!c.message.empty() && hooks_.refused) hooks_.refused(c.message);
  if (!c.applied) return;
  (target ? ui_->opt_tr_inp : ui_->opt_sl_inp)->setText(level_text(c.value));
  if (hooks_.order_modifier) hooks_.order_modifier(c.index, target ? "tr_order" : "sl_order");
  strip_paused_ = false;
}

void OptionChainWindow::strip_apply(bool target) {
  QLineEdit* box = target ? ui_->opt_tr_inp : ui_->opt_sl_inp;
  // shown_idx_ tells the engine which trade the text was typed for. It still names that trade
  // after a long edit, because the paused refresh does not change it.
  const StripChange c = standalone::strip_apply(s_, target ? StripLevel::target : StripLevel::stop,
                                                box->text().toStdString(), shown_idx_);
  if (!c.message.empty()) {
    if (hooks_.refused) hooks_.refused(c.message);
    strip_paused_ = false;  // the card shows the trade that is open now
    return;
  }
  strip_paused_ = false;  // an edit that ends shows the book again, applied or not
  if (!c.applied) return;
  // The box takes the level the engine returned, which replaces the typed text, before the order
  // hook is told to follow.
  box->setText(level_text(c.value));
  if (hooks_.order_modifier) hooks_.order_modifier(c.index, target ? "tr_order" : "sl_order");
  strip_paused_ = false;
}

}  // namespace velmora::standalone::ui
