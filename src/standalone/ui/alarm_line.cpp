#include "standalone/ui/alarm_line.h"

#include "base/log.h"
#include "standalone/engine/alarms.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/scalper.h"
#include "standalone/ui/helpers.h"
#include "standalone/ui/style.h"
#include "ui/kit/kit_theme.h"

#include <QTimer>

namespace velmora::standalone::ui {

AlarmLine::AlarmLine(const Scalper& s, QWidget* parent, int lines)
    : StrongBodyLabel(parent), s_(s), timer_(new QTimer(this)), lines_(lines) {
  setObjectName(QStringLiteral("alarmLine"));
  // However long the alarm, it wraps within the window: it never widens it.
  setWordWrap(true);
  setAlignment(Qt::AlignCenter);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setMinimumWidth(0);
  keep_room(this, lines_);
  timer_->setInterval(REFRESH_MS);
  connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
  timer_->start();
  refresh();
}

void AlarmLine::refresh() {
  QString alarm;
  try {
    alarm = QString::fromStdString(standing_alarm(s_));
  } catch (const std::exception& e) {
    VL_ERROR(MAINLOG, "standing alarm not read: {}", e.what());
    return;  // the line keeps what it showed
  }
  const QString sheet =
      QStringLiteral("color: %1;").arg(pnl_colour(false, velmora::ui::kit::theme().is_dark_for(this)).name());
  if (styleSheet() != sheet) setStyleSheet(sheet);
  show_in_room(this, alarm);
}

void AlarmLine::resizeEvent(QResizeEvent* event) {
  StrongBodyLabel::resizeEvent(event);
  show_in_room(this, text());
}

}  // namespace velmora::standalone::ui
