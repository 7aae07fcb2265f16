#pragma once

// The shell's popups that show the platform's own words, drawn inside the parent window over a mask.

#include "ui/kit/message_box.h"

#include <QStringList>

class QLabel;

namespace velmora::platform_api {
struct StaticIp;
}

namespace velmora::ui {

inline const QColor MASK_COLOUR{15, 23, 42, 60};

// A kit message box that keeps covering and centring on its parent window at the window's present
// size: at show, on the next turn of the event loop and 250 ms later (a maximise may still be under
// way), and after every resize of the parent.
class FitsItsWindow : public kit::MessageBoxBase {
  Q_OBJECT
 public:
  static constexpr int LATE_FIT_MS = 250;
  explicit FitsItsWindow(QWidget* parent = nullptr);

  QLabel* title_label() const { return title_; }

 protected:
  void showEvent(QShowEvent* event) override;
  // For the update dialog and the new-day prompt: cover the parent now, at build, without the
  // delayed re-fits of the popups; the kit still follows the parent's resizes. The box stays on
  // top: raised over the window's contents when shown, and a window of its own is kept above
  // other windows.
  void size_once();
  // Adds the dialog's title in strong subtitle type at the top of the view.
  void add_title(const QString& text);
  QLabel* add_text(const QString& text, const QString& colour, int pixel_size, const QString& object_name,
                   bool strong = false);

 private:
  QLabel* title_ = nullptr;
  bool sized_once_ = false;
};

class AnnouncementDialog : public FitsItsWindow {
  Q_OBJECT
 public:
  AnnouncementDialog(const QString& text, QWidget* parent = nullptr);
};

class StaticIpInstructionsDialog : public FitsItsWindow {
  Q_OBJECT
 public:
  StaticIpInstructionsDialog(const QString& account_label, const platform_api::StaticIp& static_ip,
                             QWidget* parent = nullptr);
  StaticIpInstructionsDialog(const QString& account_label, bool rotation, const QString& static_ip,
                             const QStringList& instructions, QWidget* parent = nullptr);
};

class ConfirmStaticIpRequest : public FitsItsWindow {
  Q_OBJECT
 public:
  ConfirmStaticIpRequest(const QString& account_label, const QString& message, QWidget* parent = nullptr);
};

// Asks for a restart after the calendar day rolled over; true for "Restart now".
class RestartForNewDayDialog : public FitsItsWindow {
  Q_OBJECT
 public:
  RestartForNewDayDialog(const QString& reason, QWidget* parent = nullptr);
};

}  // namespace velmora::ui
