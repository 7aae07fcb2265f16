/*
 * Turns the per-account results of one entry press into words for the user, then keeps asking
 * about entries whose fate at the broker is still unknown. report_of() marks the unknown legs,
 * outcome_of() sorts the results into placed, unconfirmed and refused, and sentence() joins the
 * three into one line. The ids left in pending_ids have the form VerdictWatch::follow() takes; the
 * watch rereads them on service changes and on a timer, and emits a verdict once later_verdict()
 * returns text.
 */
#include "ui/pintrel/entry_outcome.h"

#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "runtime/pintrel_service.h"
#include "ui/kit/notices.h"
#include "ui/screen.h"

#include <QTimer>

namespace velmora::ui::pintrel {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

void show_outcome(QPointer<kit::InfoBar>& last, QWidget* host, const QString& text, bool ok, int duration_ms) {
  // Gone at once, so the new toast takes the top place rather than the one below it.
  delete last.data();
  // The QPointer turns null when its toast is destroyed, so the delete above does nothing if the
  // old toast has already gone.
  last =
      kit::InfoBar::show_on(host, ok ? kit::InfoLevel::success : kit::InfoLevel::warning, QString(), text, duration_ms);
}

EntryReport report_of(runtime::PintrelService& svc, std::vector<engine::PlaceResult> results) {
  EntryReport out;
  // The ids are collected before the results are moved into the report, because the move leaves
  // this vector without its content.
  for (const auto& r : results)
    if (r.ok && r.trade && svc.outcome_unknown(r.trade->id)) out.unknown.insert(r.trade->id);
  out.results = std::move(results);
  return out;
}

EntryOutcome outcome_of(runtime::PintrelService& svc, const EntryReport& report) {
  EntryOutcome out;
  for (const auto& r : report.results) {
    const QString label = account_label(svc, r.account_key);
    if (!r.ok) {
      // A refusal with no message still names its account, so the user can tell which one failed.
      out.refused << label + QStringLiteral(": ") +
                         (r.message.empty() ? QStringLiteral("Order failed.") : q(r.message));
    } else if (r.trade && report.unknown.count(r.trade->id)) {
      // An ok result is not yet a confirmation: a leg in the unknown set is listed apart from the
      // placed ones, and its id is kept for following.
      out.unconfirmed << label;
      out.pending_ids.insert(r.trade->id);
    } else {
      out.placed << label;
    }
  }
  return out;
}

QString EntryOutcome::sentence(const QString& what) const {
  QStringList parts;
  if (!placed.isEmpty()) parts << what + QStringLiteral(" placed on ") + placed.join(QStringLiteral(", ")) + '.';
  if (!unconfirmed.isEmpty())
    parts << what + QStringLiteral(" sent on ") + unconfirmed.join(QStringLiteral(", ")) +
                 QStringLiteral(": the broker has not confirmed it; looking it up.");
  // Refusals already carry their label and are added as they are: A placed and B refused with "No
  // margin" gives "X placed on A. B: No margin", where X is the given text.
  for (const auto& r : refused) parts << r;
  if (parts.isEmpty()) return QStringLiteral("Order failed.");
  return parts.join(QLatin1Char(' '));
}

VerdictWatch::VerdictWatch(std::shared_ptr<runtime::PintrelService> svc, QObject* parent)
    : QObject(parent), svc_(std::move(svc)) {
  connect(
      svc_.get(), &runtime::PintrelService::changed, this,
      [this](const QString&, const QString& trade_id) {
        if (!trade_id.isEmpty()) check(trade_id.toStdString());
      },
      Qt::QueuedConnection);
  // Not every settling of an order raises a change of its leg: the pending legs are read again
  // now and then until each has its verdict.
  poll_ = new QTimer(this);
  poll_->setInterval(POLL_MS);
  connect(poll_, &QTimer::timeout, this, [this] {
    // Iterates over a copy, since check() erases from pending_ and would invalidate the loop's
    // iterator.
    const std::set<std::string> ids = pending_;
    for (const auto& id : ids) check(id);
    if (pending_.empty()) poll_->stop();
  });
}

void VerdictWatch::follow(const std::set<std::string>& trade_ids) {
  // Every id goes in before the first check, because check() ignores an id that is not pending.
  for (const auto& id : trade_ids) pending_.insert(id);
  // An answer found between the press and now is said at once (after the press's own line).
  for (const auto& id : trade_ids) check(id);
  if (!pending_.empty() && !poll_->isActive()) poll_->start();
}

void VerdictWatch::check(const std::string& trade_id) {
  if (!pending_.count(trade_id)) return;
  QString text;
  try {
    text = later_verdict(*svc_, trade_id);
  } catch (const std::exception&) {
    return;  // read again at the leg's next change
  }
  if (text.isEmpty()) return;
  // Erased before the signal, so a later change or timer tick cannot announce the same verdict
  // twice.
  pending_.erase(trade_id);
  const auto leg = svc_->ledger().get_trade(trade_id);
  Q_EMIT verdict(text, leg && taken_by_broker(*leg));
}

bool taken_by_broker(const engine::Trade& leg) {
  // Closing and closed count as well: the entry did open a position, even if the exit came before
  // this was read.
  return leg.status == "opening" || leg.status == "open" || leg.status == "closing" || leg.status == "closed";
}

QString later_verdict(runtime::PintrelService& svc, const std::string& trade_id) {
  if (svc.outcome_unknown(trade_id)) return {};
  const auto leg = svc.ledger().get_trade(trade_id);
  if (!leg) return {};
  const QString who = display_symbol(*leg) + QStringLiteral(" on ") + account_label(svc, leg->account_key);
  // Tested ahead of the general case below, which would also match a rejected leg but word it as
  // "did not open".
  if (leg->status == "rejected") {
    const QString why = leg->last_status_error.empty() ? QStringLiteral("not placed.") : q(leg->last_status_error);
    return QStringLiteral("Entry ") + who + QStringLiteral(" refused: ") + why;
  }
  // A found order the broker cancelled, or a leg in error, opened nothing.
  if (!taken_by_broker(*leg))
    return QStringLiteral("Entry ") + who + QStringLiteral(" did not open (") + q(leg->status) +
           (leg->last_status_error.empty() ? QStringLiteral(").") : QStringLiteral("): ") + q(leg->last_status_error));
  return QStringLiteral("Entry ") + who + QStringLiteral(" confirmed by the broker.");
}

}  // namespace velmora::ui::pintrel
