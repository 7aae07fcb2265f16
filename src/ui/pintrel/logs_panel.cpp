/*
 * Adapts the shared activity log view to the scalper by feeding it from the service, hiding the
 * controls it does not want and laying its own font sizes over the base style. Each restyle runs
 * the base first and typeset() second.
 */
#include "ui/pintrel/logs_panel.h"

#include "runtime/pintrel_service.h"
#include "ui/theme.h"
#include "ui/wendrel/common.h"
#include "ui/wendrel/service_sources.h"

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

namespace velmora::ui::pintrel {

ScalperLogsPage::ScalperLogsPage(std::shared_ptr<runtime::PintrelService> service, QWidget* parent)
    : LogsView(std::make_shared<wendrel::ServiceActivitySource>(std::move(service)), parent) {
  setObjectName(QStringLiteral("logs"));
  // With the size hint ignored and a zero minimum, the table's content cannot push the window
  // larger.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  setMinimumSize(0, 0);
  table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table->setWordWrap(false);
  copy_btn->hide();
  note->hide();
  // Needed here because virtual calls made during the base constructor do not reach this override.
  _style();
}

void ScalperLogsPage::_style() {
  LogsView::_style();
  typeset();
}

void ScalperLogsPage::typeset() {
  const QString title = QStringLiteral("color:%1;font-size:14px;font-weight:700;background:transparent;").arg(theme::TEXT);
  const QString body = QStringLiteral("color:%1;font-size:12px;background:transparent;").arg(theme::MUTED);
  title_label->setStyleSheet(title);
  panel->title->setStyleSheet(title);
  note->setStyleSheet(body);
  empty->setStyleSheet(body);
  panel->subtitle->setStyleSheet(body);
  wendrel::style_table(table, 12);
}

}  // namespace velmora::ui::pintrel
