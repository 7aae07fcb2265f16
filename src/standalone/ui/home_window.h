#pragma once

// The standalone scalper's main window: a tab strip over the Home ticket, the Option Chain page,
// the TradeBook tab and the Settings, Profile and Help pages; its close saves and ends the process.

#include "standalone/engine/deployment.h"
#include "standalone/engine/sign_in.h"
#include "standalone/ui/ticket.h"
#include "standalone/ui/window.h"
#include "ui/kit/message_box.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QStackedWidget;
class QTimer;

namespace velmora::platform {
class OsHandoff;
}
namespace velmora::ui::kit {
class SegmentedWidget;

}  // namespace velmora::ui::kit

namespace velmora::standalone::ui {

class AlarmLine;
class OptionChainWindow;
class SettingWindow;

struct HomeServices {
  TicketServices ticket;
  Deployment deployment;
  Reply creds;  // the sign-in reply, for the Profile page
  std::shared_ptr<platform::OsHandoff> handoff;
  // Opens a fresh TradeBook window; empty until that window exists.
  std::function<void()> open_tradebook;
};

// What is still under way when the window is asked to close.
struct RunningWork {
  int entries = 0;  // the ticket's and the chain's entries being placed
  int flips = 0;    // flips' re-entries
  bool exit_all = false;
  int orders = 0;  // order calls at the broker whose outcome is not yet in the book
  int exits = 0;   // open trades whose exit was asked for and is not done (it would go out at the next start)
  // Live entries whose outcome is still to be learnt, by name: waited for until each is armed or
  // known not filled, so that none is left at the broker without its stop.
  std::vector<std::string> awaited{};
  // Named at once and not waited for: entries whose outcome nothing can learn or whose units a
  // read showed filled, each as its alarm words it ("the entry of NIFTY 23450 CE: ..."; only the
  // broker or the trader settles them once the program is closed), and finished trades whose other
  // order's cancel is not confirmed (tried again while the program runs, so a close leaves that
  // order as it stands).
  std::vector<std::string> unknown{};
  std::vector<std::string> cancels{};
  // Named at once, neither waited for nor cancelled: limit and stop entries resting at the broker,
  // which may fill while the program is closed and then have no stop until the next start.
  std::vector<std::string> resting{};
  // Live entries still being placed by their worker (counted among `entries` or `flips`), by name:
  // one the close leaves behind is named with what it means.
  std::vector<std::string> placing{};
  bool any() const { return entries > 0 || flips > 0 || exit_all || orders > 0 || exits > 0 || !awaited.empty(); }
};
// "2 entries (placing NIFTY 23500 PE), 1 flip, Exit All, 1 order call, 1 exit and 1 entry being
// confirmed (NIFTY 23450 CE)";
// empty when nothing runs.
QString running_text(const RunningWork& w);
// What a close leaves unsettled at the broker, each with what it means; empty when nothing.
QString unsettled_text(const RunningWork& w);

class HomeWindow : public Window {
  Q_OBJECT
 public:
  HomeWindow(Scalper& s, HomeServices services, QWidget* parent = nullptr);
  ~HomeWindow() override;

  MainWindow* ticket() const { return homeInterface_; }
  SettingWindow* settings() const { return setting_ui_; }
  OptionChainWindow* option_chain() const { return option_chain_ui_; }
  velmora::ui::kit::SegmentedWidget* tabs() const { return pivot_; }
  QStackedWidget* pages() const { return stack_; }
  // The close question while it is asked, else none.
  velmora::ui::kit::MessageBoxBase* close_question() const { return question_; }

  // Shows the page of `route` and runs its tab step.
  void switch_to(const QString& route);

  // How the close learns what still runs, and stops new presses once confirmed.
  void set_running_work(std::function<RunningWork()> running, std::function<void()> refuse_new);
  // The standing alarm's line above the pages: in view whichever page is shown.
  AlarmLine* alarm_line() const { return alarm_line_; }
  // The line under the pages that says what a confirmed close waits for.
  QLabel* closing_line() const { return closing_line_; }
  // The longest a confirmed close waits for the work under way.
  static constexpr int CLOSE_WAIT_MS = 30000;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void tab_step(const QString& route);
  void tie_option_chain();
  void remember();
  void close_confirmed();
  void finish_close();
  void save_book();
  RunningWork running() const;

  Scalper& s_;
  HomeServices svc_;
  velmora::ui::kit::SegmentedWidget* pivot_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  MainWindow* homeInterface_ = nullptr;
  OptionChainWindow* option_chain_ui_ = nullptr;
  bool chain_qty_to_ticket_ = false;  // from the first show of the chain page on
  bool syncing_switches_ = false;
  SettingWindow* setting_ui_ = nullptr;
  QString previous_;
  std::string remembered_mode_, remembered_segment_;
  QString remembered_symbol_;
  QPointer<velmora::ui::kit::MessageBoxBase> question_;
  std::function<RunningWork()> running_;
  std::function<void()> refuse_new_;
  AlarmLine* alarm_line_ = nullptr;
  QLabel* closing_line_ = nullptr;
  QTimer* close_wait_ = nullptr;
  bool closing_ = false;
};

}  // namespace velmora::standalone::ui
