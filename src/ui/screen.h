#pragma once

// Small helpers every screen shares: the client's wording of a time of day, window sizing and
// raising, and the one readable contract name.

#include <QDateTime>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCloseEvent;
class QRect;
class QWidget;

namespace velmora::engine {
class Ledger;
struct Trade;
}  // namespace velmora::engine
namespace velmora::runtime {
class DiscretionaryAppService;
}

namespace velmora::ui {

// Room kept free for the window frame.
inline constexpr QSize FRAME_MARGIN{0, 48};

// "midnight", "noon", else "9:15 am"; empty without a time.
QString clock(const std::optional<QDateTime>& when);
QString clock(const QTime& when);

// The usable size inside a screen's available geometry; none when the geometry is empty.
std::optional<QSize> usable_size(const QRect& available);
// The usable size of the screen the window is on (else the primary screen); none without a screen.
std::optional<QSize> available_size(const QWidget* window);

// The one size rule of every tool window: its floor is the minimum it was given raised to what its
// layout needs (every button at the width of its words, none over another), kept as the window's
// minimum size as its contents change, and held where the window system does not hold it (a bare X
// server with no window manager sizes a window as it is told, maximised or not): a size below it is
// put back on the next turn of the event loop, so no button is ever squeezed, cut or hidden by a
// size the window does not allow. Each time the window is shown it is brought
// inside its screen's usable area: a size past it (its contents may have asked for more while it
// was hidden) is cut back to the usable size, never below the floor, and the window is moved in.
void hold_minimum_size(QWidget* window);
// Brings a window inside its screen's usable area as hold_minimum_size does on a show; a maximised
// one only where it is larger than the available area (no window manager sized it).
void keep_inside_screen(QWidget* window);

struct Fit {
  QSize floor;
  QSize size;
};
// The floor and size fit_to_screen settles on for a given usable size.
Fit fit_sizes(const std::optional<QSize>& available, const QSize& preferred, const QSize& minimum);
// Sets the window's minimum size and size to fit its screen; returns the size used.
QSize fit_to_screen(QWidget* window, const QSize& preferred, const QSize& minimum);
// Brings a window to the front without changing its maximised state.
void raise_window(QWidget* window);
// Clears the minimised flag (keeping maximised); true when the window was minimised.
bool unminimise(QWidget* window);

// What display_symbol reads of a leg: the broker's trading symbol and the contract attributes the
// engine records with it.
struct SymbolFields {
  std::string symbol;
  std::string underlying;
  std::string option_type;
  std::string segment;
  std::string expiry;  // ISO date text, or empty
  std::string strike;  // rupees as text; unreadable counts as 0
};
// "NIFTY 29 Sep FUT", "CRUDEOIL 15 Oct 8800 PE", "RELIANCE", else the broker's symbol.
QString display_symbol(const SymbolFields& leg);
// The same name for a ledger leg, from its symbol and its attribute map.
QString display_symbol(const engine::Trade& trade);

// An account as the tools name it: its broker and client id, or its key when neither is known.
QString account_label(const std::string& broker, const std::string& client_id, const std::string& key);
// The account `key` names, from the tool's runtime for it (its key when the tool holds none).
QString account_label(runtime::DiscretionaryAppService& svc, const std::string& key);
// The account of a leg, from the leg itself: for words built on a worker or by the shell, which
// holds no tool's runtime.
QString account_label(const engine::Trade& leg);
// A leg as a line names it where several accounts may hold the same contract: "NIFTY 22 Dec 25000 CE
// on Dhan 1100001".
QString leg_on(const engine::Trade& leg);
// The tool's entries still waiting at a broker, one line per order kind, in the order first met:
// "BUY NIFTY 22 Dec 25000 CE, LIMIT at 95.00: Dhan 1100001 (2 orders), Zerodha ZR1234". Once the
// tool's window is gone nothing follows them, so its close names each.
QStringList resting_entries(runtime::DiscretionaryAppService& svc);
// The order that puts a leg's broker position right ("SELL 75 NIFTY25D2225000CE"), empty when none
// does; and the advice it makes: "SELL 75 NIFTY25D2225000CE at the broker puts it right", else
// "review it at the broker".
QString position_fix(const engine::Trade& leg);
QString position_remedy(const engine::Trade& leg);
// Legs whose broker position differs, one line each: "NIFTY 22 Dec 25000 CE on Dhan 1100001: SELL 75
// NIFTY25D2225000CE at the broker puts it right" (or "review it at the broker" when no single order
// does).
QStringList difference_lines(const std::vector<engine::Trade>& legs);
// Every tool's legs (an account's position is shared by both tools) whose broker position the engine
// found to differ and has not seen agree since, as difference_lines words them.
QStringList position_differences(runtime::DiscretionaryAppService& svc);
// The same, read from a ledger by a screen with no tool's service (the shell's Home and close). A
// ledger that cannot be read names none (logged).
QStringList position_differences(engine::Ledger& ledger);
// The lines under their heading, as every screen that names them puts it; `aside` follows the
// heading's words ("The broker's position differs from the legs here<aside>:").
QString differences_text(const QStringList& lines, const QString& aside = {});
// A tool's close question: the reason asked, then the entries still waiting at a broker and the
// positions that differ at a broker, one a line. With no reason of its own (nothing open or working)
// the differences alone ask.
QString close_question(const QString& reason, const QStringList& resting, const QStringList& differs = {});

// How a tool's window closes, the same for both tools. A close while its question is on screen is
// ignored (the answer decides); `question` is what the close asks now (empty: nothing to ask), asked
// through `ask` unless the close is forced; a No keeps the window. Otherwise `shut_down` runs (a
// failure is logged, the close goes on), the window counts as closed and the event is accepted:
// true then, and the window finishes its close and says so.
struct ToolClose {
  bool asking = false;  // the question is on screen
  bool force = false;   // closes without asking (a new sign-in replaces this one)
  bool closed = false;  // done: a later close is accepted at once
};
using AskClose = std::function<bool(QWidget* over, const QString& title, const QString& text)>;
bool close_tool_window(QWidget& window, QCloseEvent& event, ToolClose& state, const char* tool, const QString& title,
                       const std::function<QString()>& question, const AskClose& ask,
                       const std::function<void()>& shut_down);

}  // namespace velmora::ui
