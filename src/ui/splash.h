#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;

namespace velmora::ui {

inline const QString RESTORING_SESSION = QStringLiteral("Restoring your session…");

// The path of the window icon, or empty when the file is missing.
QString app_icon_path();

// The small frameless window shown while a saved platform session is restored.
class SplashWindow : public QDialog {
  Q_OBJECT
 public:
  explicit SplashWindow(const QString& message = RESTORING_SESSION, QWidget* parent = nullptr);
  void set_message(const QString& text);
  QString message() const;

 private:
  QLabel* message_;
  QProgressBar* busy_;
};

}  // namespace velmora::ui
