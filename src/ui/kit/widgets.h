#pragma once

// The kit's small widgets. Each one restyles itself on the kit theme's `changed`.

#include "ui/kit/icons.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

#include <optional>

class QAction;
class QButtonGroup;
class QHBoxLayout;
class QPropertyAnimation;

namespace velmora::ui::kit {

enum class LabelStyle { body, strong, caption, subtitle, title };

// Pixel size and weight of each label style.
int label_pixel_size(LabelStyle style);
int label_weight(LabelStyle style);

// A label in one of the kit's type styles. Font and colour come from the font and the palette, so an
// owner's stylesheet (a colour of its own) always wins and survives theme changes.
class Label : public QLabel {
  Q_OBJECT
 public:
  explicit Label(LabelStyle style, const QString& text = {}, QWidget* parent = nullptr);
  LabelStyle style() const { return style_; }

 private:
  void restyle();
  LabelStyle style_;
};

// The label kinds. Each declares Q_OBJECT so that a search by kind (`findChildren<BodyLabel*>`) tells
// them apart; the parent-only constructors are what a form file calls.
class BodyLabel : public Label {
  Q_OBJECT
 public:
  explicit BodyLabel(const QString& text = {}, QWidget* parent = nullptr) : Label(LabelStyle::body, text, parent) {}
  explicit BodyLabel(QWidget* parent) : BodyLabel(QString(), parent) {}
};
class StrongBodyLabel : public Label {
  Q_OBJECT
 public:
  explicit StrongBodyLabel(const QString& text = {}, QWidget* parent = nullptr)
      : Label(LabelStyle::strong, text, parent) {}
  explicit StrongBodyLabel(QWidget* parent) : StrongBodyLabel(QString(), parent) {}
};
class CaptionLabel : public Label {
  Q_OBJECT
 public:
  explicit CaptionLabel(const QString& text = {}, QWidget* parent = nullptr)
      : Label(LabelStyle::caption, text, parent) {}
  explicit CaptionLabel(QWidget* parent) : CaptionLabel(QString(), parent) {}
};
class SubtitleLabel : public Label {
  Q_OBJECT
 public:
  explicit SubtitleLabel(const QString& text = {}, QWidget* parent = nullptr)
      : Label(LabelStyle::subtitle, text, parent) {}
  explicit SubtitleLabel(QWidget* parent) : SubtitleLabel(QString(), parent) {}
};
class TitleLabel : public Label {
  Q_OBJECT
 public:
  explicit TitleLabel(const QString& text = {}, QWidget* parent = nullptr) : Label(LabelStyle::title, text, parent) {}
  explicit TitleLabel(QWidget* parent) : TitleLabel(QString(), parent) {}
};

// A rule in the theme's divider colour: a 1 px line drawn across the middle of the widget's thickness.
class Separator : public QFrame {
  Q_OBJECT
 public:
  explicit Separator(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);
  Qt::Orientation orientation() const { return orientation_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Qt::Orientation orientation_;
};

// The separator kinds of the form files: a 3 px band with the line in its middle, so that a form's
// minimum of 3 px keeps the line thin.
class HorizontalSeparator : public Separator {
  Q_OBJECT
 public:
  explicit HorizontalSeparator(QWidget* parent = nullptr);
};
class VerticalSeparator : public Separator {
  Q_OBJECT
 public:
  explicit VerticalSeparator(QWidget* parent = nullptr);
};

// A rounded surface with a thin frame. Its sheet names the class, not the object, because a form
// file gives every card an object name of its own.
class Card : public QFrame {
  Q_OBJECT
 public:
  explicit Card(QWidget* parent = nullptr);

 protected:
  void set_hovered(bool on);

 private:
  void restyle();
  bool hovered_ = false;
};

// A card that follows the pointer and reports a click released inside it.
class ClickableCard : public Card {
  Q_OBJECT
 public:
  explicit ClickableCard(QWidget* parent = nullptr);

 Q_SIGNALS:
  void clicked();

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool pressed_ = false;
};

class PushButton : public QPushButton {
  Q_OBJECT
 public:
  explicit PushButton(const QString& text = {}, QWidget* parent = nullptr, bool primary = false);
  explicit PushButton(QWidget* parent) : PushButton(QString(), parent) {}
  bool primary() const { return primary_; }

 private:
  void restyle();
  bool primary_;
};

class PrimaryPushButton : public PushButton {
  Q_OBJECT
 public:
  explicit PrimaryPushButton(const QString& text = {}, QWidget* parent = nullptr) : PushButton(text, parent, true) {}
  explicit PrimaryPushButton(QWidget* parent) : PrimaryPushButton(QString(), parent) {}
};

// A flat icon button (closers, side-bar items). Built with the parent alone it has no icon until
// its owner gives it one.
class ToolButton : public QToolButton {
  Q_OBJECT
 public:
  explicit ToolButton(Icon icon, QWidget* parent = nullptr);
  explicit ToolButton(QWidget* parent);
  void set_icon(Icon icon);

 private:
  void restyle();
  std::optional<Icon> icon_;
};

// A tool button that never draws a surface of its own, not even under the pointer (title-bar buttons).
class TransparentToolButton : public ToolButton {
  Q_OBJECT
 public:
  explicit TransparentToolButton(QWidget* parent = nullptr);

 private:
  void restyle();
};

class LineEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit LineEdit(QWidget* parent = nullptr);

 protected:
  void restyle();
};

// A masked edit with an eye button. A text put in with `set_prefilled_text` (a remembered password)
// can never be revealed: the first edit replaces it as a whole, and only then does the eye work.
class PasswordLineEdit : public LineEdit {
  Q_OBJECT
 public:
  explicit PasswordLineEdit(QWidget* parent = nullptr);

  void set_prefilled_text(const QString& text);
  bool prefilled() const { return prefilled_; }
  bool reveal_allowed() const { return !prefilled_; }
  bool revealed() const { return echoMode() == QLineEdit::Normal; }
  // Toggles the mask; refused (false) while the text is prefilled.
  bool set_revealed(bool on);
  QAction* eye_action() const { return eye_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;

 private:
  void drop_prefill();
  void sync_eye();
  QAction* eye_ = nullptr;
  bool prefilled_ = false;
};

class SearchLineEdit : public LineEdit {
  Q_OBJECT
 public:
  explicit SearchLineEdit(QWidget* parent = nullptr);

 Q_SIGNALS:
  void search_requested(const QString& text);
};

class ComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit ComboBox(QWidget* parent = nullptr, bool editable = false);

 private:
  void restyle();
};

class EditableComboBox : public ComboBox {
  Q_OBJECT
 public:
  explicit EditableComboBox(QWidget* parent = nullptr) : ComboBox(parent, true) {}
};

class CheckBox : public QCheckBox {
  Q_OBJECT
 public:
  explicit CheckBox(const QString& text = {}, QWidget* parent = nullptr);
  explicit CheckBox(QWidget* parent) : CheckBox(QString(), parent) {}

 private:
  void restyle();
};

// An on/off switch drawn by us, with a text that follows the state.
class SwitchButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit SwitchButton(QWidget* parent = nullptr, const QString& on_text = QStringLiteral("On"),
                        const QString& off_text = QStringLiteral("Off"));
  QSize sizeHint() const override;
  void set_texts(const QString& on_text, const QString& off_text);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString on_text_;
  QString off_text_;
};

// A row of mutually exclusive choices, each known by a key.
class SegmentedWidget : public QWidget {
  Q_OBJECT
 public:
  explicit SegmentedWidget(QWidget* parent = nullptr);
  QPushButton* add_item(const QString& key, const QString& text);
  void set_current_item(const QString& key);
  QString current_item() const;
  QPushButton* item(const QString& key) const;

 Q_SIGNALS:
  void current_item_changed(const QString& key);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void restyle();
  // The chosen item is drawn bold: every item is at least as wide as its text in bold, in its font.
  static void fit(QPushButton* b);
  QHBoxLayout* row_;
  QButtonGroup* group_;
  QStringList keys_;
};

// A scroll area whose wheel steps glide instead of jumping.
class SmoothScrollArea : public QScrollArea {
  Q_OBJECT
 public:
  explicit SmoothScrollArea(QWidget* parent = nullptr);
  static constexpr int GLIDE_MS = 180;

 protected:
  void wheelEvent(QWheelEvent* event) override;

 private:
  QPropertyAnimation* glide_;
  int target_ = -1;
};

}  // namespace velmora::ui::kit
