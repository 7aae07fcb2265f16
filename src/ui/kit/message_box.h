#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <vector>

class QFrame;
class QPushButton;
class QVBoxLayout;

namespace velmora::ui::kit {

// A message box drawn inside its parent window: a child covering the whole window with a dimming
// mask, and the box centred in it. It keeps covering the window when the window is resized.
// Without a parent it is a small window of its own.
class MessageBoxBase : public QWidget {
  Q_OBJECT
 public:
  explicit MessageBoxBase(QWidget* parent = nullptr);
  ~MessageBoxBase() override;

  QVBoxLayout* view_layout() const { return view_; }
  QPushButton* yes_button() const { return yes_; }
  QPushButton* cancel_button() const { return cancel_; }
  QFrame* widget() const { return box_; }  // the inner box

  void set_mask_colour(const QColor& colour);
  QColor mask_colour() const { return mask_; }
  // The widget that takes the focus when the box opens; the confirm button when none is set.
  void set_first_focus(QWidget* widget) { first_focus_ = widget; }

  // Shows the box and waits: true when confirmed, false when cancelled (or when the box is destroyed).
  bool exec();
  // Shows the box without waiting; `finished` tells the answer.
  void open();
  bool is_open() const { return open_; }
  // The boxes showing now, in the order they opened.
  static const std::vector<MessageBoxBase*>& open_boxes();

  // Covers the parent's whole area when the size differs; a box without a parent is left alone.
  void fit_to_parent();

 public Q_SLOTS:
  void accept();
  void reject();

 Q_SIGNALS:
  void finished(bool confirmed);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // A box of its own closed from its title bar answers no: it must not stay counted as open.
  void closeEvent(QCloseEvent* event) override;

 private:
  void done(bool confirmed);
  void set_open(bool on);
  void restyle();

  QFrame* box_;
  QVBoxLayout* view_;
  QPushButton* yes_;
  QPushButton* cancel_;
  QColor mask_{0, 0, 0, 76};
  QPointer<QWidget> first_focus_;
  bool open_ = false;
};

}  // namespace velmora::ui::kit
