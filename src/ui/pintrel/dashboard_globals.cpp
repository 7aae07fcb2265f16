// The three global exit cards of the Advanced grid: shown from the saved rules, checked against
// where the day's P&L and the underlying are now, and saved through the service.

#include "ui/pintrel/dashboard_impl.h"

#include "engine/runtime_engine.h"
#include "runtime/tool_market.h"
#include "runtime/tool_rows.h"

#include <cmath>

namespace velmora::ui::pintrel {

namespace {

using Service = runtime::DiscretionaryAppService;

// A field holding only spaces counts as empty, but a typed 0 counts as given.
bool given(const QLineEdit* e) { return !e->text().trimmed().isEmpty(); }
// Gives no sign of unreadable text itself, so global_problem runs _unreadable_field before relying
// on it.
double value(const QLineEdit* e) { return Service::_num(ss(e->text())); }

// 0 shows as an empty field; anything else in shortest form.
QString shown(double v) { return v == 0 ? QString() : QString::number(v, 'g', 12); }

// General form, six significant digits: -500, 1234.5, 1.23457e+06.
QString general(double v) { return QString::number(v, 'g', 6); }

// One input with the wording for its message; card also decides which tick box governs it. The
// edit is borrowed from ui_.
struct Field {
  const char* card;
  const char* name;
  QLineEdit* edit;
};

}  // namespace

void ScalperDashboard::load_global_settings() {
  auto& u = *ui_;
  const engine::GlobalSettings g = svc_->global_settings();
  auto set = [](QLineEdit* e, double v) { e->setText(shown(v)); };
  // Blocked until the method returns, so filling the cards is not taken for the user ticking them.
  // _cards_enabled is therefore called by hand at the end.
  const QSignalBlocker b1(u.glob), b2(u.under_exit), b3(u.trail_exit);
  // The tick needs a level as well as the flag: enabled with P and L both 0 shows unticked, even
  // if X or Y is set.
  u.glob->setChecked(g.mtm_enabled && (g.mtm_profit > 0 || g.mtm_loss > 0));
  set(u.profit, g.mtm_profit);
  set(u.loss, g.mtm_loss);
  set(u.profit_x, g.mtm_x);
  set(u.profit_y, g.mtm_y);
  u.under_exit->setChecked(g.underlying_enabled && (g.underlying_high > 0 || g.underlying_low > 0));
  set(u.under_profit, g.underlying_high);
  set(u.under_loss, g.underlying_low);
  {
    const QSignalBlocker block(u.under_symbol);
    const QString symbol = g.underlying_symbol.empty() ? QStringLiteral("NIFTY") : qs(g.underlying_symbol);
    // A saved symbol may not be in the list, so it is added first to give the selection by text an
    // entry to find.
    if (u.under_symbol->findText(symbol) < 0) u.under_symbol->addItem(symbol);
    u.under_symbol->setCurrentText(symbol);
  }
  // Only the first lock level counts for the tick; the other three values don't affect it.
  u.trail_exit->setChecked(g.lock_enabled && g.lock_first_lock > 0);
  set(u.trail_first_lock, g.lock_first_lock);
  set(u.trail_first_profit_lock, g.lock_first_profit);
  set(u.trail_sec_lock, g.lock_second_lock);
  set(u.trail_sec_profit_lock, g.lock_second_profit);
  // Keeps a copy of the rules the cards now show, set before _cards_enabled runs.
  cards_rules_ = g;
  _cards_enabled();
}

// Realized plus unrealized over all position rows, whichever account they belong to: rows of 120
// and -50, then 30 and 0, give 100. No rows give 0.
double ScalperDashboard::day_pnl() {
  double total = 0.0;
  for (const auto& row : svc_->rows().position_rows()) total += row.realized + row.unrealized;
  return total;
}

// Returns a message for the first bad field in table order, or nothing. Unticked cards and empty
// fields are passed over, so leftover text in an unticked card cannot stop a save.
std::optional<QString> ScalperDashboard::_unreadable_field() {
  auto& u = *ui_;
  const Field fields[] = {{"Global MTM Exit", "P", u.profit},
                          {"Global MTM Exit", "L", u.loss},
                          {"Global MTM Exit", "X", u.profit_x},
                          {"Global MTM Exit", "Y", u.profit_y},
                          {"Underlying Exit", "H", u.under_profit},
                          {"Underlying Exit", "L", u.under_loss},
                          {"Lock And Trail PNL", "If Profit Reaches", u.trail_first_lock},
                          {"Lock And Trail PNL", "Lock Min Profit At", u.trail_first_profit_lock},
                          {"Lock And Trail PNL", "Increase in Profit", u.trail_sec_lock},
                          {"Lock And Trail PNL", "Trail Min Profit By", u.trail_sec_profit_lock}};
  for (const auto& f : fields) {
    // QLatin1String compares the characters; a plain == on two const char* would compare
    // addresses.
    const QCheckBox* tick = QLatin1String(f.card) == QLatin1String("Global MTM Exit")   ? u.glob
                            : QLatin1String(f.card) == QLatin1String("Underlying Exit") ? u.under_exit
                                                                                        : u.trail_exit;
    if (!tick->isChecked() || !given(f.edit)) continue;
    if (!Service::_typed(ss(f.edit->text())))
      return QStringLiteral("%1, %2: \"%3\" is not a number.")
          .arg(QLatin1String(f.card), QLatin1String(f.name), f.edit->text().trimmed());
  }
  return std::nullopt;
}

// Returns the first problem found, or nothing if the cards may be saved. Readability comes first
// because the later checks compare the numbers.
std::optional<QString> ScalperDashboard::global_problem() {
  auto& u = *ui_;
  if (auto bad = _unreadable_field()) return bad;
  if (u.glob->isChecked()) {
    if (!given(u.loss) && (given(u.profit_x) || given(u.profit_y))) return QStringLiteral("For Trail Need L");
    const bool p = given(u.profit), l = given(u.loss);
    if (p || l) {
      const double pnl = day_pnl();
      // P must lie strictly above the current P&L: at 250, 250 is refused and 251 passes. The
      // negated comparison also refuses a NaN.
      if (p && !(value(u.profit) > pnl)) return QStringLiteral("Enter Value > ") + general(pnl) + QStringLiteral(" in P");
      // L is typed as a positive loss and negated here. At a P&L of -500, 400 is refused since
      // -400 is not below it, while 600 passes.
      if (l && !(-value(u.loss) < pnl)) return QStringLiteral("Enter Value < ") + general(pnl) + QStringLiteral(" in L");
    }
  }
  if (u.under_exit->isChecked()) {
    const QString symbol = u.under_symbol->currentText().trimmed();
    if (symbol.isEmpty()) return QStringLiteral("Choose Symbol");
    std::optional<double> level;
    try {
      level = svc_->market().underlying_price(ss(symbol));
    } catch (const std::exception&) {
      level.reset();  // no price: the H and L checks are skipped
    }
    if (level) {
      // H must be strictly above the current price and L strictly below it, so a level equal to
      // the price is refused.
      if (given(u.under_profit) && !(value(u.under_profit) > *level))
        return QStringLiteral("Entered Value < ") + general(*level) + QStringLiteral(" in H");
      if (given(u.under_loss) && !(value(u.under_loss) < *level))
        return QStringLiteral("Entered Value > ") + general(*level) + QStringLiteral(" in L");
    }
  }
  if (u.trail_exit->isChecked()) {
    QLineEdit* f1 = u.trail_first_lock;
    QLineEdit* p1 = u.trail_first_profit_lock;
    QLineEdit* f2 = u.trail_sec_lock;
    QLineEdit* p2 = u.trail_sec_profit_lock;
    if (!given(f1) && !given(p1) && !given(f2) && !given(p2)) return QStringLiteral("Please Enter Some Values.");
    // Each pair must be filled together, and the first value may not be smaller than the second:
    // 1000 with 1200 is refused, 1000 with 1000 passes.
    if (given(f1) && !given(p1)) return QStringLiteral("Lock Min cannot be 0.");
    if (given(p1) && !given(f1)) return QStringLiteral("Profit Reach cannot be 0");
    if (given(f1) && given(p1) && value(f1) < value(p1)) return QStringLiteral("Profit Reach >= Lock Min Profit.");
    if (given(f2) && !given(p2)) return QStringLiteral("Trail Min cannot 0.");
    if (given(p2) && !given(f2)) return QStringLiteral("Inc. Profit cannot be 0.");
    if (given(f2) && given(p2) && value(f2) < value(p2)) return QStringLiteral("Inc. Profit >= Trail Min Profit.");
  }
  return std::nullopt;
}

// Nothing is written while global_problem has something to report. Otherwise a fresh settings
// object is filled from the cards, validated, stored and loaded back into the fields.
void ScalperDashboard::save_global_settings() {
  auto& u = *ui_;
  if (const auto problem = global_problem()) {
    _say(*problem);
    return;
  }
  try {
    // Read for the auto exit time alone, which none of these cards edits; without the copy below,
    // saving would reset it.
    const engine::GlobalSettings saved = svc_->global_settings();
    engine::GlobalSettings g;
    g.mtm_enabled = u.glob->isChecked();
    g.underlying_enabled = u.under_exit->isChecked();
    g.lock_enabled = u.trail_exit->isChecked();
    // An unticked card saves zeros, whatever its fields hold, so its earlier levels are not kept.
    auto read = [](bool on, const QLineEdit* e) { return on ? value(e) : 0.0; };
    g.mtm_profit = read(g.mtm_enabled, u.profit);
    g.mtm_loss = read(g.mtm_enabled, u.loss);
    g.mtm_x = read(g.mtm_enabled, u.profit_x);
    g.mtm_y = read(g.mtm_enabled, u.profit_y);
    g.underlying_high = read(g.underlying_enabled, u.under_profit);
    g.underlying_low = read(g.underlying_enabled, u.under_loss);
    const QString symbol = u.under_symbol->currentText().trimmed();
    // Stored even when its card is unticked. The fallback applies only then, as global_problem
    // refuses a ticked card with a blank symbol.
    g.underlying_symbol = symbol.isEmpty() ? "NIFTY" : ss(symbol);
    g.lock_first_lock = read(g.lock_enabled, u.trail_first_lock);
    g.lock_first_profit = read(g.lock_enabled, u.trail_first_profit_lock);
    g.lock_second_lock = read(g.lock_enabled, u.trail_sec_lock);
    g.lock_second_profit = read(g.lock_enabled, u.trail_sec_profit_lock);
    g.auto_exit_time = saved.auto_exit_time;
    // Comes before the update so that an exception here goes to the catch with the stored rules
    // untouched.
    g.validate();
    svc_->update_global_settings(g);
    load_global_settings();  // an unticked card now shows empty
  } catch (const std::exception& e) {
    _say(qs(e.what()));
    return;
  }
  // Reached only if validating, storing and reloading all finished without an exception.
  _say(QStringLiteral("Exit Condition(s) Updated"));
}

}  // namespace velmora::ui::pintrel
