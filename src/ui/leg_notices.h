#pragma once

// A tool window's notices about legs: the news its service tells once, and each leg's standing
// alarms, read from the marks the engine keeps (the service's `standing_alarms`) when the window
// starts and again after every event of the leg. An event only prompts the read: an alarm goes once
// its mark is cleared, whoever cleared it, and comes back at every start while the mark stands.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <set>
#include <utility>

class QTimer;

namespace velmora::runtime {
class DiscretionaryAppService;
}

namespace velmora::ui {

namespace kit {
class InfoBar;
}

class LegNotices : public QObject {
  Q_OBJECT
 public:
  // Puts one notice over the window (level "error", "warning", "info" or "success"); its bar, or
  // none once the window is closing.
  using Show = std::function<kit::InfoBar*(const QString& level, const QString& title, const QString& text)>;

  // Follows `svc`'s notices and events until destroyed (a child of `parent`).
  LegNotices(runtime::DiscretionaryAppService& svc, Show show, QObject* parent);

  // Draws the standing alarms of every leg the service watches (the window's start).
  void start();
  // News from the service; a leg's earlier notice of the same title is its older news and goes.
  void news(const QString& level, const QString& title, const QString& message, const QString& leg = {});

 private:
  struct Shown {
    QPointer<kit::InfoBar> bar;  // none once the trader closed it or it timed out
    QString message;
    bool alarm = false;
  };
  void on_changed(const QString& action, const QString& trade_id);
  void read_due();
  void read(const QString& leg);
  void put(const QString& level, const QString& title, const QString& message, const QString& leg, bool alarm);

  runtime::DiscretionaryAppService& svc_;
  Show show_;
  std::map<std::pair<QString, QString>, Shown> shown_;  // by (leg, title)
  std::set<QString> due_;                               // legs whose alarms are read at the next turn of the event loop
  std::set<QString> foreign_;                           // another tool's legs shown here: read again every round
  QTimer* soon_;
};

}  // namespace velmora::ui
