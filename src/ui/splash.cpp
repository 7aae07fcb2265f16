/*
 * Builds a fixed-size, frameless window with the icon, the program name, a message and a busy bar.
 * The constructor creates every widget and hands it to Qt's parent ownership, so only the message
 * label and the bar are kept as members. Startup passes the first message in and closes the window
 * later.
 */
#include "ui/splash.h"

#include "base/app_info.h"
#include "base/paths.h"
#include "ui/theme.h"

#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace velmora::ui {

// The error_code overload makes a failed lookup count as a missing file instead of throwing, so
// callers need only test for an empty string.
QString app_icon_path() {
  const auto path = base::resource_dir() / "images" / "app_icon.png";
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) ? QString::fromStdString(path.string()) : QString();
}

SplashWindow::SplashWindow(const QString& message, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("splash"));
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  // The window itself stays transparent, so the corners outside the ground frame's 12px radius
  // show the desktop.
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(380, 190);
  setWindowTitle(QString::fromUtf8(APP_NAME));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* ground = new QFrame(this);
  ground->setObjectName(QStringLiteral("splash_ground"));
  ground->setStyleSheet(
      QStringLiteral("QFrame#splash_ground { background: %1; border-radius: 12px; }").arg(theme::BRAND_GRADIENT));
  outer->addWidget(ground);

  auto* column = new QVBoxLayout(ground);
  column->setContentsMargins(28, 26, 28, 22);
  column->setSpacing(8);
  const QString icon = app_icon_path();
  // Without an icon file the splash still works: the logo row is left out and the name moves up.
  if (!icon.isEmpty()) {
    auto* logo = new QLabel(ground);
    logo->setObjectName(QStringLiteral("splash_logo"));
    logo->setPixmap(QPixmap(icon).scaled(40, 40, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    column->addWidget(logo);
    setWindowIcon(QIcon(icon));
  }
  auto* name = new QLabel(QString::fromUtf8(APP_NAME), ground);
  name->setObjectName(QStringLiteral("splash_name"));
  name->setStyleSheet(
      QStringLiteral("QLabel { color: #ffffff; font-size: 22px; font-weight: 700; background: transparent; }"));
  column->addWidget(name);
  column->addStretch(1);
  message_ = new QLabel(message, ground);
  message_->setObjectName(QStringLiteral("splash_message"));
  // The text may carry the saved e-mail, so it is shown literally and never parsed as rich text.
  message_->setTextFormat(Qt::PlainText);
  message_->setStyleSheet(
      QStringLiteral("QLabel { color: rgba(255, 255, 255, 0.8); font-size: 13px; background: transparent; }"));
  column->addWidget(message_);
  busy_ = new QProgressBar(ground);
  busy_->setObjectName(QStringLiteral("splash_progress"));
  // An empty range (0 to 0) turns the bar into Qt's endless busy indicator, as the wait has no
  // known length.
  busy_->setRange(0, 0);
  busy_->setTextVisible(false);
  busy_->setFixedHeight(4);
  column->addWidget(busy_);
}

void SplashWindow::set_message(const QString& text) { message_->setText(text); }
QString SplashWindow::message() const { return message_->text(); }

}  // namespace velmora::ui
