#pragma once

// The options terminal's own top-level window: its notice band over one page, edge to edge, on the
// theme's ground.
// Closing it asks first while legs are open or an entry still waits at a broker (the terminal stops
// watching their stops, targets and global rules until it is opened again), naming each entry still
// waiting, shuts the page down, then tells the launcher.

#include "ui/screen.h"

#include <QSize>
#include <QStringList>
#include <QWidget>

namespace velmora::ui::wendrel {

class WendrelPage;

inline constexpr QSize DEFAULT_SIZE{1500, 900};
// The floor asked of the window (its layout may raise it): low enough for a 1366 x 768 screen.
inline constexpr QSize MIN_SIZE{1180, 600};

inline const QString CLOSE_WITH_OPEN_TITLE = QStringLiteral("Close Wendrel?");
inline const QString CLOSE_WITH_OPEN_TEXT = QStringLiteral(
    "Positions are still open. While Wendrel is closed it stops watching their stop-loss, target and "
    "global rules until you open it again (orders already parked at the broker stay there).\n\n"
    "Close the window anyway?");
inline const QString CLOSE_WITH_WORKING_TEXT = QStringLiteral(
    "An order of Wendrel is still working at the broker. While Wendrel is closed nothing watches it: "
    "if it fills, its stop-loss, target and global rules wait until you open Wendrel again.\n\n"
    "Close the window anyway?");
// The open-legs question naming the books that hold them ("Live", "Forward Testing"); none named
// when the list is empty.
QString close_with_open_text(const QStringList& books);
inline const QString CLOSE_WHILE_PLACING_TEXT = QStringLiteral(
    "Orders are still going out to the broker. If you close now they are placed all the same, but "
    "Wendrel will not watch their stop-loss, target and global rules until you open it again.\n\n"
    "Close the window anyway?");

class WendrelWindow : public QWidget {
  Q_OBJECT
 public:
  explicit WendrelWindow(WendrelPage* page, const QString& title = QStringLiteral("Wendrel"),
                         QWidget* parent = nullptr);
  ~WendrelWindow() override;

  WendrelPage* page = nullptr;

  // Closes without the open-legs question (a new sign-in replaces this one).
  void close_without_asking();
  // How the open-legs question is answered; the kit's message box over this window by default.
  // Tests answer it themselves.
  using Ask = AskClose;
  void set_ask(Ask ask) { ask_ = std::move(ask); }
  // The question on screen now, if any (a second close while it is open is ignored).
  bool asking() const { return close_.asking; }
  bool closing_done() const { return close_.closed; }

  Q_INVOKABLE void restyle();

 Q_SIGNALS:
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  Ask ask_;
  ToolClose close_;
};

// The kit's modal message box over a window: true on Yes.
bool ask_in_window(QWidget* over, const QString& title, const QString& text);

}  // namespace velmora::ui::wendrel
