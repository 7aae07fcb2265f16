#pragma once

// The base of every standalone window: frameless, with a drawn title bar (icon, title, minimise,
// maximise, close) and a theme-aware background that animates towards its target colour.

#include <QColor>
#include <QWidget>

class QLabel;
class QToolButton;
class QVariantAnimation;

namespace velmora::standalone::ui {

class TitleBar : public QWidget {
  Q_OBJECT
 public:
  explicit TitleBar(QWidget* window);
  QLabel* iconLabel() const { return icon_; }
  QLabel* titleLabel() const { return title_; }
  QToolButton* minBtn() const { return min_; }
  QToolButton* maxBtn() const { return max_; }
  QToolButton* closeBtn() const { return close_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  // Neither maximises nor restores.
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  QLabel* icon_;
  QLabel* title_;
  QToolButton* min_;
  QToolButton* max_;
  QToolButton* close_;
};

class Window : public QWidget {
  Q_OBJECT
 public:
  static constexpr int TITLE_BAR_HEIGHT = 32;
  static constexpr int BACKGROUND_ANIMATION_MS = 120;

  // `mica` is the configuration's MicaEnabled.
  explicit Window(QWidget* parent = nullptr, bool mica = false);

  TitleBar* titleBar() const { return title_bar_; }
  void move_to_center_of_screen();
  void setMicaEffectEnabled(bool enabled);
  bool isMicaEffectEnabled() const { return mica_; }
  // The colour the background rests at in every state.
  QColor normalBackgroundColor() const;
  QColor backgroundColor() const { return background_; }

  static QColor lightBackgroundColor() { return {243, 243, 243}; }
  static QColor darkBackgroundColor() { return {32, 32, 32}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void animate_background();
  void on_theme_changed();

  TitleBar* title_bar_;
  QVariantAnimation* animation_;
  QColor background_;
  bool mica_ = false;
};

}  // namespace velmora::standalone::ui
