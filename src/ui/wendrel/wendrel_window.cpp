#include "ui/wendrel/wendrel_window.h"

#include "base/app_info.h"
#include "base/log.h"
#include "base/paths.h"
#include "ui/kit/input_guard.h"
#include "ui/screen.h"
#include "ui/theme.h"
#include "ui/wendrel/confirm_box.h"
#include "ui/wendrel/wendrel_page.h"

#include <QCloseEvent>
#include <QFile>
#include <QIcon>
#include <QPointer>
#include <QVBoxLayout>

#include <exception>

namespace velmora::ui::wendrel {

bool ask_in_window(QWidget* over, const QString& title, const QString& text) {
  auto* box = new ConfirmBox(title, text, over);
  const QPointer<ConfirmBox> guard(box);
  const bool yes = box->exec();
  if (guard) guard->deleteLater();
  return yes;
}

QString close_with_open_text(const QStringList& books) {
  if (books.isEmpty()) return CLOSE_WITH_OPEN_TEXT;
  static const QString head = QStringLiteral("Positions are still open.");
  return QStringLiteral("Positions are still open in ") + books.join(QStringLiteral(" and ")) + QLatin1Char('.') +
         CLOSE_WITH_OPEN_TEXT.mid(head.size());
}

WendrelWindow::WendrelWindow(WendrelPage* hosted, const QString& title, QWidget* parent)
    : QWidget(parent), page(hosted), ask_(&ask_in_window) {
  setObjectName(QStringLiteral("wendrel_window"));
  setWindowFlag(Qt::Window);
  setWindowTitle(title + QStringLiteral(" ") + QString::fromUtf8(APP_VERSION));
  const QString icon = QString::fromStdString((base::resource_dir() / "images" / "wn_icon.png").string());
  if (QFile::exists(icon)) setWindowIcon(QIcon(icon));
  fit_to_screen(this, DEFAULT_SIZE, MIN_SIZE);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (page) {
    page->setParent(this);
    column->addWidget(page);
  }
  setAutoFillBackground(true);
  restyle();
  connect(&theme::bus(), &theme::ThemeBus::changed, this, &WendrelWindow::restyle);
}

WendrelWindow::~WendrelWindow() { kit::quiet_teardown(this); }

void WendrelWindow::restyle() {
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(theme::BG));
  setPalette(p);
}

void WendrelWindow::close_without_asking() {
  force_ = true;
  close();
}

void WendrelWindow::closeEvent(QCloseEvent* event) {
  if (closed_) {
    event->accept();
    return;
  }
  if (asking_) {  // the question is on screen: its answer decides
    event->ignore();
    return;
  }
  // A placement still out counts like an open leg: its orders go out whatever the answer. An entry
  // resting at a broker too: once the window is gone nothing follows it, and a fill opens a position
  // no rule watches; the question names each beside open legs (orders still going out are asked
  // about as such).
  const bool placing = !force_ && page && page->placement_in_flight();
  const bool open = !force_ && page && !placing && page->has_open_legs();
  const QStringList resting = !force_ && page && !placing ? page->resting_entries() : QStringList();
  // A position that differs at a broker is named too: it stays there after the window is gone.
  const QStringList differs = !force_ && page ? page->position_differences() : QStringList();
  if (placing || open || !resting.isEmpty() || !differs.isEmpty()) {
    asking_ = true;
    const QPointer<WendrelWindow> self(this);
    const QString text = close_question(placing                ? CLOSE_WHILE_PLACING_TEXT
                                        : open                 ? close_with_open_text(page->open_books())
                                        : !resting.isEmpty()   ? CLOSE_WITH_WORKING_TEXT
                                                               : QString(),
                                        resting, differs);
    const bool yes = ask_ ? ask_(this, CLOSE_WITH_OPEN_TITLE, text) : true;
    if (!self) return;
    asking_ = false;
    if (!yes) {
      event->ignore();
      return;
    }
  }
  try {
    if (page) page->shutdown();
  } catch (const std::exception& e) {
    VL_ERROR_TRACE("ui", e.what(), "wendrel: shutdown on close failed");
  } catch (...) {
    VL_ERROR("ui", "wendrel: shutdown on close failed");
  }
  disconnect(&theme::bus(), &theme::ThemeBus::changed, this, &WendrelWindow::restyle);
  VL_INFO("ui", "wendrel: window closed");
  closed_ = true;
  Q_EMIT closed();
  event->accept();
}

}  // namespace velmora::ui::wendrel
