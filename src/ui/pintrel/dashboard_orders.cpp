// The form record, entries, exits, flips, trail to cost and the trade defaults. Every call that
// may reach a broker runs on a worker; what it needs is read here, at the press.

#include "ui/pintrel/dashboard_impl.h"

#include "base/text.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "runtime/scalper_rungs.h"
#include "ui/held_exit.h"
#include "ui/pintrel/entry_outcome.h"
#include "ui/pintrel/sounds.h"
#include "ui/screen.h"
#include "ui/wendrel/wendrel_page.h"

#include <algorithm>
#include <set>

namespace velmora::ui::pintrel {

namespace {

// One side of an entry as the engine answered it: its per-account results, or the refusal raised.
struct SideOutcome {
  std::string side;
  std::vector<engine::PlaceResult> results;
  std::optional<std::string> error;
  std::set<std::string> unknown;  // legs sent whose broker answer has not been found
  bool placed() const {
    return std::any_of(results.begin(), results.end(), [](const auto& r) { return r.ok; });
  }
  std::string sentence() const {
    if (error) return *error;
    for (const auto& r : results)
      if (!r.ok) return r.message;
    return "Order failed.";
  }
};

struct EntryPlan {
  std::vector<std::string> sides;
  std::string direction;
  std::string order_type;
  bool scalp = true;
  std::string price, trigger;
  std::map<std::string, double> strikes;
  // What each side trades, taken on the GUI thread at the press: the worker never reads the armed
  // slots, which the ticket's timer keeps re-arming.
  std::map<std::string, std::optional<runtime::ScalpTarget>> targets;
  // The book and the accounts, also taken at the press: both sides go where the press was made.
  runtime::OrderScope scope;
  runtime::ScalpForm form;
};

std::vector<SideOutcome> run_entry(runtime::PintrelService& s, const EntryPlan& p) {
  std::vector<SideOutcome> out;
  for (const auto& side : p.sides) {
    SideOutcome o{side, {}, std::nullopt, {}};
    try {
      if (p.scalp) {
        const auto& target = p.targets.at(side);
        if (!target) throw engine::EngineError(runtime::SELECT_STRIKE_FIRST);
        o.results = s.scalp(*target, p.direction, 1, p.form, p.scope);
      } else {
        o.results = s.place_normal(side, p.strikes.at(side), p.direction, 1, p.order_type, p.price, p.trigger,
                                   p.form.product_type, p.form, p.scope);
      }
      o.unknown = report_of(s, o.results).unknown;
    } catch (const std::exception& e) {
      o.error = e.what();  // the next side is still tried
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

runtime::ScalpForm ScalperDashboard::form() const {
  auto& u = *ui_;
  runtime::ScalpForm f;
  const std::string remembered = svc_->amount();
  f.amount = remembered.empty() ? ss(u.qty->text()) : remembered;
  f.capital = u.lots_cap->isChecked();
  f.target = ss(u.target->text());
  f.target_unit = ss(u.target_pts_mtm->currentText());
  f.sl = ss(u.sl->text());
  f.sl_unit = ss(u.sl_pts_mtm->currentText());
  f.tsl_on = u.TSL->isChecked();
  f.tsl_x = ss(u.xx->text());
  f.tsl_y = ss(u.yy->text());
  f.tsl_unit = ss(u.TSL_pts_mtm->currentText());
  f.t2c_on = u.T2C->isChecked();
  f.t2c = ss(u.sl_to_cost->text());
  f.t2c_unit = ss(u.sl_to_cost_pts_mtm->currentText());
  f.sl_l_diff = ss(u.sl1->text());
  f.sl_l_diff_unit = ss(u.sl_pts_mtm1->currentText());
  f.product_type = u.ordertype_dropdown->currentText().isEmpty() ? "MIS" : ss(u.ordertype_dropdown->currentText());
  return f;
}

QString ScalperDashboard::_equity_words(const QString& message) const {
  if (svc_->segment() != "Equity") return message;
  QString out = message;
  return out.replace(QStringLiteral("Lots"), QStringLiteral("Qty"));
}

void ScalperDashboard::load_defaults() {
  auto& u = *ui_;
  const runtime::ScalpForm d = svc_->trade_defaults();
  {
    const QSignalBlocker block(u.lots_cap);
    u.lots_cap->setChecked(svc_->capital_mode());
  }
  auto choose = [](QComboBox* box, const std::string& text) {
    const QSignalBlocker block(box);
    if (box->findText(qs(text)) >= 0) box->setCurrentText(qs(text));
  };
  choose(u.target_pts_mtm, d.target_unit);
  choose(u.sl_pts_mtm, d.sl_unit);
  choose(u.TSL_pts_mtm, d.tsl_unit);
  choose(u.sl_to_cost_pts_mtm, d.t2c_unit);
  choose(u.sl_pts_mtm1, d.sl_l_diff_unit);
  choose(u.ordertype_dropdown, d.product_type);
  u.sl1->setText(qs(d.sl_l_diff));
  _trail_enabled();
  _t2c_enabled();
  try {
    load_global_settings();
  } catch (const std::exception& e) {
    _say(qs(e.what()));
  }
  _show_amount();
}

void ScalperDashboard::reset_trailing_fields() {
  auto& u = *ui_;
  u.TSL->setChecked(false);
  u.T2C->setChecked(false);
  for (QLineEdit* e : {u.xx, u.yy, u.sl_to_cost, u.sl, u.target}) e->clear();
  _trail_enabled();
  _t2c_enabled();
}

void ScalperDashboard::save_defaults() {
  try {
    svc_->keep_trade_defaults(form());
  } catch (const std::exception& e) {
    _say(qs(e.what()));
  }
}

double ScalperDashboard::_armed_strike(const std::string& side) const {
  if (const auto t = svc_->armed(side)) {
    if (t->contract.strike > 0) return t->contract.strike;
    return t->strike;
  }
  if (side == "FUT" || side == "EQ") return 0.0;
  return runtime::DiscretionaryAppService::_num(ss(ui_->strike->currentText()));
}

// ---- entry ---------------------------------------------------------------------------------------------

void ScalperDashboard::enter(std::optional<std::string> option_type, std::optional<std::string> direction) {
  auto& u = *ui_;
  flush_amount();  // the amount typed is the amount traded
  EntryPlan plan;
  plan.form = form();
  if (const auto problem = plan.form.problem()) {
    _say(_equity_words(qs(*problem)));
    return;
  }
  plan.sides = option_type ? std::vector<std::string>{*option_type} : _sides();
  plan.direction =
      direction ? *direction : (u.buysell->text().trimmed().toUpper().startsWith(QLatin1Char('B')) ? "buy" : "sell");
  plan.order_type = "MARKET";
  for (const auto& [code, label] : ORDER_TYPES())
    if (label == u.mkt_lmt_box->currentText()) plan.order_type = code;
  plan.scalp = option_type.has_value() || plan.order_type == "MARKET";
  plan.price = ss(u.order_price->text());
  plan.trigger = ss(u.order_trigger->text());
  for (const auto& side : plan.sides) {
    plan.strikes[side] = _armed_strike(side);
    plan.targets[side] = svc_->armed(side);
  }
  plan.scope = svc_->order_scope();

  // One physical press, one order: the same press again while its call is out does nothing.
  std::string key = plan.direction;
  for (const auto& side : plan.sides) key += '|' + side;
  if (entering_.count(key)) return;
  entering_.insert(key);
  QStringList what_sides;
  for (const auto& side : plan.sides) what_sides << qs(side);
  out_line_ = qs(plan.direction).toUpper() + QLatin1Char(' ') + what_sides.join(QLatin1Char('+')) +
              QStringLiteral(" sending\u2026");
  _say(out_line_);

  _call([s = svc_, plan] { return run_entry(*s, plan); },
        [this, direction = plan.direction](const std::vector<SideOutcome>& outcomes) {
          std::vector<std::string> placed;
          std::set<QString> accounts, unconfirmed;
          std::set<std::string> pending;
          for (const auto& o : outcomes) {
            if (!o.placed()) continue;
            placed.push_back(o.side);
            for (const auto& r : o.results) {
              if (!r.ok) continue;
              if (r.trade && o.unknown.count(r.trade->id)) {
                unconfirmed.insert(ui::account_label(*svc_, r.account_key));
                pending.insert(r.trade->id);
              } else {
                accounts.insert(ui::account_label(*svc_, r.account_key));
              }
            }
          }
          if (placed.empty()) {
            if (outcomes.empty()) return;
            const auto& first = outcomes.front();
            QString line = qs(first.sentence());
            if (outcomes.size() > 1) line = qs(first.side) + QStringLiteral(": ") + line;
            _say(line);
            return;
          }
          sounds_->play("entry");
          const QString what = qs(direction).toUpper() + QLatin1Char(' ') +
                               (placed.size() == 2 ? QStringLiteral("CE+PE") : qs(placed.front()));
          QString line;
          if (!accounts.empty()) {
            QStringList names(accounts.begin(), accounts.end());
            line = what + QStringLiteral(" placed on ") + names.join(QStringLiteral(", ")) + QLatin1Char('.');
          }
          // Sent, but the broker's answer never came: not called placed until the engine finds it.
          if (!unconfirmed.empty()) {
            QStringList names(unconfirmed.begin(), unconfirmed.end());
            if (!line.isEmpty()) line += QLatin1Char(' ');
            line += what + QStringLiteral(" sent on ") + names.join(QStringLiteral(", ")) +
                    QStringLiteral(": the broker has not confirmed it; looking it up.");
          }
          // What did not go through: a side no account took, else an account a placed side missed.
          QString missed;
          for (const auto& o : outcomes)
            if (!o.placed()) {
              missed = qs(o.side) + QStringLiteral(": ") + qs(o.sentence());
              break;
            }
          if (missed.isEmpty())
            for (const auto& o : outcomes)
              for (const auto& r : o.results)
                if (!r.ok && missed.isEmpty())
                  missed = ui::account_label(*svc_, r.account_key) + QStringLiteral(": ") + qs(r.message);
          if (!missed.isEmpty()) line += QLatin1Char(' ') + missed;
          _say(line);
          if (!pending.empty()) {
            if (!verdicts_) {
              verdicts_ = new VerdictWatch(svc_, this);
              // Also toasted, longer than the line lasts: it answers the engine's "not confirmed"
              // warning. One at a time, so verdicts of several accounts never pile over the ticket.
              connect(verdicts_, &VerdictWatch::verdict, this, [this](const QString& t, bool ok) {
                _say(t);
                show_outcome(verdict_toast_, this, t, ok, VERDICT_MS);
              });
            }
            verdicts_->follow(pending);
          }
          save_defaults();
        },
        [this, key] { entering_.erase(key); });
}

// ---- exits ----------------------------------------------------------------------------------------------

std::function<void(const engine::ExitResult&)> ScalperDashboard::exit_said(const QString& leg) {
  return [this, leg](const engine::ExitResult& r) {
    const auto shown = exit_shown(r, leg);
    if (shown.sent) sounds_->play("exit");
    _say(shown.text);
  };
}

void ScalperDashboard::exit_one() {
  // One physical press, one exit: while its call is out the newest leg may already be another one.
  static const std::string key = "exit";
  if (acting_.count(key)) return;
  const auto leg = svc_->most_recent_open();
  if (!leg) {
    _say(QStringLiteral("No open position to exit."));
    return;
  }
  // The key is held through each call out (a held exit's confirmed one too).
  const auto call = [this](auto fn, auto done) {
    acting_.insert(key);
    _call(std::move(fn), std::move(done), [this] { acting_.erase(key); });
  };
  exit_on_word(this, svc_, ExitRequest{leg->id}, call, exit_said(leg_on(*leg)),
               [this](const QString& line) { _say(line); });
}

void ScalperDashboard::exit_side(const std::string& option_type, const std::string& direction) {
  std::optional<engine::Trade> leg;
  for (auto& t : svc_->ledger().open_trades(svc_->app_type(), svc_->mode())) {
    if (!t.is_open() || t.direction != direction) continue;
    if (base::upper(t.raw.value("option_type", std::string())) != option_type) continue;
    if (!leg || t.opened_at > leg->opened_at) leg = std::move(t);
  }
  if (!leg) {
    _say(QStringLiteral("No open ") + qs(direction).toUpper() + QLatin1Char(' ') + qs(option_type) +
         QStringLiteral(" position."));
    return;
  }
  exit_on_word(
      this, svc_, ExitRequest{leg->id}, [this](auto fn, auto done) { _call(std::move(fn), std::move(done)); },
      exit_said(leg_on(*leg)), [this](const QString& line) { _say(line); });
}

void ScalperDashboard::exit_all() {
  std::optional<std::vector<std::string>> keys;
  if (auto selected = svc_->selected_keys(); !selected.empty()) keys = std::move(selected);
  exit_all_on_word(
      this, svc_, svc_->mode(), std::nullopt, keys, [this](auto fn, auto done) { _call(std::move(fn), std::move(done)); },
      [this](const SquareOff& answer) {
        // Every leg left open is named with its reason; a held one is asked about after this.
        const auto t = tally(answer);
        if (t.sent == 0 && t.not_exited.empty() && t.unanswered.empty()) {
          if (!answer.needs_confirmation) _say(QStringLiteral("Nothing is open."));
          return;
        }
        if (t.sent > 0) sounds_->play("exit");
        QStringList line;
        if (t.sent > 0) line << QStringLiteral("Exit All sent for %1 position(s).").arg(t.sent);
        if (!t.unanswered.empty()) line << unanswered_line(t.unanswered);
        if (!t.not_exited.empty()) line << not_exited_line(t.not_exited);
        _say(line.join(QLatin1Char(' ')));
      },
      [this](const QString& line) { _say(line); });
}

// ---- flips and trail to cost ---------------------------------------------------------------------------

void ScalperDashboard::flip(const std::string& what) {
  // One physical press, one flip: a second press while the first is out would flip the new leg back.
  const std::string key = "flip|" + what;
  if (acting_.count(key)) return;
  const auto before = svc_->most_recent_open();
  // The key is held through each call out (a held flip's confirmed one too).
  const auto call = [this, key](auto fn, auto done) {
    acting_.insert(key);
    _call(std::move(fn), std::move(done), [this, key] { acting_.erase(key); });
  };
  // A flip exits the leg first: held for the trader's word, it asks like every exit, and the
  // confirmed flip moves the leg the question named.
  on_word<engine::RollResult>(
      this,
      [s = svc_, what](const engine::RollResult* held) {
        return held ? s->flip_leg(what, held_leg_id(*held), true) : s->flip_leg(what, std::nullopt);
      },
      call,
      [this, before](const engine::RollResult& r) {
        sounds_->play("modify");
        // The engine names legs by the broker's symbols; the sentence names them as the books do.
        std::vector<engine::Trade> legs = svc_->ledger().open_trades(svc_->app_type());
        if (before) legs.push_back(*before);
        _say(wendrel::named_legs(qs(r.message), legs));
      },
      [this](const QString& line) { _say(line); });
}

void ScalperDashboard::trail_to_cost_now() {
  const auto leg = svc_->most_recent_open();
  if (!leg) {
    _say(QStringLiteral("No open position to trail."));
    return;
  }
  _call([s = svc_, id = leg->id] { return s->engine().t2c_now(id); },
        [this](const engine::Trade&) { sounds_->play("modify"); });
}

}  // namespace velmora::ui::pintrel
