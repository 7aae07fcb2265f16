#pragma once

// A tool window's notices about legs: the news its service tells once, and each leg's standing
// alarms, read from the marks the engine keeps (the service's `standing_alarms`) when the window
// starts and again after every event of the leg. An event only prompts the read: an alarm goes once
// its mark is cleared, whoever cleared it, and comes back at every start while the mark stands.
// Another tool's legs send no event here: their position differences are followed by the same
// watch as Home's (read on a worker), so one raised or settled while the window is open shows.
// An account whose positions the engine cannot read (either tool's mark) is an alarm of its own, read
// from the mark at the start, at the engine's word that it was raised or cleared, and at every turn
// of the watch.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class QTimer;

namespace velmora::runtime {
class DiscretionaryAppService;
}
namespace velmora::engine {
struct Notice;
struct Trade;
struct UnreadablePositions;
}  // namespace velmora::engine
namespace velmora::shell {
class DifferencesWatch;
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
  LegNotices(std::shared_ptr<runtime::DiscretionaryAppService> svc, Show show, QObject* parent);

  // Draws the standing alarms of every leg the service watches (the window's start), and follows
  // every tool's position differences from then on.
  void start();
  // News from the service; a leg's earlier notice of the same title is its older news and goes.
  void news(const QString& level, const QString& title, const QString& message, const QString& leg = {});
  // How every tool's differences are followed (tests set its pace); none before the start.
  shell::DifferencesWatch* watch() const { return watch_; }

  static const QString UNREADABLE_TITLE;
  // The alarm's words of an account whose positions cannot be read, the account named by `account`.
  static QString unreadable_text(const engine::UnreadablePositions& mark, const QString& account);
  // An alarm's line in a band: what happened, to what (a leg's contract on its account, or an
  // account), and the advice where there is one, whole.
  static QString headline(const QString& title, const QString& about, const QString& advice = {});

 private:
  struct Shown {
    QPointer<kit::InfoBar> bar;  // none once the trader closed it or it timed out
    QString message;
    bool alarm = false;
  };
  void on_changed(const QString& action, const QString& trade_id);
  void read_due();
  void read(const QString& leg);
  // Every account's unreadable-positions mark, drawn as its alarm; those cleared go.
  void read_accounts();
  // Every tool's legs that differ now, from the watch.
  void differences(const std::vector<engine::Trade>& legs);
  // Draws the alarms standing on a leg now; those shown that stand no more go. `about` names what
  // they are about on their line (the leg's contract and account, or the account), `advice` what puts
  // a position that differs right.
  void draw(const QString& leg, const std::vector<engine::Notice>& standing, const QString& about,
            const QString& advice);
  // The same for a leg read from the ledger (none: the alarms go unnamed).
  void draw(const QString& leg, const std::vector<engine::Notice>& standing,
            const std::optional<engine::Trade>& trade);
  void draw_one(const QString& leg, const engine::Notice& n, const QString& about, const QString& advice);
  // The alarms shown for `leg` that stand no more go.
  void drop_settled(const QString& leg, const std::vector<engine::Notice>& standing);
  void put(const QString& level, const QString& title, const QString& message, const QString& leg, bool alarm,
           const QString& headline = {});

  std::shared_ptr<runtime::DiscretionaryAppService> owner_;
  runtime::DiscretionaryAppService& svc_;
  Show show_;
  std::map<std::pair<QString, QString>, Shown> shown_;  // by (leg, title)
  std::set<QString> due_;                               // legs whose alarms are read at the next turn of the event loop
  std::set<QString> differing_;                         // every tool's legs that differed at the last read
  std::set<QString> unreadable_;                        // accounts whose alarm stands, by their key in `shown_`
  bool accounts_due_ = false;                           // the marks are read at the next turn of the event loop
  QTimer* soon_;
  shell::DifferencesWatch* watch_ = nullptr;  // from the start on
};

}  // namespace velmora::ui
