#pragma once

#include <QFrame>
#include <QPointer>
#include <QScrollArea>

class QAbstractButton;
class QGridLayout;
class QLabel;
class QTimer;
class QVBoxLayout;

namespace velmora::ui::kit {

enum class InfoLevel { information, success, warning, error };

// A notice: title, text (always plain), a closer, and a display time after which it goes (STICKY
// stays until closed). In a window with a NoticeArea it lives there; otherwise notices stack at the
// top of the window, kept off its order buttons (one marked `one_press`, outside a table).
class InfoBar : public QFrame {
  Q_OBJECT
 public:
  static constexpr int STICKY = -1;
  static constexpr int TOP_MARGIN = 24;
  static constexpr int SPACING = 8;
  static constexpr int MAX_WIDTH = 640;

  static InfoBar* show_on(QWidget* parent, InfoLevel level, const QString& title, const QString& text,
                          int duration_ms = 3000);
  static InfoBar* information(QWidget* parent, const QString& title, const QString& text, int duration_ms = 3000) {
    return show_on(parent, InfoLevel::information, title, text, duration_ms);
  }
  static InfoBar* success(QWidget* parent, const QString& title, const QString& text, int duration_ms = 3000) {
    return show_on(parent, InfoLevel::success, title, text, duration_ms);
  }
  static InfoBar* warning(QWidget* parent, const QString& title, const QString& text, int duration_ms = 3000) {
    return show_on(parent, InfoLevel::warning, title, text, duration_ms);
  }
  static InfoBar* error(QWidget* parent, const QString& title, const QString& text, int duration_ms = 3000) {
    return show_on(parent, InfoLevel::error, title, text, duration_ms);
  }
  // The notices currently shown on a window, top first.
  static QList<InfoBar*> bars_of(QWidget* parent);

  InfoLevel level() const { return level_; }
  QString title() const;
  QString text() const;
  int duration() const { return duration_; }
  // Stands until closed: an alarm the trader has to act on.
  bool standing() const { return duration_ < 0; }
  // One line (the title and the first line of the text), the rest shown on demand with More.
  bool one_line() const { return one_line_; }
  void set_one_line(bool one_line);
  // What the notice's line says in a band, whole (wrapped where its cell is narrower, never cut): for
  // an alarm, what happened, to which contract on which account, and the advice. Empty: the title and
  // the first line of the text, cut to the room.
  QString headline() const { return headline_; }
  void set_headline(const QString& headline);
  // In a band, More shows the whole words in a popup inside the screen (the band keeps its height);
  // elsewhere the notice opens in place.
  QAbstractButton* more_button() const;
  // The popup with the whole words, while it is open.
  QWidget* words_popup() const;

  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  QSize minimumSizeHint() const override;

 public Q_SLOTS:
  void close_bar();

 Q_SIGNALS:
  void closed();
  // Its height may have changed: shown whole, or back to one line.
  void reshaped();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  InfoBar(QWidget* parent, InfoLevel level, const QString& title, const QString& text, int duration_ms);
  void restyle();
  void fit_line();
  void open_words();
  bool headed() const;  // its headline is its line

  InfoLevel level_;
  int duration_;
  bool one_line_ = false;
  QString headline_;
  QPointer<QWidget> popup_;
  bool compact_ = false;  // set once the bar lives in a band: it may go to one line again
  QLabel* icon_;
  QLabel* title_;
  QLabel* line_;  // the first line of the text, cut to the room it has
  QLabel* text_;
  QAbstractButton* more_;
  QWidget* closer_ = nullptr;
};

// A window's own place for its notices: a band of the window's layout, so a notice lies over no
// input and no button. Each notice is one line (its headline, or its title and the first line of its
// words; More shows the rest in a popup). Standing alarms come first, oldest first, side by side where
// that makes the band lower, and the band's least height holds every alarm's line. Room for the newest
// passing notice is asked for under them and given where the window has it; passing notices that do
// not fit scroll. Passing notices follow, newest first; the band's height changes only when an alarm
// comes or goes, never for a passing notice.
class NoticeArea : public QScrollArea {
  Q_OBJECT
 public:
  // The band with no alarm: one passing notice's line.
  static constexpr int HEIGHT = 30;
  static constexpr int SPACING = 3;
  // Alarms go side by side, each at least this wide, where that makes the band lower.
  static constexpr int ALARM_WIDTH = 250;
  // The most the alarms' rows hold the band open for (opened alarms scroll past it).
  static constexpr int ALARM_ROOM = 200;

  explicit NoticeArea(QWidget* parent = nullptr);
  // The area of `window` (a widget's top-level window), if it has one.
  static NoticeArea* of(QWidget* window);
  // The notices shown here, top first: the alarms oldest first, then passing notices newest first.
  QList<InfoBar*> bars() const;
  // Folded away (no room at all) while it holds no notice: for a band under a window's content, where
  // its coming moves nothing above it.
  void set_folds_when_empty(bool folds);
  // Under the window's content, whose holder keeps what the pointer rests on in place: the band takes
  // its new height at once.
  void set_under_content(bool under);
  QSize sizeHint() const override;

 private:
  friend class InfoBar;
  void add(InfoBar* bar);
  // Alarms first, then passing notices newest first; the band's height follows the alarms.
  void arrange();

 protected:
  bool viewportEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Whether the pointer rests on the window's content outside the band.
  bool pointer_rests() const;
  void watch_pointer();

  QWidget* column_ = nullptr;
  QVBoxLayout* list_ = nullptr;
  QGridLayout* alarms_ = nullptr;
  QVBoxLayout* passing_ = nullptr;
  int hint_ = HEIGHT;
  bool folds_ = false;
  bool under_ = false;
  bool held_ = false;      // a new height waits for the pointer to leave the content
  bool watching_ = false;  // the window's and the band's pointer events are watched
  QList<QPointer<InfoBar>> order_;  // as added
};

// A window's content with its notice band under it. The band grows into the content's room from
// below, so nothing above it moves; while the pointer rests on the content the content keeps its
// height (its lowest strip goes out of view under the band) and takes the new one once the pointer
// leaves the window. The content is never squeezed below its least height: the floor holds it and
// the alarms' rows as far as the screen has room below the window's top (a window at its floor grows
// down for them, never past the screen), and past that the alarms take the content's lowest strip.
class NoticeHost : public QWidget {
  Q_OBJECT
 public:
  NoticeHost(QWidget* content, QWidget* parent);
  NoticeArea* band() const { return band_; }
  QWidget* content() const { return content_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();
  int content_least() const;
  bool pointer_on_content() const;

  QWidget* clip_;
  QWidget* content_;
  NoticeArea* band_;
  QSize placed_;           // the host's size at the last placing
  bool held_ = false;      // the content keeps its height until the pointer leaves
  bool watching_ = false;  // the window's pointer events are watched
  bool placing_ = false;
  mutable int chrome_ = 0;  // the window's height besides the host, as last laid out whole
};

// A small tip in the top-right corner of a window for a long wait: a title, a line that can change,
// and a busy bar; `set_done` shows the closing line and removes the tip shortly after.
class ProgressTip : public QFrame {
  Q_OBJECT
 public:
  static constexpr int DONE_LINGER_MS = 1200;

  ProgressTip(const QString& title, const QString& content, QWidget* parent);
  void set_content(const QString& text);
  void set_done(const QString& text);
  QString title() const;
  QString content() const;
  bool done() const { return done_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();
  void restyle();
  QLabel* title_;
  QLabel* content_;
  QWidget* busy_;
  bool done_ = false;
};

}  // namespace velmora::ui::kit
