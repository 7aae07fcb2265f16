/*
 * Asks a yes-or-no question, as a masked child over its parent or as an application-modal window
 * of its own. Buttons, Escape and the title bar all end in done(), which closes the box and emits
 * `finished` once per opening; exec() waits for that signal in a local event loop. Open boxes are
 * kept in one shared list, which the input guard reads to hold back keys meant for widgets behind
 * a question.
 */
#include "ui/kit/message_box.h"

#include "ui/kit/input_guard.h"
#include "ui/kit/kit_theme.h"
#include "ui/kit/widgets.h"

#include <QCloseEvent>
#include <QEvent>
#include <QEventLoop>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora::ui::kit {

namespace {
std::vector<MessageBoxBase*>& showing() {
  static std::vector<MessageBoxBase*> boxes;
  return boxes;
}
}  // namespace

const std::vector<MessageBoxBase*>& MessageBoxBase::open_boxes() { return showing(); }

// Removing the box before adding it keeps it in the list at most once and moves a box opened again
// to the end, where cancel_question looks first.
void MessageBoxBase::set_open(bool on) {
  open_ = on;
  auto& boxes = showing();
  boxes.erase(std::remove(boxes.begin(), boxes.end(), this), boxes.end());
  if (on) boxes.push_back(this);
}

MessageBoxBase::MessageBoxBase(QWidget* parent) : QWidget(parent) {
  ensure_input_guard();
  setObjectName(QStringLiteral("vl_message_mask"));
  if (!parent) {
    // A box of its own asks for the whole program: the windows behind it take no input meanwhile.
    setWindowFlag(Qt::Dialog);
    setWindowModality(Qt::ApplicationModal);
  }
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  box_ = new QFrame(this);
  box_->setObjectName(QStringLiteral("vl_message_box"));
  box_->setAttribute(Qt::WA_StyledBackground);
  grid->addWidget(box_, 0, 0, Qt::AlignCenter);

  auto* column = new QVBoxLayout(box_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* view_host = new QWidget(box_);
  view_ = new QVBoxLayout(view_host);
  view_->setContentsMargins(24, 24, 24, 24);
  view_->setSpacing(12);
  column->addWidget(view_host, 1);

  auto* buttons = new QFrame(box_);
  buttons->setObjectName(QStringLiteral("vl_message_buttons"));
  buttons->setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(24, 16, 24, 16);
  row->setSpacing(12);
  yes_ = new PrimaryPushButton(QStringLiteral("OK"), buttons);
  yes_->setObjectName(QStringLiteral("vl_message_yes"));
  cancel_ = new PushButton(QStringLiteral("Cancel"), buttons);
  cancel_->setObjectName(QStringLiteral("vl_message_cancel"));
  row->addWidget(yes_, 1);
  row->addWidget(cancel_, 1);
  column->addWidget(buttons);

  connect(yes_, &QPushButton::clicked, this, &MessageBoxBase::accept);
  connect(cancel_, &QPushButton::clicked, this, &MessageBoxBase::reject);
  // The parent's resize events reach this box through the filter; a child is not resized along
  // with its parent by itself.
  if (parent) parent->installEventFilter(this);
  hide();
  restyle();
  connect(&theme(), &Theme::changed, this, [this] { restyle(); });
}

// The connections to this box are cut before anything else goes, and leaving the list here keeps
// open_boxes() free of dangling pointers when a box is deleted while open.
MessageBoxBase::~MessageBoxBase() {
  quiet_teardown(this);
  set_open(false);
}

void MessageBoxBase::set_mask_colour(const QColor& colour) {
  mask_ = colour;
  update();
}

void MessageBoxBase::fit_to_parent() {
  QWidget* p = parentWidget();
  if (!p) return;
  if (size() != p->size() || pos() != QPoint(0, 0)) setGeometry(0, 0, p->width(), p->height());
}

void MessageBoxBase::open() {
  // Listed before it is shown, so the guard already counts the question while the focus is still
  // behind it.
  set_open(true);
  if (parentWidget()) {
    fit_to_parent();
    // Siblings created after the box would otherwise lie above the mask.
    raise();
  }
  show();
  if (first_focus_)
    first_focus_->setFocus();
  else
    yes_->setFocus();
}

bool MessageBoxBase::exec() {
  bool answer = false;
  QEventLoop loop;
  // The loop is the context object, so this connection ends with it and the captured locals are
  // not used after exec() returns.
  connect(this, &MessageBoxBase::finished, &loop, [&](bool confirmed) {
    answer = confirmed;
    loop.quit();
  });
  // A box deleted while waiting ends the loop with the answer still false; nothing after the loop
  // may touch a member, as the box can be gone by then.
  connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
  open();
  loop.exec(QEventLoop::DialogExec);
  return answer;
}

void MessageBoxBase::closeEvent(QCloseEvent* event) {
  done(false);
  QWidget::closeEvent(event);
}

void MessageBoxBase::accept() { done(true); }
void MessageBoxBase::reject() { done(false); }

void MessageBoxBase::done(bool confirmed) {
  // The first answer counts: a close event or a second click after it finds the box closed and
  // emits nothing.
  if (!open_) return;
  set_open(false);
  hide();
  // Emitted last, so a slot finds the box hidden and off the list and can open it again.
  Q_EMIT finished(confirmed);
}

bool MessageBoxBase::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    QPointer<MessageBoxBase> self(this);
    // The fit waits until the event loop runs again, after the parent has handled its resize.
    // Several queued fits do no harm, as fit_to_parent() leaves a matching geometry alone.
    QTimer::singleShot(0, this, [self] {
      if (self) self->fit_to_parent();
    });
  }
  return QWidget::eventFilter(watched, event);
}

void MessageBoxBase::paintEvent(QPaintEvent*) {
  if (!parentWidget()) return;
  QPainter p(this);
  p.fillRect(rect(), mask_);
}

void MessageBoxBase::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    // Escape counts as Cancel, so a box whose cancel button is hidden cannot be left this way. The
    // key is accepted in both cases and does not travel on to the parent.
    if (cancel_->isVisible()) reject();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MessageBoxBase::restyle() {
  const KitColours c = colours(this);
  box_->setStyleSheet(
      QStringLiteral("QFrame#vl_message_box { background: %1; border: 1px solid %2; border-radius: 8px; }"
                     "QFrame#vl_message_buttons { background: %3; border-top: 1px solid %2;"
                     " border-bottom-left-radius: 8px; border-bottom-right-radius: 8px; }")
          .arg(css(c.surface), css(c.border), css(c.window)));
}

}  // namespace velmora::ui::kit
