#pragma once

#include <QFrame>
#include <QPointer>
#include <QScrollArea>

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

 public Q_SLOTS:
  void close_bar();

 Q_SIGNALS:
  void closed();

 private:
  InfoBar(QWidget* parent, InfoLevel level, const QString& title, const QString& text, int duration_ms);
  void restyle();

  InfoLevel level_;
  int duration_;
  QLabel* icon_;
  QLabel* title_;
  QLabel* text_;
};

// A window's own place for its notices: a band of the window's layout that is always as tall, so a
// notice lies over no input and no button, and none moves when a notice comes or goes (a click is
// never taken by a notice, nor lands beside what it was meant for). The newest is at the bottom and
// brought into view; more than the band shows scroll. Each notice takes the band's width and wraps its words.
class NoticeArea : public QScrollArea {
  Q_OBJECT
 public:
  static constexpr int HEIGHT = 84;

  explicit NoticeArea(QWidget* parent = nullptr);
  // The area of `window` (a widget's top-level window), if it has one.
  static NoticeArea* of(QWidget* window);
  // The notices shown here, oldest (top) first.
  QList<InfoBar*> bars() const;

 private:
  friend class InfoBar;
  void add(InfoBar* bar);
  QWidget* column_;
  QVBoxLayout* list_;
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
