// The action side of the terminal's page: worker calls and toasts, staging and the basket, the
// positions' exits and Exited Manually, the global settings and the kill switch, the configuration,
// the order book's cancel, the adjustments' row and bulk requests, the keys and the shutdown.

#include "base/log.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "platform_api/desktop.h"
#include "runtime/tool_rows.h"
#include "runtime/wendrel_service.h"
#include "ui/held_exit.h"
#include "ui/keymaps.h"
#include "ui/kit/message_box.h"
#include "ui/kit/notices.h"
#include "ui/screen.h"
#include "ui/wendrel/common.h"
#include "ui/wendrel/page_panels.h"
#include "ui/wendrel/wendrel_page.h"
#include "ui/wendrel/wendrel_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QDialog>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>

namespace velmora::ui::wendrel {

// The switch is this tool's: it squares off Wendrel's legs of both books and nothing of Pintrel's.
const QString KILL_CONFIRM = QStringLiteral(
    "Enabling Kill Switch will square off every open position of Wendrel, Live and Forward Testing, and will not "
    "allow you to trade from this tool for today. Pintrel's positions are not touched.\n\nIt cannot be turned off "
    "again today and resets automatically tomorrow.");

// With no legs the question is KILL_CONFIRM unchanged. Otherwise a paragraph is added that reads
// "this leg" for one entry and "these legs" for two or more, names one leg per line and ends with
// the warning about a doubled exit. The `.arg` is applied to its own literal before the pieces are
// joined, so a percent sign in a leg's name is never taken for a placeholder.
QString kill_question(const QStringList& may_land) {
  if (may_land.isEmpty()) return KILL_CONFIRM;
  return KILL_CONFIRM +
         QStringLiteral("\n\nThe earlier exit of %1 was recorded not placed and may still land:\n")
             .arg(may_land.size() == 1 ? QStringLiteral("this leg") : QStringLiteral("these legs")) +
         may_land.join(QLatin1Char('\n')) +
         QStringLiteral("\nThe switch exits again: a second exit may double it, and if both fill the position is "
                        "reversed. Check the broker's order book first.");
}

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// This tool's open legs, of both books, whose earlier exit was recorded not placed: the broker may
// still take it. Those a position check watches for such an exit (what every other exit press asks
// about first), and those whose exit stands unanswered. A ledger that cannot be read names none
// (logged).
QStringList exits_may_land(runtime::WendrelService& svc) {
  // request_kill_switch calls this on the GUI thread right before it asks, so the names are as
  // fresh as the question. The query sets the tool and the open status but no mode, which is how
  // both books come into one list.
  QStringList out;
  try {
    engine::Ledger::TradeQuery query;
    query.app_type = svc.app_type();
    query.statuses = {"open"};
    auto& ledger = svc.ledger();
    const auto legs = ledger.trades(query);
    std::vector<std::string> ids;
    for (const auto& leg : legs) ids.push_back(leg.id);
    // One query brings the orders of all the legs at once, in place of one query per leg while the
    // GUI thread waits. A leg without orders is absent from the map, hence the find below.
    const auto orders = ledger.orders_for_trades(ids);
    for (const auto& leg : legs) {
      if (!leg.is_open()) continue;
      // Either of two signs lists the leg. The first is a recorded not-placed exit whose refusal
      // still stands. The second is a position check in one of three states, together with an
      // order other than an entry that carries a not-placed verdict. The `|=` further down keeps
      // the first sign even when no order shows the second.
      bool may_land = runtime::exit_not_placed(leg) && runtime::standing_exit_refusal(leg, false);
      // A leg without a position check yields a null value here, which matches none of the three
      // states, so its orders are not looked at and the test above alone decides.
      const std::string check = engine::json_text(leg.raw.value("position_check", engine::Json()));
      if (const auto it = orders.find(leg.id);
          it != orders.end() && (check == "due" || check == "watch" || check == "recheck"))
        for (const auto& o : it->second)
          may_land |= o.purpose != "entry" && engine::json_truthy(o.raw.value("not_placed_verdict", engine::Json()));
      if (may_land) out << leg_on(leg);
    }
  } catch (const std::exception& e) {
    VL_WARN("app", "{}: reading the legs whose exit may still land failed: {}", svc.app_type(), e.what());
  }
  // Both ledger reads come before the first name is added, so when either of them throws the list
  // is empty and the trader gets the plain question. A failed read therefore never keeps the
  // switch from being offered.
  return out;
}

// An empty text counts as blank, which is how basket_refusal lets an unfilled field pass. The cast
// matters: isspace is undefined for a negative char, and a byte of a UTF-8 sequence is negative
// where char is signed.
bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// Open lots of a leg halved, rounded down, but at least one.
std::int64_t half_lots(const engine::Trade& leg) {
  // A lot size of zero or less is read as 1, so the division below cannot fail. With a lot of 75,
  // an open quantity of 375 is 5 lots and gives 2, while 75 is 1 lot, halves to 0 and is raised to
  // 1.
  const std::int64_t lot = std::max<std::int64_t>(leg.lot_size(), 1);
  return std::max<std::int64_t>((leg.open_quantity / lot) / 2, 1);
}

// The n-th entry of a list payload (the payload itself for n = 0 when it is no list).
QVariant part(const QVariant& payload, int n) {
  // Panels may send one bare value or a list, and callers read both through this. For the list
  // ("down", 2), n = 1 gives 2. For the bare value "down", n = 0 gives "down" and n = 1 an invalid
  // QVariant, which number_of and text_of turn into the caller's fallback.
  if (payload.typeId() == QMetaType::QVariantList || payload.typeId() == QMetaType::QStringList) {
    const QVariantList list = payload.toList();
    return n < list.size() ? list.at(n) : QVariant();
  }
  return n == 0 ? payload : QVariant();
}

// Tries Qt's own conversion first, then the service's reading of typed numbers, the same one
// basket_refusal applies. The fallback covers both a missing value and a text neither can read, so
// callers cannot tell these apart and must choose a fallback that is harmless in both cases.
double number_of(const QVariant& v, double fallback) {
  if (!v.isValid()) return fallback;
  bool ok = false;
  const double d = v.toDouble(&ok);
  if (ok) return d;
  if (auto typed = runtime::DiscretionaryAppService::_typed(v.toString().toStdString())) return *typed;
  return fallback;
}

// A missing value converts to an empty string, so absent and empty payloads both take the
// fallback.
std::string text_of(const QVariant& v, const std::string& fallback) {
  const QString t = v.toString();
  return t.isEmpty() ? fallback : t.toStdString();
}

}  // namespace

// Used on the engine's sentences before they reach a toast, as shift and key_flip do. Text that
// holds no leg's symbol comes back unchanged, and legs with an empty symbol are left out, because
// replacing an empty string would insert the name between all characters.
QString named_legs(QString text, const std::vector<engine::Trade>& legs) {
  // Longest first, so a symbol that is the start of another never cuts that one apart.
  std::vector<const engine::Trade*> order;
  for (const auto& leg : legs)
    if (!leg.symbol.empty()) order.push_back(&leg);
  // The sorted entries are pointers into the caller's vector, so the legs are not copied; the
  // vector must stay unchanged until the function returns.
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->symbol.size() > b->symbol.size(); });
  for (const auto* leg : order) {
    const QString raw = q(leg->symbol);
    const QString shown = display_symbol(*leg);
    if (shown != raw) text.replace(raw, shown);
  }
  return text;
}

namespace {

// Used for the kill switch's results. Unlike the square-off overload below it makes no exception
// for a leg that waits for a confirmation: a leg that is not ok is reported as refused.
std::vector<LegRefusal> refused_of(const engine::ExitAllResult& r) {
  std::vector<LegRefusal> out;
  for (const auto& leg : r.results)
    if (!leg.ok) out.push_back({leg.trade_id, leg.message});
  return out;
}

// A square-off's refusals, the held legs left out while they are asked about and the legs closed
// meanwhile (nothing sent, nothing open) apart.
std::pair<std::vector<LegRefusal>, std::vector<LegRefusal>> refused_of(const SquareOff& answer) {
  // A leg the engine holds for the trader's word is skipped only while the answer is unconfirmed.
  // After a Yes the same mark is a refusal, since nobody will be asked a second time. The legs
  // left are split by whether their id is in the answer's closed list, because "still open" would
  // be untrue of those.
  std::vector<LegRefusal> open, closed;
  for (const auto& leg : answer.result.results) {
    if (leg.ok || (leg.needs_confirmation && !answer.confirmed)) continue;
    const bool gone = std::find(answer.closed.begin(), answer.closed.end(), leg.trade_id) != answer.closed.end();
    (gone ? closed : open).push_back({leg.trade_id, leg.message});
  }
  return {open, closed};
}

// The legs the engine's terminal change left out of step, each once, with the broker's sentence.
std::vector<LegRefusal> refused_of(const std::vector<engine::ParkedRefusal>& parked) {
  // One leg can have several parked orders refused. The first message seen for a trade id is kept
  // and later ones are dropped, so the count that refusal_text prints is a count of legs and not
  // of orders.
  std::vector<LegRefusal> out;
  for (const auto& p : parked)
    if (std::none_of(out.begin(), out.end(), [&](const LegRefusal& r) { return r.trade_id == p.trade_id; }))
      out.push_back({p.trade_id, p.message});
  return out;
}

}  // namespace

// ---- pure helpers ------------------------------------------------------------------------------

std::optional<QString> basket_refusal(const std::vector<runtime::StagedLeg>& legs) {
  // place_basket runs this before it starts a worker, so one unreadable field holds back the whole
  // basket and no leg goes out alone. The search ends at the first fault: lots come first, then
  // price, SL and target of the same leg, then the next leg.
  for (const auto& leg : legs) {
    if (leg.lots_refused) {
      return q(leg.label()) + QStringLiteral(": Lots \"") + q(*leg.lots_refused) +
             QStringLiteral("\" is not a whole number of lots.");
    }
    // The price is paired with a null pointer unless the leg is a LIMIT order. A price left in the
    // field of another order type is then skipped below and cannot block the basket.
    const std::pair<const char*, const std::string*> fields[] = {
        {"Price", leg.order_type == "LIMIT" ? &leg.limit_price : nullptr}, {"SL", &leg.sl}, {"Target", &leg.target}};
    for (const auto& [field, text] : fields) {
      // Three cases pass: a field that does not apply, a field left blank, and a text the service
      // can read as a number. Only a filled field that cannot be read is refused, and it is quoted
      // back as it was typed.
      if (!text || blank(*text) || runtime::DiscretionaryAppService::_typed(*text)) continue;
      return q(leg.label()) + QStringLiteral(": ") + QString::fromLatin1(field) + QStringLiteral(" \"") + q(*text) +
             QStringLiteral("\" is not a number.");
    }
  }
  return std::nullopt;
}

std::pair<int, QStringList> record_manual_exits_on(runtime::WendrelService& service,
                                                   const std::vector<std::pair<runtime::PositionRow, double>>& items) {
  // Counts legs, not rows: a row with three open legs adds up to 3, all recorded at the one price
  // given for the row.
  int recorded = 0;
  QStringList failures;
  for (const auto& [row, price] : items) {
    for (const auto& leg : row.trades) {
      // The rows were taken when the dialog opened. A null leg, or one whose copy in the row is
      // not open, is passed over and appears neither in the count nor among the failures.
      if (!leg || !leg->is_open()) continue;
      try {
        service.engine().record_manual_exit(leg->id, price);
        ++recorded;
      } catch (const std::exception& e) {
        const QString why = QString::fromUtf8(e.what());
        failures << display_symbol(*leg) + QStringLiteral(": ") +
                        (why.isEmpty() ? QStringLiteral("not recorded") : why);
      } catch (...) {
        // An exception of another type must be caught as well. If it left this loop, the worker
        // would report one error for the whole call, and the legs already recorded would go
        // unmentioned.
        failures << display_symbol(*leg) + QStringLiteral(": not recorded");
      }
    }
  }
  return {recorded, failures};
}

// ---- worker calls, toasts, names ---------------------------------------------------------------

QString WendrelPage::refusal_text(const std::vector<LegRefusal>& refused, const QString& still) const {
  // Every leg by its account and name with its own reason: a trader must see each leg that is still
  // at the broker, not the first one and a count.
  QString text = QStringLiteral("%1 leg(s)").arg(refused.size()) + still + QStringLiteral(".");
  // Two refused legs with " still open" read "2 leg(s) still open. <account> — <leg>: <reason>.
  // <account> — <leg>: <reason>." The reasons are joined by a single space, so each must end in a
  // full stop, exclamation or question mark to stay apart; a stop is added where it is missing.
  // The callers here call it only when at least one leg was refused.
  for (const LegRefusal& r : refused) {
    QString why = r.message.empty() ? QStringLiteral("The broker rejected the request.") : q(r.message).trimmed();
    if (!why.endsWith(QLatin1Char('.')) && !why.endsWith(QLatin1Char('!')) && !why.endsWith(QLatin1Char('?')))
      why += QLatin1Char('.');
    text += QLatin1Char(' ');
    // The id is looked up now, as the text is built. An id the service does not know is printed as
    // it is, and an empty id leaves the reason to stand alone, so a refusal is never dropped for
    // want of a name.
    if (const auto leg = svc->trade(r.trade_id)) {
      const QString who = _who(leg->account_key);
      text += (who.isEmpty() ? QString() : who + QStringLiteral(" — ")) + display_symbol(*leg) + QStringLiteral(": ");
    } else if (!r.trade_id.empty()) {
      text += QStringLiteral("Leg ") + q(r.trade_id) + QStringLiteral(": ");
    }
    text += why;
  }
  return text;
}

void WendrelPage::per_leg(const std::vector<std::string>& ids, const std::function<LegOutcome(const std::string&)>& act,
                          const std::function<void(const std::vector<LegRefusal>&)>& report) {
  // With no legs nothing is started and the report is not called either, so a caller gets no toast
  // at all for an empty list.
  if (ids.empty()) return;
  // Results come back on the GUI thread one by one; the report runs once, after the last.
  struct Tally {
    std::size_t pending = 0;
    std::vector<LegRefusal> refused;
  };
  auto tally = std::make_shared<Tally>();
  // The whole count is set before the first worker starts. Counting up inside the loop could let
  // an early answer bring the tally to zero and report before the other legs were sent.
  tally->pending = ids.size();
  // Runs on the GUI thread for an answer and for an error alike, which is why the tally needs no
  // lock. Both callbacks must store their refusal before they call it, since the last call is the
  // one that reads the list.
  auto settle = [this, tally, report] {
    refresh_books();
    if (--tally->pending == 0) report(tally->refused);
  };
  for (const std::string& id : ids) {
    _call([act, id] { return act(id); },
          [tally, settle, id](LegOutcome r) {
            if (!r.first) tally->refused.push_back({id, r.second});
            settle();
          },
          [tally, settle, id](const QString& text) {
            tally->refused.push_back({id, text.toStdString()});
            settle();
          });
  }
}

void WendrelPage::keep(shell::WorkerHandle handle) {
  // The new handle is stored first and then the finished ones are swept out. The sweep happens
  // only here, so finished workers stay in the list until the next call; shutdown therefore tests
  // each handle again before it waits.
  workers_.push_back(std::move(handle));
  workers_.erase(std::remove_if(workers_.begin(), workers_.end(), [](const auto& h) { return !shell::alive(h); }),
                 workers_.end());
}

void WendrelPage::failed(const QString& text) { _toast(QStringLiteral("error"), QStringLiteral("Failed"), text); }

kit::InfoBar* WendrelPage::_toast(const QString& level, const QString& title, const QString& body, bool sticky) {
  // A level that is none of the three names below is shown as information. For the time on screen,
  // sticky wins over the level, then errors get ERROR_TOAST_MS and the rest TOAST_MS. The bar is
  // put on the window and not on the page itself.
  kit::InfoLevel kind = kit::InfoLevel::information;
  if (level == QLatin1String("success"))
    kind = kit::InfoLevel::success;
  else if (level == QLatin1String("warning"))
    kind = kit::InfoLevel::warning;
  else if (level == QLatin1String("error"))
    kind = kit::InfoLevel::error;
  const int ms = sticky ? kit::InfoBar::STICKY : kind == kit::InfoLevel::error ? ERROR_TOAST_MS : TOAST_MS;
  return kit::InfoBar::show_on(window(), kind, title, body, ms);
}

QString WendrelPage::_who(const std::string& account_key) const {
  // A leg without an account gives an empty name and no lookup is made; refusal_text then leaves
  // out the dash as well.
  if (account_key.empty()) return {};
  return account_label(*svc, account_key);
}

// ---- staging and the basket --------------------------------------------------------------------

void WendrelPage::stage(double strike, const QString& option_type, const QString& side) {
  // A leg is staged with one lot. This changes only the service's basket, so it runs directly on
  // the GUI thread, and the entries and the chain are repainted at once from the changed basket.
  svc->stage(strike, option_type.toStdString(), side.toStdString(), 1);
  repaint_entries();
  repaint_chain(true);
}

void WendrelPage::place_basket() {
  if (placing_) return;  // one placement at a time
  // The basket is copied at the press. The check, the worker and the report all use this copy, so
  // edits the trader makes while the orders go out cannot change what is sent.
  const std::vector<runtime::StagedLeg> legs = svc->basket_copy();
  if (legs.empty()) return;
  if (svc->saved_account_keys().empty()) {
    // Left up until it is answered: saving Config closes it.
    account_toast_ = _toast(QStringLiteral("warning"), QStringLiteral("Select a broker account"),
                            QStringLiteral("Tick at least one broker account on the Config page first, then Save."));
    return;
  }
  if (const auto refusal = basket_refusal(legs)) {
    _toast(QStringLiteral("error"), QStringLiteral("Not placed"), *refusal);
    return;
  }
  // From here until finish() runs, a second press returns at the top and placement_in_flight()
  // makes closing ask first. The flag is set only after the early returns above, which would
  // otherwise leave it on for good.
  placing_ = true;
  page_panels::set_placing(entries, true);  // PLACE ORDER stays off through every repaint until the answer
  // Both callbacks call this before anything else. If one path missed it, the terminal could place
  // no further basket until it was opened again.
  auto finish = [this] {
    placing_ = false;
    page_panels::set_placing(entries, false);
  };
  // The book and the accounts at the press carry every leg; the square-offs counted at the press: an
  // Exit All pressed after this stops the legs not yet sent.
  const runtime::OrderScope scope = svc->order_scope();
  const std::uint64_t square_offs = svc->engine().square_offs_begun(scope.book);
  _call([s = svc_owner, legs, square_offs, scope] { return s->place_basket(legs, square_offs, scope); },
        [this, finish](std::vector<runtime::LegResult> results) {
          finish();
          // The flag is read and cleared in one step, so an Exit All during this basket does not
          // carry over to the next. The ids are gathered from every account that returned a trade,
          // whether or not that account's answer was ok, because a leg reported as failed may
          // still have left something open.
          if (std::exchange(exit_after_placing_, false)) {
            std::vector<std::string> placed;
            for (const auto& r : results)
              for (const auto& a : r.accounts)
                if (a.trade) placed.push_back(a.trade->id);
            exit_placed_legs(placed);
          }
          // A leg counts as out once any account took it: calling it failed would invite a second order.
          int in_full = 0;
          // Two counts are needed to choose the toast. Say leg one is ok and leg two was taken by
          // one account and refused by another: in_full is 1, out_somewhere is 2 and one line
          // explains leg two, so the toast reads "Placed 1 of 2 leg(s) on every account". Only
          // when no account took any leg is it "Not placed".
          int out_somewhere = 0;
          QStringList lines;
          const auto who = [this](const std::string& key) { return _who(key); };
          for (const auto& r : results) {
            if (r.ok) ++in_full;
            if (std::any_of(r.accounts.begin(), r.accounts.end(), [](const auto& a) { return a.ok; })) ++out_somewhere;
            if (!r.ok) lines << placement_line(q(r.leg.label()), r.accounts, r.message, who);
          }
          if (lines.isEmpty()) {
            _toast(QStringLiteral("success"), QStringLiteral("Placed"),
                   QStringLiteral("Placed %1 leg(s).").arg(in_full));
          } else if (out_somewhere > 0) {
            _toast(QStringLiteral("warning"), QStringLiteral("Partly placed"),
                   QStringLiteral("Placed %1 of %2 leg(s) on every account. ").arg(in_full).arg(results.size()) +
                       lines.join(QStringLiteral(" · ")));
          } else {
            _toast(QStringLiteral("error"), QStringLiteral("Not placed"), lines.join(QStringLiteral(" · ")));
          }
          repaint_entries();
          refresh_books();
          repaint_chain(true);
        },
        [this, finish](const QString& text) {
          // finish() has to come before the exit_all() below. With placing_ still true, exit_all
          // would take the basket for one still going out and set exit_after_placing_ again, with
          // no answer left to act on it.
          finish();
          _toast(QStringLiteral("error"), QStringLiteral("Not placed"), text);
          // What the failed basket opened is not known here: the square-off runs again over the book.
          if (std::exchange(exit_after_placing_, false)) exit_all();
        });
}

// ---- positions ---------------------------------------------------------------------------------

void WendrelPage::exit_rows(const std::vector<runtime::PositionRow>& rows) {
  std::vector<ExitRequest> requests;
  for (const auto& row : rows) {
    for (const auto& leg : row.trades) {
      if (!leg || !leg->is_open()) continue;
      // The quantity is the open quantity as the row held it at the press. The request is a plain
      // value with the leg's id, so the worker does not depend on rows that a repaint may replace.
      requests.push_back({leg->id, ExitRequest::Size::quantity, leg->open_quantity, "MANUAL_EXIT"});
    }
  }
  exit_legs(requests, QStringLiteral("info"), QStringLiteral("Exit"),
            QStringLiteral("Exit requested for the selected positions."));
}

void WendrelPage::exit_legs(const std::vector<ExitRequest>& requests, const QString& level, const QString& title,
                            const QString& sentence, bool confirmed) {
  if (requests.empty()) return;
  struct Tally {
    std::size_t pending = 0;
    std::size_t done = 0;
    std::vector<LegRefusal> refused;
    std::vector<LegRefusal> closed;  // closed meanwhile: nothing sent
    std::vector<ExitRequest> held;
    std::vector<HeldLeg> named;
  };
  // Shared by the callbacks of all the workers of one press. The confirmed round calls exit_legs
  // again and so gets a tally of its own; its toasts count only the legs that were asked about.
  auto tally = std::make_shared<Tally>();
  // A leg with an exit still running (its row's Exit out at the broker, or the engine's own) gets no
  // second one: it would only wait for the first to let go of the leg, and hold the question for the
  // held legs all that while. The closing line names it with why.
  std::vector<ExitRequest> sent;
  for (const ExitRequest& request : requests) {
    if (exit_runs_elsewhere(svc->engine(), request.trade_id))
      tally->refused.push_back({request.trade_id, ANOTHER_EXIT_RUNS});
    else
      sent.push_back(request);
  }
  // The extra one belongs to the settle() call at the end of the function. It holds the report
  // back until every request is out, and it makes the report run even when sent is empty because
  // every leg already had an exit running.
  tally->pending = sent.size() + 1;  // the one below, after every request went out
  auto settle = [this, tally, level, title, sentence] {
    // The books are refreshed after each answer, while the toasts and the question wait for the
    // last. Refusals take precedence over the success sentence, which appears only if an exit was
    // sent and none was refused.
    refresh_books();
    if (--tally->pending != 0) return;
    if (!tally->refused.empty()) {
      _toast(QStringLiteral("error"), QStringLiteral("Not exited"),
             refusal_text(tally->refused, QStringLiteral(" still open")));
    } else if (tally->done > 0) {
      _toast(level, title, sentence);
    }
    if (!tally->closed.empty())
      _toast(QStringLiteral("warning"), QStringLiteral("No exit sent"),
             refusal_text(tally->closed, QStringLiteral(" not exited")));
    if (tally->held.empty() || shut_down_) return;
    // One question for every held leg of the press.
    const QPointer<WendrelPage> self(this);
    // The question may run its own event loop, during which the page can be deleted or shut down.
    // The guarded pointer is tested first afterwards; only then may a member be read.
    const bool yes = ask_held_exit(this, tally->named);
    if (!self || shut_down_) return;
    if (!yes) {
      _toast(QStringLiteral("warning"), QStringLiteral("No exit sent"), held_exit_declined(tally->named));
      return;
    }
    // Only the held requests go out again, now marked confirmed. With that mark a further hold
    // lands among the refusals, so held stays empty in the second round and the call cannot ask a
    // third time.
    exit_legs(tally->held, level, title, sentence, true);
  };
  for (const ExitRequest& request : sent) {
    _call(
        [s = svc_owner, request, confirmed] {
          // An exit begun elsewhere since the press: named, never waited for.
          if (exit_runs_elsewhere(s->engine(), request.trade_id)) {
            // The GUI thread made the same test before starting the workers, but an exit can begin
            // between that test and this moment. The result is built by hand with in_flight set,
            // which keeps it out of the "closed meanwhile" branch below.
            engine::ExitResult passed;
            passed.in_flight = true;
            passed.message = ANOTHER_EXIT_RUNS;
            return passed;
          }
          return send_exit(s->engine(), request, confirmed);
        },
        [tally, settle, request, confirmed](engine::ExitResult r) {
          // A confirmed exit is never asked about again: a second hold is a refusal.
          if (r.needs_confirmation && !confirmed) {
            // held and named are filled in step: the first is what would be sent again, the second
            // what the question shows.
            tally->held.push_back(request);
            tally->named.push_back(held_leg(r));
          } else if (r.already_terminal && !r.in_flight) {
            // A finished leg counts as closed only when no exit of it is in flight. This test
            // comes before the one for ok, so a result that carries both marks is not counted as
            // an exit sent.
            tally->closed.push_back({request.trade_id, not_sent_reason(r).toStdString()});
          } else if (r.ok) {
            ++tally->done;
          } else {
            tally->refused.push_back({request.trade_id, r.message});
          }
          settle();
        },
        [tally, settle, id = request.trade_id](const QString& text) {
          tally->refused.push_back({id, text.toStdString()});
          settle();
        });
  }
  settle();
}

void WendrelPage::exit_all() {
  // The basket sends its legs one after another: those it sends after the square-off has read the
  // book are exited when it returns, so nothing it opens stays open.
  const bool placing = placing_;
  // The square-off alone cannot reach legs the basket has yet to open. place_basket reads this
  // flag when its answer arrives and then exits whatever it placed that is still open.
  if (placing) exit_after_placing_ = true;
  // Only the book shown now is squared off, as svc->mode() is read at the press. The two empty
  // options leave the side and the remaining filter unset. `placing` is captured by value because
  // the basket may have finished by the time the answer comes, and the sentence must describe the
  // moment of the press.
  exit_all_on_word(
      this, svc_owner, svc->mode(), std::nullopt, std::nullopt,
      [this](auto fn, auto done) { _call(std::move(fn), std::move(done)); },
      [this, placing](const SquareOff& answer) {
        // The wording follows the stage of the answer. A confirmed round counts what was really
        // sent, a round with held legs names how many are being asked about, and only an answer
        // with neither claims every open position. The remark on the basket belongs to the first
        // round and is left out of the confirmed one.
        QString went = QStringLiteral("Exit requested for every open position.");
        if (answer.confirmed)
          went = QStringLiteral("Exit requested for the %1 position(s) you confirmed.").arg(tally(answer).sent);
        else if (answer.needs_confirmation)
          went = QStringLiteral("Exit requested for every open position but the %1 asked about.").arg(answer.held.size());
        if (placing && !answer.confirmed)
          went += QStringLiteral(" The basket sends no further leg, and a leg it was sending is exited once placed.");
        show_square_off(answer, QStringLiteral("Exit All"), went);
      },
      [this](const QString& line) {
        _toast(QStringLiteral("warning"), QStringLiteral("No exit sent"), line);
        refresh_books();
      });
}

void WendrelPage::show_square_off(const SquareOff& answer, const QString& title, const QString& went) {
  // Refused legs are still open and outrank the `went` sentence. Closed legs get a separate
  // warning, which can appear beside either toast. With three results of which one is held the
  // sentence is shown; with all three held nothing is said before the question.
  const auto [refused, closed] = refused_of(answer);
  if (!refused.empty()) {
    _toast(QStringLiteral("error"), QStringLiteral("Not exited"), refusal_text(refused, QStringLiteral(" still open")));
  } else if (!(answer.needs_confirmation && answer.result.results.size() == answer.held.size()) &&
             !(answer.confirmed && tally(answer).sent == 0)) {
    // Said when something went (or nothing was open); a press whose every leg is asked about says
    // nothing before its question, and a Yes whose legs all closed meanwhile sent nothing.
    _toast(QStringLiteral("info"), title, went);
  }
  if (!closed.empty())
    _toast(QStringLiteral("warning"), QStringLiteral("No exit sent"), refusal_text(closed, QStringLiteral(" not exited")));
  refresh_books();
}

void WendrelPage::exit_placed_legs(const std::vector<std::string>& placed) {
  std::vector<std::string> ids;
  // A leg now known to be closed is dropped. An id the service does not find is kept, because
  // leaving out a leg that may be open is worse than sending an exit that turns out to have
  // nothing to do.
  for (const auto& id : placed)
    if (const auto now = svc->trade(id); !now || now->is_open()) ids.push_back(id);
  if (ids.empty()) return;
  // Only the exits sent are counted: a leg the square-off is exiting already answers "in flight"
  // (still one exit order), and a leg found closed, or still waiting at the broker, got none and is
  // named so.
  struct Tally {
    std::size_t pending = 0;
    int sent = 0;
    std::vector<LegRefusal> refused;
    std::vector<LegRefusal> not_sent;
  };
  auto tally = std::make_shared<Tally>();
  // Set before the workers start, for the same reason as in per_leg: the summary must wait for the
  // last answer.
  tally->pending = ids.size();
  auto settle = [this, tally] {
    refresh_books();
    if (--tally->pending != 0) return;
    if (!tally->refused.empty())
      _toast(QStringLiteral("error"), QStringLiteral("Not exited"),
             refusal_text(tally->refused, QStringLiteral(" still open")));
    else if (tally->sent > 0)
      _toast(QStringLiteral("info"), QStringLiteral("Exit All"),
             QStringLiteral("Exit requested for the %1 leg(s) placed after Exit All.").arg(tally->sent));
    if (!tally->not_sent.empty())
      _toast(QStringLiteral("warning"), QStringLiteral("No exit sent"),
             refusal_text(tally->not_sent, QStringLiteral(" not exited")));
  };
  for (const std::string& id : ids) {
    _call([s = svc_owner, id] { return s->engine().exit(id, std::nullopt, "EXIT_ALL"); },
          [tally, settle, id](const engine::ExitResult& r) {
            // The in-flight test stands first, so a leg the running square-off already has in hand
            // counts as sent even if its result is not ok. A terminal result without an exit in
            // flight is named with its reason, and what remains is a refusal.
            if (r.in_flight || (r.ok && !r.already_terminal))
              ++tally->sent;
            else if (r.already_terminal)
              tally->not_sent.push_back({id, not_sent_reason(r).toStdString()});
            else
              tally->refused.push_back({id, r.message});
            settle();
          },
          [tally, settle, id](const QString& text) {
            tally->refused.push_back({id, text.toStdString()});
            settle();
          });
  }
}

void WendrelPage::manual_exit_rows(const std::vector<runtime::PositionRow>& rows) {
  // Rows with at least one open leg go to the dialog whole, including any closed legs they hold;
  // record_manual_exits_on skips those later. If no row qualifies, the dialog does not appear.
  std::vector<runtime::PositionRow> open;
  for (const auto& row : rows) {
    if (std::any_of(row.trades.begin(), row.trades.end(), [](const auto& t) { return t && t->is_open(); }))
      open.push_back(row);
  }
  if (open.empty()) return;
  const QPointer<WendrelPage> self(this);
  // A missing prompt answers as a cancelled dialog would. The page may have gone while the dialog
  // was up, so `self` is tested before any member is used.
  const auto items = prompts_.manual_exit ? prompts_.manual_exit(open) : std::nullopt;
  if (!self || !items) return;
  record_manual_exits(*items);
  // The ticks are cleared as soon as the request is handed to the worker, without waiting for its
  // outcome. On Cancel the function has already returned, and the trader's selection stays as it
  // was.
  page_panels::clear_ticks(positions);
}

void WendrelPage::record_manual_exits(const std::vector<std::pair<runtime::PositionRow, double>>& items) {
  _call([s = svc_owner, items] { return record_manual_exits_on(*s, items); },
        [this](std::pair<int, QStringList> outcome) {
          refresh_books();
          const auto& [count, failures] = outcome;
          // Success and failure are tested separately: with two legs recorded and one failed, both
          // toasts appear. When every leg had closed meanwhile the count is 0 and the list empty,
          // and neither does.
          if (count > 0) {
            _toast(QStringLiteral("success"), QStringLiteral("Exited Manually"),
                   QStringLiteral("Manual exit recorded for %1 position%2. The broker was not contacted.")
                       .arg(count)
                       .arg(count == 1 ? QString() : QStringLiteral("s")));
          }
          if (!failures.isEmpty())
            _toast(QStringLiteral("error"), QStringLiteral("Exited Manually"), failures.join(QStringLiteral(" · ")));
        });
}

// ---- global settings and the kill switch -------------------------------------------------------

void WendrelPage::update_settings(const engine::GlobalSettings& next) {
  // The settings are saved on the GUI thread, without a worker. An error from the service is shown
  // as "Not saved", and the return keeps the success toast from following it.
  try {
    svc->update_global_settings(next);
  } catch (const std::exception& e) {
    _toast(QStringLiteral("error"), QStringLiteral("Not saved"), QString::fromUtf8(e.what()));
    return;
  }
  _toast(QStringLiteral("success"), QStringLiteral("Saved"),
         QStringLiteral("Trade settings saved — they apply from the next monitor tick."));
}

void WendrelPage::request_kill_switch() {
  if (kill_asking_ || kill_running_) return;  // one confirmation, and one switch, at a time
  // Set before the question, because the dialog may process events while it is open and a second
  // press could arrive in the meantime. The reading of the legs that may still land also happens
  // under this flag.
  kill_asking_ = true;
  const QPointer<WendrelPage> self(this);
  const bool yes =
      prompts_.confirm ? prompts_.confirm(QStringLiteral("Kill Switch"), kill_question(exits_may_land(*svc))) : false;
  // The order matters: clearing the flag writes to the page, so the page must first be known to
  // exist. The flag is then cleared for Yes and No alike, or the switch could not be asked for
  // again.
  if (!self) return;
  kill_asking_ = false;
  if (!yes || shut_down_) return;
  // Takes over from kill_asking_ for the time the worker runs. Both callbacks clear it, so after
  // an error the trader can press the switch again.
  kill_running_ = true;
  _call([s = svc_owner] { return s->engine().activate_kill_switch(); },
        [this](std::map<std::string, engine::ExitAllResult> results) {
          kill_running_ = false;
          // The panel shows the switch as on whether or not legs were refused: the tool is locked
          // in either case, and the refusals concern only positions that are still open.
          page_panels::set_kill(settings, true);
          std::vector<LegRefusal> refused;
          // The refusals of all the entries are merged into one list. refusal_text looks up each
          // leg's account itself, so the map's key is not needed here.
          for (const auto& [account, r] : results)
            for (auto& leg : refused_of(r)) refused.push_back(std::move(leg));
          // A position that differs at a broker is no leg here: the switch cannot square it off.
          const QStringList differs = position_differences();
          const QString differ_text = differs.isEmpty() ? QString() : QStringLiteral("\n\n") + differences_text(differs);
          // The plain "squared off" sentence needs both lists empty. With no refusals but a
          // difference at a broker, the text speaks only of "every leg here" and the bar stays
          // until it is closed. With refusals, the legs still open are named and any differences
          // are added after them.
          if (refused.empty() && differs.isEmpty()) {
            _toast(QStringLiteral("warning"), QStringLiteral("Kill switch ON"),
                   QStringLiteral("Every Wendrel position squared off; Wendrel is locked for today."));
          } else if (refused.empty()) {
            _toast(QStringLiteral("error"), QStringLiteral("Kill switch ON"),
                   QStringLiteral("Every leg here is squared off and Wendrel is locked for today.") + differ_text,
                   true);
          } else {
            _toast(QStringLiteral("error"), QStringLiteral("Kill switch ON"),
                   QStringLiteral("Wendrel is locked for today, but ") +
                       refusal_text(refused, QStringLiteral(" are still open")) + differ_text);
          }
          refresh_books();
        },
        [this](const QString& text) {
          kill_running_ = false;
          failed(text);
        });
}

// ---- configuration -----------------------------------------------------------------------------

void WendrelPage::load_config() {
  page_panels::load_config(config, svc->context(), svc->saved_account_keys(), q(svc->terminal_mode()));
}

void WendrelPage::config_saved(const std::vector<std::string>& keys, const QString& terminal) {
  // The accounts are stored first, because the refreshes below and the terminal change should
  // already work with the new selection.
  svc->set_selected_keys(keys);
  // The pointer is empty when the bar was never shown or has already been destroyed, for example
  // after the trader closed it.
  if (account_toast_) account_toast_->close_bar();
  _toast(QStringLiteral("success"), QStringLiteral("Configuration saved"), QStringLiteral("Trading accounts updated."));
  show_view(QStringLiteral("dashboard"));
  refresh_books();
  refresh_margin();
  const std::string value = terminal.toStdString();
  // Started only when the value differs from the one in force, so saving accounts alone does not
  // touch the protective orders. It comes last because its outcome arrives later from a worker,
  // with a toast of its own.
  if (value != svc->terminal_mode()) change_terminal(value);
}

void WendrelPage::change_terminal(const std::string& value) {
  // One change at a time: a save while one runs is carried out after it, when it still differs.
  if (terminal_running_) {
    // Only the newest choice is kept. If one change runs and the trader then saves two more, the
    // first of those is overwritten and only the last is carried out.
    terminal_pending_ = value;
    return;
  }
  terminal_running_ = true;
  // Both callbacks end with this. If one path left it out, terminal_running_ would stay true and
  // each later save would only be stored as pending. The pending value is taken out before the
  // recursive call, and it is dropped when it equals the mode now in force or when the page has
  // shut down.
  auto next = [this] {
    terminal_running_ = false;
    if (auto pending = std::exchange(terminal_pending_, std::nullopt);
        pending && !shut_down_ && *pending != svc->terminal_mode())
      change_terminal(*pending);
  };
  // The engine's answer is reduced to one refusal per leg while still on the worker. An empty list
  // means no parked order was refused; otherwise the mode is still reported as set, with the legs
  // whose order the broker turned down.
  _call([s = svc_owner, value] { return refused_of(s->set_terminal_mode(value)); },
        [this, value, next](std::vector<LegRefusal> refused) {
          if (refused.empty()) {
            _toast(QStringLiteral("info"), QStringLiteral("Order Placing in Terminal"),
                   QStringLiteral("Protective orders are now held by: ") + q(value) + QStringLiteral("."));
          } else {
            _toast(QStringLiteral("error"), QStringLiteral("Order Placing in Terminal"),
                   QStringLiteral("Set to ") + q(value) +
                       QStringLiteral(", but the broker refused the parked order of ") +
                       refusal_text(refused, QString()));
          }
          refresh_books();
          next();
        },
        [this, next](const QString& text) {
          failed(text);
          next();
        });
}

// ---- order book --------------------------------------------------------------------------------

void WendrelPage::cancel_order(const QString& trade_id) {
  _call([s = svc_owner, id = trade_id.toStdString()] { return s->engine().cancel(id); },
        [this](engine::CancelResult r) {
          const CancelShown shown = cancel_shown(r);
          // A cancel races with the fill, so an answer can mean more than yes or no. The entry may
          // have filled first, part of it may be cancelled, or the rest may still be working.
          // Those outcomes get warnings, because the trader may now hold a position or a live
          // order. There is no default branch: a new kind needs a case here or it shows no toast.
          switch (shown.kind) {
            case CancelShown::cancelled:
            case CancelShown::rest_cancelled:
              _toast(QStringLiteral("info"), QStringLiteral("Cancel"), shown.text);
              break;
            case CancelShown::filled:
              _toast(QStringLiteral("warning"), QStringLiteral("Entry filled"), shown.text);
              break;
            case CancelShown::rest_working:
              _toast(QStringLiteral("warning"), QStringLiteral("Cancel not confirmed"), shown.text);
              break;
            case CancelShown::nothing_working:
              _toast(QStringLiteral("warning"), QStringLiteral("Nothing to cancel"), shown.text);
              break;
            case CancelShown::refused:
              _toast(QStringLiteral("error"), QStringLiteral("Not cancelled"), shown.text);
              break;
          }
          refresh_books();
        });
}

const QString NOT_PLACED_TITLE = QStringLiteral("Order not placed?");
const QString NOT_PLACED_TEXT = QStringLiteral(
    "Open your broker's order book (its own app or website) and look for this order first.\n\n"
    "Mark it not placed only if it is not there: Wendrel then treats it as never sent. If the broker did take "
    "it, the position would be left untracked here.");

void WendrelPage::mark_not_placed(const QString& order_id) {
  if (shut_down_) return;
  const QPointer<WendrelPage> self(this);
  // A missing prompt counts as No. That is the cautious answer, since marking an order the broker
  // did take would leave its position untracked.
  const bool yes = prompts_.confirm ? prompts_.confirm(NOT_PLACED_TITLE, NOT_PLACED_TEXT) : false;
  if (!self || !yes || shut_down_) return;
  _call([s = svc_owner, id = order_id.toStdString()] { return s->engine().mark_order_not_placed(id); },
        [this](engine::Trade) {
          _toast(QStringLiteral("success"), QStringLiteral("Not placed"),
                 QStringLiteral("The order is recorded as not placed."));
          refresh_books();
        });
}

// ---- adjustments -------------------------------------------------------------------------------

void WendrelPage::exit_result(const engine::ExitResult& r, const QString& sentence) {
  // The order of these tests decides the wording. Closed comes first, then unanswered, and only
  // then ok: a result that is ok but not yet answered must not be shown as "Done". The in-flight
  // test follows ok, so it catches only exits that were not sent because another one is at work.
  if (r.already_terminal && !r.in_flight) {
    // The leg closed meanwhile (a Yes given over a leg that closed while it was asked): nothing went.
    _toast(QStringLiteral("warning"), QStringLiteral("No exit sent"), not_sent_line(r));
  } else if (exit_unanswered(r)) {
    // Sent, and the broker has not answered: nothing says it went until the order is found.
    _toast(QStringLiteral("warning"), QStringLiteral("No answer yet"),
           unanswered_line({r.trade ? display_symbol(*r.trade) : QStringLiteral("The position")}));
  } else if (r.ok) {
    _toast(QStringLiteral("success"), QStringLiteral("Done"), sentence);
  } else if (r.in_flight) {
    // Nobody refused anything: an exit of the leg is at work, or its answer is awaited.
    _toast(QStringLiteral("warning"), QStringLiteral("No exit sent"), q(r.message));
  } else {
    _toast(QStringLiteral("error"), QStringLiteral("Rejected"),
           r.message.empty() ? QStringLiteral("The broker rejected the request.") : q(r.message));
  }
  refresh_books();
}

void WendrelPage::add_result(bool added, const std::string& message) {
  if (added) {
    _toast(QStringLiteral("success"), QStringLiteral("Added"), QStringLiteral("Quantity added."));
  } else {
    _toast(QStringLiteral("error"), QStringLiteral("Not added"),
           message.empty() ? QStringLiteral("Rejected.") : q(message));
  }
  refresh_books();
}

double WendrelPage::ask_lots(const QString& title) {
  // No answer (Cancel, or no number of at least one) reads 0, which ends the request.
  if (!prompts_.lots) return 0.0;
  const std::optional<double> value = prompts_.lots(title);
  return value.value_or(0.0);
}

void WendrelPage::row_action(const QString& kind, const QString& trade_id, const QVariant& payload) {
  const std::string id = trade_id.toStdString();
  // This copy is taken once at the request; the open quantity, the levels offered in the dialog
  // and the halved lots are read from it. An id the service does not know ends the request without
  // a toast.
  const std::optional<engine::Trade> leg = svc->trade(id);
  if (!leg) return;
  auto s = svc_owner;
  // A trader's exit of this leg; one the engine holds for the trader's word is asked about first.
  const auto exit_leg = [this, s](const ExitRequest& request, const QString& sentence) {
    // The helper gets the page's `_call` to run its workers, so they are kept in the page's list
    // and waited for at shutdown. The last callback receives the line to show when no exit was
    // sent.
    exit_on_word(
        this, s, request, [this](auto fn, auto done) { _call(std::move(fn), std::move(done)); },
        [this, sentence](const engine::ExitResult& r) { exit_result(r, sentence); },
        [this](const QString& line) {
          _toast(QStringLiteral("warning"), QStringLiteral("No exit sent"), line);
          refresh_books();
        });
  };
  const auto on_add = [this](engine::AddResult r) { add_result(r.added, r.message); };
  // Fractions are cut off and the result is at least 1: 2.7 gives 2, while 0, -3 and a missing
  // payload all give 1. It is evaluated on the GUI thread, before the worker's lambda is built,
  // because it refers to the payload of this call.
  const auto lots_of = [&] { return std::max<std::int64_t>(static_cast<std::int64_t>(number_of(payload, 1.0)), 1); };

  if (kind == QLatin1String("exit")) {
    exit_leg({id, ExitRequest::Size::quantity, leg->open_quantity, "MANUAL_EXIT"}, QStringLiteral("Exit requested."));
  } else if (kind == QLatin1String("cancel")) {
    cancel_order(trade_id);
  } else if (kind == QLatin1String("half_exit")) {
    exit_leg({id, ExitRequest::Size::half}, QStringLiteral("Half exit requested."));
  } else if (kind == QLatin1String("exit_lots")) {
    exit_leg({id, ExitRequest::Size::lots, lots_of()}, QStringLiteral("Exit requested."));
  } else if (kind == QLatin1String("add_lots")) {
    _call([s, id, lots = lots_of()] { return s->engine().add_quantity(id, lots); }, on_add);
  } else if (kind == QLatin1String("add_half")) {
    _call([s, id, lots = half_lots(*leg)] { return s->engine().add_quantity(id, lots); }, on_add);
  } else if (kind == QLatin1String("exit_lots_prompt") || kind == QLatin1String("add_lots_prompt")) {
    const bool exiting = kind == QLatin1String("exit_lots_prompt");
    const QPointer<WendrelPage> self(this);
    const double typed =
        ask_lots(exiting ? QStringLiteral("Exit lots from this leg") : QStringLiteral("Add lots to this leg"));
    // ask_lots gives 0 for Cancel, so the comparison with 1 covers a declined prompt as well as a
    // number that is too small. The cast below then cuts 2.5 down to 2.
    if (!self || typed < 1 || shut_down_) return;
    const auto lots = static_cast<std::int64_t>(typed);
    if (exiting) {
      exit_leg({id, ExitRequest::Size::lots, lots}, QStringLiteral("Exit requested."));
    } else {
      _call([s, id, lots] { return s->engine().add_quantity(id, lots); }, on_add);
    }
  } else if (kind == QLatin1String("roll")) {
    // The payload is a direction and a step count: ("down", 2) shifts two steps down. A missing
    // direction means "up", a missing count means 1, and a count below 1 is raised to 1.
    const std::string direction = text_of(part(payload, 0), "up");
    const int steps = static_cast<int>(number_of(part(payload, 1), 1));
    shift(id, q(direction), std::max(steps, 1));
  } else if (kind == QLatin1String("roll_to")) {
    const double strike = number_of(payload, 0.0);
    // The strike must be positive, because 0 is the default of shift's last argument. A strike
    // that could not be read comes out as 0, and passing it on would be the same call as an
    // ordinary shift of one step up.
    if (strike > 0) shift(id, QStringLiteral("up"), 1, strike);
  } else if (kind == QLatin1String("edit_levels")) {
    if (levels_in_flight_.count(id)) return;  // one level change per leg
    const QPointer<WendrelPage> self(this);
    const auto values =
        prompts_.levels ? prompts_.levels(display_symbol(*leg), leg->sl_price, leg->target_price) : std::nullopt;
    if (!self || !values || shut_down_) return;
    // A field that could not be read refuses the whole answer. Taking the other field alone would
    // send the unreadable one as empty, and so cancel a level the trader meant to change.
    if (!values->refusal.isEmpty()) {
      _toast(QStringLiteral("error"), QStringLiteral("Level refused"), values->refusal);
      return;
    }
    // Zero and negative entries become "no level". With a stop of 0 and a target of 120, the stop
    // is removed and the target is set to 120.
    auto positive = [](std::optional<double> v) -> std::optional<double> { return v && *v > 0 ? v : std::nullopt; };
    const auto stop = positive(values->stop);
    const auto target = positive(values->target);
    // Checked against the leg's price at this moment, after the dialog has closed, because the
    // market may have moved while it was open. A refusal ends here, before the engine is asked for
    // anything.
    const QString refusal = page_panels::wrong_side_of(leg->direction, svc->rows().price_of(*leg), stop, target);
    if (!refusal.isEmpty()) {
      _toast(QStringLiteral("error"), QStringLiteral("Level refused"), refusal);
      return;
    }
    set_levels(*leg, stop, target);
  } else if (kind == QLatin1String("clear_levels")) {
    if (levels_in_flight_.count(id)) return;
    // The same set that set_levels uses, so setting and clearing cannot overlap on one leg. Both
    // callbacks erase the id; without that the leg would accept no further change of its levels.
    levels_in_flight_.insert(id);
    _call([s, id] { return s->engine().set_sl_target(id, std::nullopt, std::nullopt); },
          [this, id](engine::Trade) {
            levels_in_flight_.erase(id);
            _toast(QStringLiteral("info"), QStringLiteral("Levels cancelled"),
                   QStringLiteral("SL and target cancelled."));
            refresh_books();
          },
          [this, id](const QString& text) {
            levels_in_flight_.erase(id);
            failed(text);
          });
  }
}

void WendrelPage::set_levels(const engine::Trade& leg, std::optional<double> stop, std::optional<double> target) {
  // At the broker this parks, amends or cancels the leg's protective orders: a worker, and the
  // toast only once the engine has answered.
  levels_in_flight_.insert(leg.id);
  _call([s = svc_owner, id = leg.id, stop, target] { return s->engine().set_sl_target(id, stop, target); },
        [this, id = leg.id](engine::Trade saved) {
          levels_in_flight_.erase(id);
          // The toast shows the levels of the trade the engine returned, not the ones that were
          // typed, so the trader reads what is now recorded.
          _toast(QStringLiteral("success"), QStringLiteral("Levels set"),
                 QStringLiteral("SL ") + fmt(saved.sl_price) + QStringLiteral(" and target ") +
                     fmt(saved.target_price) + QStringLiteral(" set for ") + display_symbol(saved) +
                     QStringLiteral("."));
          refresh_books();
        },
        [this, id = leg.id](const QString& text) {
          levels_in_flight_.erase(id);
          failed(text);
        });
}

void WendrelPage::shift(const std::string& trade_id, const QString& direction, int steps, double target_strike) {
  if (shifting_.count(trade_id) || shut_down_) return;  // one shift per leg
  // The id goes in before the refresh, so anything that asks shifting() during that refresh
  // already finds the leg busy. It must come out again on every ending, and there are three: the
  // result, the error in `call`, and the line shown when no exit was sent.
  shifting_.insert(trade_id);
  refresh_books();
  std::vector<engine::Trade> legs;  // the names the engine's sentence may hold
  // The leg is copied before the roll begins, while it can still be looked up as the trader knows
  // it. The result adds the returned trade, and named_legs can then replace the symbols of both in
  // the engine's message.
  if (auto leg = svc->trade(trade_id)) legs.push_back(*leg);
  // The leg stays busy through the question a held shift asks and the confirmed shift after it.
  const auto call = [this, trade_id](auto fn, auto done) {
    _call(std::move(fn), std::move(done), [this, trade_id](const QString& text) {
      shifting_.erase(trade_id);
      _toast(QStringLiteral("error"), QStringLiteral("Shift refused"), text);
    });
  };
  on_word<engine::RollResult>(
      this,
      [s = svc_owner, trade_id, dir = direction.toStdString(), steps, target_strike](const engine::RollResult* held) {
        // The first call passes no held result and so goes out unconfirmed. If the engine holds
        // the shift and the trader says Yes, this function runs again with the held result, and
        // the non-null pointer becomes the confirmation.
        return s->engine().roll(trade_id, dir, steps, target_strike, std::nullopt, 0.0, std::nullopt, std::nullopt,
                                0.0, held != nullptr);
      },
      call,
      [this, trade_id, legs](const engine::RollResult& r) mutable {
        shifting_.erase(trade_id);
        if (r.trade) legs.push_back(*r.trade);
        const QString message = named_legs(q(r.message), legs);
        if (r.ok) {
          _toast(QStringLiteral("success"), QStringLiteral("Rolled"), message);
        } else if (r.stage == "reentry_rejected") {
          _toast(QStringLiteral("error"), QStringLiteral("Shift failed"), message);
        } else {
          _toast(QStringLiteral("warning"), QStringLiteral("Shift not completed"), message);
        }
        refresh_books();
        // Forced, because a shift can change which strike is held, and the chain marks held
        // strikes.
        repaint_chain(true);
      },
      [this, trade_id](const QString& line) {
        shifting_.erase(trade_id);
        _toast(QStringLiteral("warning"), QStringLiteral("No exit sent"), line);
        refresh_books();
      });
}

void WendrelPage::bulk_action(const QString& kind, const QVariant& payload) {
  // The book is read once at the request. If the trader switches books while the worker runs, a
  // bulk shift or side exit still acts on the book it was pressed for.
  const std::string book = svc->mode();
  auto s = svc_owner;
  if (kind == QLatin1String("roll")) {
    const std::string side = text_of(part(payload, 0), "ALL");
    const std::string direction = text_of(part(payload, 1), "up");
    const int steps = std::max(static_cast<int>(number_of(part(payload, 2), 1)), 1);
    _call([s, book, side, direction, steps] { return s->engine().bulk_roll(book, side, direction, steps); },
          [this, side](engine::Json result) {
            // The answer is loose JSON, so each field is checked for presence and type before it
            // is read. A missing count becomes 0, which the text below words as no open positions
            // to shift.
            const int n = result.is_object() && result.contains("requested") && result["requested"].is_number()
                              ? result["requested"].get<int>()
                              : 0;
            std::vector<LegRefusal> refused;
            if (result.is_object() && result.contains("results") && result["results"].is_array()) {
              for (const auto& r : result["results"]) {
                // Only an entry with a true `ok` is passed over. One where `ok` is missing or is
                // not a boolean counts as refused, so an unclear answer is shown to the trader and
                // not taken for success. Entries that are not objects are skipped, as they hold
                // nothing to show.
                if (!r.is_object() || (r.contains("ok") && r["ok"].is_boolean() && r["ok"].get<bool>())) continue;
                refused.push_back({r.value("tradeId", std::string()), r.value("message", std::string())});
              }
            }
            if (!refused.empty()) {
              _toast(QStringLiteral("warning"), QStringLiteral("Shift not completed"),
                     refusal_text(refused, QStringLiteral(" not shifted")));
              refresh_books();
              repaint_chain(true);
              return;
            }
            const QString title = side == "ALL" ? QStringLiteral("Shift") : q(side) + QStringLiteral(" shift");
            const QString body = n > 0 ? QStringLiteral("Shift requested for %1 leg(s).").arg(n)
                                       : QStringLiteral("No open ") + (side == "ALL" ? QString() : q(side) + " ") +
                                             QStringLiteral("positions to shift.");
            _toast(QStringLiteral("info"), title, body);
            refresh_books();
          });
    return;
  }
  if (kind == QLatin1String("exit_side")) {
    const std::string side = text_of(payload, "ALL");
    // "ALL" is the payload's word for no filter, and the call expects an empty option for that.
    // Any other text is passed on as the side.
    std::optional<std::string> only;
    if (side != "ALL") only = side;
    // As Exit All: the held legs are asked about in one question once the rest went.
    exit_all_on_word(
        this, s, book, only, std::nullopt, [this](auto fn, auto done) { _call(std::move(fn), std::move(done)); },
        [this, side](const SquareOff& answer) {
          // In the first round the held legs have not gone out yet: with 5 requested and 2 held
          // the text says 3. In the confirmed round the count comes from what was sent. "No open
          // positions" depends on the number requested, so a press whose legs were all held is not
          // worded as an empty book.
          const int n = answer.confirmed ? tally(answer).sent
                                         : answer.result.requested - static_cast<int>(answer.held.size());
          const QString body =
              answer.result.requested > 0
                  ? QStringLiteral("Exit requested for %1 open ").arg(n) + q(side) + QStringLiteral(" leg(s).")
                  : QStringLiteral("No open ") + q(side) + QStringLiteral(" positions to exit.");
          show_square_off(answer, q(side) + QStringLiteral(" exit"), body);
        },
        [this](const QString& line) {
          _toast(QStringLiteral("warning"), QStringLiteral("No exit sent"), line);
          refresh_books();
        });
    return;
  }
  // The quantity kinds: every open leg of the book that is not still opening, one worker each.
  std::int64_t lots = std::max<std::int64_t>(static_cast<std::int64_t>(number_of(payload, 1.0)), 1);
  if (kind == QLatin1String("exit_lots_prompt") || kind == QLatin1String("add_lots_prompt")) {
    const QPointer<WendrelPage> self(this);
    const double typed =
        ask_lots(kind == QLatin1String("exit_lots_prompt") ? QStringLiteral("Exit lots from every open leg")
                                                           : QStringLiteral("Add lots to every open leg"));
    // As for a single row, Cancel reads 0 and ends the request here, before any leg has been
    // collected.
    if (!self || typed < 1 || shut_down_) return;
    lots = static_cast<std::int64_t>(typed);
  }
  const bool known = kind == QLatin1String("half_exit") || kind == QLatin1String("exit_lots") ||
                     kind == QLatin1String("exit_lots_prompt") || kind == QLatin1String("add_lots") ||
                     kind == QLatin1String("add_lots_prompt") || kind == QLatin1String("add_half");
  // Reached before the rows are read, so an unknown kind starts nothing. A new quantity kind has
  // to be added to this list, and to `adding` below if it adds; otherwise it would be carried out
  // as an exit.
  if (!known) return;
  std::vector<std::string> ids;
  std::map<std::string, std::int64_t> halves;
  for (const auto& row : svc->rows().adjustment_rows()) {
    // A pending row's entry has not finished opening, so there is no settled quantity to reduce or
    // add to.
    if (row.pending || !row.trade || !row.trade->is_open()) continue;
    ids.push_back(row.trade->id);
    // Halves are worked out per leg, since legs differ in size and lot. They are fixed now on the
    // GUI thread and travel with the worker's copy.
    halves[row.trade->id] = half_lots(*row.trade);
  }
  const bool adding = kind == QLatin1String("add_lots") || kind == QLatin1String("add_lots_prompt") ||
                      kind == QLatin1String("add_half");
  if (!adding) {
    // Exits go through exit_legs because the engine may hold some of them for the trader's word,
    // and that function gathers them into one question. Additions have no such step and use the
    // simpler per_leg. Both return at once on an empty list.
    std::vector<ExitRequest> requests;
    for (const auto& id : ids)
      requests.push_back(kind == QLatin1String("half_exit") ? ExitRequest{id, ExitRequest::Size::half}
                                                            : ExitRequest{id, ExitRequest::Size::lots, lots});
    exit_legs(requests, QStringLiteral("success"), QStringLiteral("Done"),
              QStringLiteral("Exit requested for %1 leg(s).").arg(ids.size()));
    return;
  }
  const bool half = kind == QLatin1String("add_half");
  const auto act = [s, lots, half, halves](const std::string& id) {
    // `at` cannot miss: ids and halves were filled by the same loop, one entry each per leg. An
    // exception from the engine reaches per_leg's error callback and becomes that leg's refusal.
    const auto r = s->engine().add_quantity(id, half ? halves.at(id) : lots);
    return LegOutcome{r.added, r.message};
  };
  per_leg(ids, act, [this, total = ids.size()](const std::vector<LegRefusal>& refused) {
    if (refused.empty()) {
      _toast(QStringLiteral("success"), QStringLiteral("Done"), QStringLiteral("Quantity added to %1 leg(s).").arg(total));
    } else {
      _toast(QStringLiteral("error"), QStringLiteral("Not added"), refusal_text(refused, QStringLiteral(" not added")));
    }
  });
}

// ---- engine events -----------------------------------------------------------------------------

void WendrelPage::rejection_toast(const std::string& trade_id) {
  // Looked up when the event is handled. A leg the service no longer knows gets no toast, and one
  // without a stored reason is shown simply as "rejected".
  const auto leg = svc->trade(trade_id);
  if (!leg) return;
  _toast(QStringLiteral("error"), QStringLiteral("Rejected"),
         _who(leg->account_key) + QStringLiteral(" — ") + display_symbol(*leg) + QStringLiteral(": ") +
             (leg->last_status_error.empty() ? QStringLiteral("rejected") : q(leg->last_status_error)));
}

// ---- keys --------------------------------------------------------------------------------------

bool WendrelPage::dialog_open() const {
  // The kit's message boxes are looked for among the window's children and asked whether they are
  // open, as a closed one may still exist there. The modal widget covers the dialogs Qt tracks
  // itself. Both tests are needed before an order key may act.
  for (auto* box : window()->findChildren<kit::MessageBoxBase*>())
    if (box->is_open()) return true;
  return QApplication::activeModalWidget() != nullptr;
}

QList<QAction*> WendrelPage::install_shortcuts() {
  // The order keys wait while one of the window's dialogs is open (they never act behind it), and
  // while a widget that takes keys has the focus: a letter typed there is the widget's.
  const auto order_key = [this](std::function<void()> act) {
    // The conditions are tested at each key press, not when the shortcuts are installed, so they
    // reflect the dialog and the focus of that moment.
    return [this, act = std::move(act)] {
      if (!dialog_open() && !shut_down_ && !takes_typing(QApplication::focusWidget())) act();
    };
  };
  // The last two handlers are not wrapped on purpose: close must work while a dialog is open,
  // because key_close then dismisses that dialog, and the shortcuts list places no order.
  const Handlers handlers{
      {QStringLiteral("exit"), order_key([this] { key_exit(); })},
      {QStringLiteral("exit_all"), order_key([this] { exit_all(); })},
      {QStringLiteral("flip_option"), order_key([this] { key_flip(QStringLiteral("option")); })},
      {QStringLiteral("flip_side"), order_key([this] { key_flip(QStringLiteral("side")); })},
      {QStringLiteral("shift_up"), order_key([this] { key_shift(QStringLiteral("up")); })},
      {QStringLiteral("shift_down"), order_key([this] { key_shift(QStringLiteral("down")); })},
      {QStringLiteral("show_shortcuts"), [this] { show_shortcuts(); }},
      {QStringLiteral("close"), [this] { key_close(); }},
  };
  return install(this, handlers, WENDREL_SHORTCUTS);
}

std::optional<std::string> WendrelPage::target_leg() {
  // The exit, flip and shift keys all choose their leg here, so they act on the same one: the most
  // recently opened that is still open. The toast for an empty book is shown here, and callers
  // simply return on an empty result.
  const auto leg = svc->most_recent_open();
  if (!leg) {
    _toast(QStringLiteral("info"), QStringLiteral("Nothing open"),
           QStringLiteral("There is no open position for that key to act on."));
    return std::nullopt;
  }
  return leg->id;
}

void WendrelPage::key_exit() {
  const auto id = target_leg();
  if (!id) return;
  // The leg is read a second time for its open quantity. Should it be gone by then, the request
  // keeps only its id, and the engine's answer decides what the trader is told.
  ExitRequest request{*id};
  if (const auto leg = svc->trade(*id)) request = {*id, ExitRequest::Size::quantity, leg->open_quantity, "MANUAL_EXIT"};
  exit_on_word(
      this, svc_owner, request, [this](auto fn, auto done) { _call(std::move(fn), std::move(done)); },
      [this, id = *id](const engine::ExitResult& r) {
        if (r.already_terminal && !r.in_flight) {
          _toast(QStringLiteral("warning"), QStringLiteral("No exit sent"), not_sent_line(r));
        } else if (r.ok) {
          _toast(QStringLiteral("info"), QStringLiteral("Exit"), QStringLiteral("Exit requested."));
        } else {
          _toast(QStringLiteral("error"), QStringLiteral("Not exited"),
                 refusal_text({{id, r.message}}, QStringLiteral(" still open")));
        }
        refresh_books();
      },
      [this](const QString& line) { _toast(QStringLiteral("warning"), QStringLiteral("No exit sent"), line); });
}

void WendrelPage::key_flip(const QString& what) {
  const auto id = target_leg();
  if (!id) return;
  // A flip replaces the leg, like a shift: one change of a leg at a time, never two racing on it.
  if (shifting_.count(*id) || shut_down_) return;
  // The same set that shift uses, so a flip and a shift of one leg exclude each other. As there,
  // the id must be erased on each way out, including a declined question.
  shifting_.insert(*id);
  std::vector<engine::Trade> legs;
  if (auto leg = svc->trade(*id)) legs.push_back(*leg);
  // As a shift: held for the trader's word it asks, and the leg stays busy until it is answered.
  const auto call = [this, id = *id](auto fn, auto done) {
    _call(std::move(fn), std::move(done), [this, id](const QString& text) {
      shifting_.erase(id);
      failed(text);
    });
  };
  on_word<engine::RollResult>(
      this,
      [s = svc_owner, id = *id, w = what.toStdString()](const engine::RollResult* held) {
        // As in shift, a non-null held result means the trader has said Yes, and the flip is sent
        // again as confirmed.
        return s->flip_leg(w, id, held != nullptr);
      },
      call,
      [this, id = *id, legs](const engine::RollResult& r) mutable {
        shifting_.erase(id);
        for (auto& t : svc->ledger().open_trades(svc->app_type())) legs.push_back(std::move(t));  // the new leg
        _toast(QStringLiteral("success"), QStringLiteral("Flipped"), named_legs(q(r.message), legs));
        refresh_books();
      },
      [this, id = *id](const QString& line) {
        shifting_.erase(id);
        _toast(QStringLiteral("warning"), QStringLiteral("No exit sent"), line);
        refresh_books();
      });
}

void WendrelPage::key_shift(const QString& direction) {
  const auto id = target_leg();
  if (!id) return;
  shift(*id, direction, 1);
}

QDialog* WendrelPage::show_shortcuts() {
  // The dialog is made on first use and shown again afterwards. The guarded pointer turns null if
  // the dialog is destroyed, and the next call then makes a new one. Qt hides a widget when its
  // window flags change, so show() has to come after setWindowFlag.
  if (!shortcuts_dialog) {
    shortcuts_dialog = new ShortcutsDialog(WENDREL_SHORTCUTS, QStringLiteral("Wendrel shortcuts"), this);
    shortcuts_dialog->setWindowFlag(Qt::Dialog);
  }
  shortcuts_dialog->show();
  shortcuts_dialog->raise();
  return shortcuts_dialog;
}

void WendrelPage::key_close() {
  // With a dialog of the terminal open, Esc closes that dialog only.
  QWidget* top = window();
  // Each press closes one thing and returns: first an open message box, then a modal dialog, then
  // the shortcuts window, and only with none of these the terminal itself. reject() gives the
  // box's question a negative answer, so Esc never confirms anything.
  for (auto* box : top->findChildren<kit::MessageBoxBase*>()) {
    if (box->is_open()) {
      box->reject();
      return;
    }
  }
  if (QWidget* modal = QApplication::activeModalWidget()) {
    modal->close();
    return;
  }
  if (shortcuts_dialog && shortcuts_dialog->isVisible()) {
    shortcuts_dialog->close();
    return;
  }
  // Embedded in a window, the page closes that window, whose own close handling then runs.
  // Standing alone, it is its own window and closes itself.
  if (top != this) {
    top->close();
  } else {
    close();
  }
}

// ---- shutdown ----------------------------------------------------------------------------------

bool WendrelPage::has_open_legs() const {
  try {
    return !svc->ledger().open_trades(svc->app_type()).empty();
  } catch (const std::exception& e) {
    VL_WARN("ui", "wendrel: reading the open legs failed: {}", e.what());
    return true;  // ask rather than close unasked
  }
}

QStringList WendrelPage::open_books() const {
  bool live = false, paper = false;
  try {
    // Any mode other than "live" is counted as Forward Testing. On a failed read the result may be
    // empty although legs are open, so this list serves for naming the books; has_open_legs is the
    // one that decides whether to ask.
    for (const auto& t : svc->ledger().open_trades(svc->app_type())) (t.mode == "live" ? live : paper) = true;
  } catch (const std::exception& e) {
    VL_WARN("ui", "wendrel: reading the open legs' books failed: {}", e.what());
  }
  QStringList books;
  if (live) books << QStringLiteral("Live");
  if (paper) books << QStringLiteral("Forward Testing");
  return books;
}

bool WendrelPage::placement_in_flight() const { return placing_ || page_panels::builder_placing(*this); }

QStringList WendrelPage::resting_entries() const {
  try {
    // The namespace is needed: inside the class the bare name finds this member, not the free
    // function. A failed read is logged and gives an empty list, as if no entry were waiting.
    return ui::resting_entries(*svc);
  } catch (const std::exception& e) {
    VL_WARN("ui", "wendrel: reading the resting entries failed: {}", e.what());
    return {};
  }
}

void WendrelPage::shutdown(int wait_ms) {
  if (shut_down_) return;
  // Set before any waiting, so a question answered late, or a pending terminal change, finds the
  // page shut down and starts nothing new. It also makes a second call return at once.
  shut_down_ = true;
  for (QTimer* t : {chain_timer, books_timer, margin_timer})
    if (t) t->stop();
  // One budget for the whole close, however many workers are out: the GUI thread waits at most
  // wait_ms in all. A worker still running then finishes on its own (it holds the service).
  const QDeadlineTimer deadline(std::max(wait_ms, 0));
  // The views wait first and the workers share what is left: of 3000 ms, views that take 1200
  // leave 1800 for all the workers together. The budget was raised to at least 0 because
  // QDeadlineTimer takes a negative number to mean no limit, which would let one stuck worker hang
  // the close.
  page_panels::shutdown_views(*this, static_cast<int>(deadline.remainingTime()));
  for (const auto& handle : workers_) {
    if (!shell::alive(handle)) continue;
    shell::wait(handle, deadline);
  }
  // This only lets go of the page's handles; it does not stop a worker. One that is still running
  // owns the service through its captured shared pointer.
  workers_.clear();
}

void WendrelPage::closeEvent(QCloseEvent* event) {
  // The workers are waited for before Qt handles the close, while the page and its views still
  // exist. A page already shut down returns from this at once.
  shutdown();
  QWidget::closeEvent(event);
}

}  // namespace velmora::ui::wendrel
