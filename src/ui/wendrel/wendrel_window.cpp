#include "ui/wendrel/wendrel_window.h"

#include "base/app_info.h"
#include "base/log.h"
#include "base/paths.h"
#include "ui/kit/input_guard.h"
#include "ui/kit/notices.h"
#include "ui/screen.h"
#include "ui/theme.h"
#include "ui/wendrel/confirm_box.h"
#include "ui/wendrel/wendrel_page.h"

#include <QCloseEvent>
#include <QFile>
#include <QIcon>
#include <QPointer>
#include <QVBoxLayout>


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
  hold_minimum_size(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The window's notices have their own place, under the page and over none of its inputs: an alarm
  // coming moves nothing the pointer rests on.
  if (page)
    column->addWidget(new kit::NoticeHost(page, this));
  else
    column->addWidget(new kit::NoticeArea(this));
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
  close_.force = true;
  close();
}

// A placement still out counts like an open leg: its orders go out whatever the answer. An entry
// resting at a broker too: once the window is gone nothing follows it, and a fill opens a position no
// rule watches; the question names each beside open legs (orders still going out are asked about as
// such). A position that differs at a broker is named too: it stays there after the window is gone.
void WendrelWindow::closeEvent(QCloseEvent* event) {
  const auto question = [this] {
    if (!page) return QString();
    const bool placing = page->placement_in_flight();
    const bool open = !placing && page->has_open_legs();
    const QStringList resting = !placing ? page->resting_entries() : QStringList();
    const QStringList differs = page->position_differences();
    if (!placing && !open && resting.isEmpty() && differs.isEmpty()) return QString();
    return close_question(placing              ? CLOSE_WHILE_PLACING_TEXT
                          : open               ? close_with_open_text(page->open_books())
                          : !resting.isEmpty() ? CLOSE_WITH_WORKING_TEXT
                                               : QString(),
                          resting, differs);
  };
  const bool gone = close_tool_window(*this, *event, close_, "wendrel", CLOSE_WITH_OPEN_TITLE, question, ask_, [this] {
    if (page) page->shutdown();
  });
  if (!gone) return;
  disconnect(&theme::bus(), &theme::ThemeBus::changed, this, &WendrelWindow::restyle);
  Q_EMIT closed();
}

}  // namespace velmora::ui::wendrel
