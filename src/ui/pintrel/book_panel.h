#pragma once

// The scalper's TradeBook: today's legs of the book it trades, one row per leg (and one per
// completed exit order of a leg exited in parts), with the actions a scalper takes on them.
//
// Threads: the table lives on the GUI thread and reads the rows there (memory and the ledger).
// Every action that reaches the engine runs on a worker of the page holding the service; while it
// runs, its legs' row buttons are disabled (never rebuilt) and a second action on them is refused.
// `shutdown` waits for the workers (one budget) and drops every later answer.
//
// A refresh rebuilds the rows only when the list of row keys changes; otherwise it rewrites the
// cells whose text changed and leaves every widget where it is, so a button is never replaced
// between its press and its release.

#include "runtime/tool_rows.h"
#include "shell/workers.h"
#include "ui/held_exit.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <any>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace velmora::runtime {
class PintrelService;
}

namespace velmora::ui::kit {
class InfoBar;
}

namespace velmora::ui::pintrel {

class EditPanel;
class ManualExitDialog;
class PartialExitDialog;

// Plays one of the tool's sounds by event name ("entry", "exit", "modify"); empty plays nothing.
using PlaySound = std::function<void(const QString& event)>;

class BookPanel : public QWidget {
  Q_OBJECT
 public:
  static const QStringList COLUMNS;
  static const std::array<int, 21> WIDTHS;
  static constexpr int FIRST_ACTION = 15;
  static constexpr int TICK_COLUMN = 20;
  static constexpr int SHUTDOWN_WAIT_MS = 3000;
  static constexpr int TOAST_MS = 4000;
  // A leg's status while an exit of it waits for the broker's answer, whichever press or rule sent it.
  static const QString EXIT_WAITING;

  BookPanel(std::shared_ptr<runtime::PintrelService> service, PlaySound play = {}, QWidget* parent = nullptr);
  ~BookPanel() override;

  // Reads the rows and shows them.
  void refresh();
  // Shows rows already read (the refresh's second half).
  void show_rows(const std::vector<runtime::BookRow>& rows);
  // Trade ids of ticked boxes, in table order.
  std::vector<std::string> selected_ids() const;

  // ---- row actions ----
  void exit_row(const std::string& id);
  void half_exit_row(const std::string& id);
  void partial_exit(const std::optional<std::string>& id = std::nullopt);
  void t2c_row(const std::string& id);
  void edit_row(const std::string& id);
  void cancel_row(const std::string& id);
  // ---- header actions ----
  void trail_now();
  void flip(const QString& what);
  void half_exit();
  void manual_closed(const std::optional<std::string>& id = std::nullopt);
  void exit_selected();
  void exit_all();

  void say(const QString& message, bool ok);
  void shutdown(int wait_ms = SHUTDOWN_WAIT_MS);
  Q_INVOKABLE void _style();

  // Whether an action on the leg is out.
  bool busy(const std::string& id) const { return busy_.count(id) > 0; }
  // Actions of the page and of its dialogs whose answer has not been shown yet.
  int running() const;
  // Cells rewritten by the refreshes so far (what changed, not what was visited).
  long cells_written() const { return cells_written_; }
  QCheckBox* tick_box(const std::string& id) const;
  QPushButton* button_at(int row, int column) const;
  const std::vector<std::string>& keys() const { return keys_; }

  QTableWidget* table = nullptr;
  QCheckBox* check_all = nullptr;
  QLabel* total_label = nullptr;
  QLabel* total = nullptr;
  QPushButton* trail_btn = nullptr;
  QPushButton* flip_option_btn = nullptr;
  QPushButton* flip_side_btn = nullptr;
  QPushButton* half_btn = nullptr;
  QPushButton* partial_btn = nullptr;
  QPushButton* manual_closed_btn = nullptr;
  QPushButton* exit_selected_btn = nullptr;
  QPushButton* exit_all_btn = nullptr;

  QPointer<PartialExitDialog> last_partial;
  QPointer<ManualExitDialog> last_manual;
  QPointer<EditPanel> last_edit;

 Q_SIGNALS:
  void failed(const QString& text);
  void acted(const QString& text);

 private:
  // What one leg's call came to, for the header-action report.
  struct Outcome {
    std::string id;
    // held: the engine waits for the trader's word (an earlier order of the leg may still land).
    // unanswered: sent, and the broker's answer has not come (the engine looks the order up).
    // passed: its exit is not pressable (the rule its row's own Exit obeys), so nothing was sent.
    enum Kind { done, refused, skipped, held, unanswered, passed } kind = done;
    std::string text;
    ExitRequest request{};  // held: the exit to send once confirmed
    std::string flip{};     // held by a flip ("option" or "side"): that flip is run once confirmed
    HeldLeg leg{};          // held: what the question names
  };
  struct HeaderAction {
    const char* none;   // refusal with no leg
    const char* done;   // confirmation
    const char* sound;  // played when at least one leg was done
  };

  void rebuild(const std::vector<runtime::BookRow>& rows);
  // Removes the rows whose keys went and inserts the new ones, keeping the rest with their widgets;
  // false (nothing changed) when the staying rows changed order.
  bool patch(const std::vector<std::string>& keys);
  void write_row(int r, const runtime::BookRow& row);
  void set_shape(int r, const std::string& shape, const std::string& id);
  void add_tick_box(int r, const std::string& id, bool ticked);
  void remove_tick_box(int r);
  void tick_all(bool on);
  void forget(const std::vector<std::string>& ids);
  void sync_enabled();
  // Whether the row button at `index` (0 = Exit) of the leg takes a press now; sets a row's buttons so.
  bool button_free(const std::string& id, int index) const;
  void exits_enabled(int r, const std::string& id);
  // Legs for a header action over ticked legs (or the newest open one); none after a refusal.
  std::optional<std::vector<std::string>> ticked_or_newest(const char* none);
  std::optional<std::string> one_leg(const char* none);
  // The legs of a new action without those already busy; refuses when none is left.
  std::optional<std::vector<std::string>> claim(std::vector<std::string> ids);
  // `exits`: the action exits each leg first, so a leg whose exit is not pressable is passed and
  // named, at the press and again on the worker right before its call.
  void over_legs(QPushButton* header, const HeaderAction& action, std::vector<std::string> ids,
                 std::function<Outcome(const std::string&)> act, bool exits);
  // Why a press of the leg's exit would send nothing now (`runtime::no_exit_reason`), else empty.
  std::string exit_barred(const std::string& id);
  // Says that a single-leg press passed the leg, naming it; true when it did.
  bool refuse_barred(const std::string& id);
  // `name_each`: the refusal line names every leg not exited with its reason. Held legs are asked
  // about in one question (`asked`: the answer was already Yes, so they are refused instead).
  void report(const std::vector<Outcome>& outcomes, const QString& done_text, const char* sound,
              bool count_in_done_text = false, bool name_each = false, bool asked = false);
  // What one exit call came to; `named`: its reason without the leg's name (the line adds it).
  // What one flip came to (any other failure raised): done, or held for the trader's word.
  static Outcome flip_outcome(const std::string& id, const engine::RollResult& r);
  static Outcome exit_outcome(const std::string& id, const engine::ExitResult& r, const ExitRequest& request,
                              const char* not_sent_text, bool named);
  // One leg's exit answer as it comes: a sent exit is told and its tick forgotten; a refusal the
  // broker gave stands on the leg (its row and its alarm), any other stays on screen as a notice of
  // its own until it is closed.
  void show_leg_outcome(const Outcome& o);
  // Exit All's answer: what went and each leg left open, named.
  void show_square_off(const SquareOff& answer);
  // One question over the held legs; Yes sends their exits (or flips) confirmed, No says nothing
  // went out.
  void confirm_held(std::vector<Outcome> held, const QString& done_text, const char* sound, bool count_in_done_text,
                    bool name_each);
  // Runs fn on a worker with the legs busy and the header button (if any) disabled until it ends;
  // `exits`: fn sends the legs' exits, and their rows say so until it ends.
  void call(std::vector<std::string> ids, QPushButton* header, std::function<std::any()> fn,
            std::function<void(std::any&)> done, bool exits = false);
  void play(const char* event);
  template <class Dialog>
  Dialog* open_dialog(const std::string& id);

  std::shared_ptr<runtime::PintrelService> svc_;
  PlaySound play_;
  std::vector<std::string> keys_;
  std::vector<std::string> shapes_;                   // by row index
  std::map<std::string, QPointer<QCheckBox>> boxes_;  // by trade id
  std::map<std::string, bool> ticks_;                 // by trade id
  std::set<std::string> busy_;
  std::set<std::string> exiting_;  // legs whose exit this page sent waits for the broker's answer
  std::set<std::string> waiting_;  // legs whose saved exit waits for the broker's answer, from the rows
  std::vector<shell::WorkerHandle> workers_;
  QPointer<kit::InfoBar> toast_;  // the page's latest outcome on screen
  bool shut_down_ = false;
  int in_flight_ = 0;
  long cells_written_ = 0;
};

}  // namespace velmora::ui::pintrel
