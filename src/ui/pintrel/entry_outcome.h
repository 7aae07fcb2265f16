#pragma once

// What one entry press did on each ticked account, in the words every scalper screen shows: the
// accounts that took it, those whose broker has not answered yet (the engine is looking the order
// up), and each account that refused it with the broker's own sentence.

#include "engine/model.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QTimer;
class QWidget;

namespace velmora::ui::kit {
class InfoBar;
}

namespace velmora::runtime {
class PintrelService;
}

namespace velmora::ui::pintrel {

struct EntryOutcome {
  QStringList placed;                 // account labels the broker confirmed
  QStringList unconfirmed;            // account labels sent with no answer yet
  QStringList refused;                // "label: sentence" per account that refused
  std::set<std::string> pending_ids;  // legs whose outcome is being looked up

  bool any_sent() const { return !placed.isEmpty() || !unconfirmed.isEmpty(); }
  // "BUY CE 25000 placed on Dhan 1." then what was not confirmed and what was refused, or the
  // refusals alone when nothing went out.
  QString sentence(const QString& what) const;
};

// Reads the results on a worker (the unknown outcomes need a ledger read).
struct EntryReport {
  std::vector<engine::PlaceResult> results;
  std::set<std::string> unknown;  // trade ids of results whose outcome is unknown
};
EntryReport report_of(runtime::PintrelService& svc, std::vector<engine::PlaceResult> results);

EntryOutcome outcome_of(runtime::PintrelService& svc, const EntryReport& report);

// The later verdict of a leg whose entry was of unknown outcome, once the engine has one; empty
// while it is still being looked up.
// Whether the broker took the entry of this leg (its order opened, or is opening, a position).
bool taken_by_broker(const engine::Trade& leg);
QString later_verdict(runtime::PintrelService& svc, const std::string& trade_id);

// Shows a screen's latest outcome as a toast over `host`'s window, closing the one this screen
// showed before: stacked toasts would cover the rows and buttons under them, and a press landing on
// a toast never reaches its button.
void show_outcome(QPointer<kit::InfoBar>& last, QWidget* host, const QString& text, bool ok, int duration_ms);

// Follows the legs of unknown outcome a screen reported, and says the engine's verdict on each once
// it has one (the service's changes arrive queued on the GUI thread).
class VerdictWatch : public QObject {
  Q_OBJECT
 public:
  static constexpr int POLL_MS = 1000;
  VerdictWatch(std::shared_ptr<runtime::PintrelService> svc, QObject* parent);
  void follow(const std::set<std::string>& trade_ids);
  bool following(const std::string& trade_id) const { return pending_.count(trade_id) > 0; }

 Q_SIGNALS:
  // `ok`: the broker has the order; otherwise the engine's refusal.
  void verdict(const QString& text, bool ok);

 private:
  void check(const std::string& trade_id);
  std::shared_ptr<runtime::PintrelService> svc_;
  std::set<std::string> pending_;
  QTimer* poll_ = nullptr;
};

}  // namespace velmora::ui::pintrel
