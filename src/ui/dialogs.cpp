/*
 * Builds the shell's message popups on a shared base that fits the box to its parent window. Each
 * constructor pins the shell theme, adds a title and its labels from top to bottom, then sets the
 * button words and a minimum width. By default the fit happens when the dialog is shown and is
 * repeated shortly after; a dialog that calls size_once is fitted at build instead, and showing it
 * only raises it.
 */
#include "ui/dialogs.h"

#include "platform_api/models.h"
#include "ui/kit/widgets.h"
#include "ui/theme.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace velmora::ui {

FitsItsWindow::FitsItsWindow(QWidget* parent) : kit::MessageBoxBase(parent) { set_mask_colour(MASK_COLOUR); }

// Setting the flag makes showEvent skip its own fits. Call this before the dialog is shown:
// changing a window flag hides a widget that is already visible.
void FitsItsWindow::size_once() {
  sized_once_ = true;
  if (parentWidget()) {
    fit_to_parent();
  } else {
    // With no parent there is nothing to cover, so the dialog is a window of its own and gets the
    // stay-on-top hint instead.
    setWindowFlag(Qt::WindowStaysOnTopHint);
  }
}

void FitsItsWindow::showEvent(QShowEvent* event) {
  kit::MessageBoxBase::showEvent(event);
  // Set only through size_once; the geometry from the build stands and the box just comes to the
  // front.
  if (sized_once_) {
    raise();
    return;
  }
  fit_to_parent();
  // The dialog may be closed and deleted before the later fit runs, so the callbacks hold a
  // guarded pointer and do nothing once it is gone.
  QPointer<FitsItsWindow> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self) self->fit_to_parent();
  });
  QTimer::singleShot(LATE_FIT_MS, this, [self] {
    if (self) self->fit_to_parent();
  });
}

void FitsItsWindow::add_title(const QString& text) {
  title_ = new kit::SubtitleLabel(text, widget());
  title_->setObjectName(QStringLiteral("vl_dialog_title"));
  // As with the labels below it, the text is shown literally, so angle brackets in it stay visible
  // instead of being read as tags.
  title_->setTextFormat(Qt::PlainText);
  title_->setWordWrap(true);
  view_layout()->addWidget(title_);
}

// Labels are appended to the view's layout, so the order of the calls is the order on screen. The
// object name lets a caller find the label again, and the returned label stays owned by the box.
QLabel* FitsItsWindow::add_text(const QString& text, const QString& colour, int pixel_size, const QString& object_name,
                                bool strong) {
  auto* label = new QLabel(text, widget());
  label->setObjectName(object_name);
  label->setTextFormat(Qt::PlainText);  // platform words are never markup
  label->setWordWrap(true);
  // The weight rule is inserted only for strong text; otherwise its place stays empty and the
  // normal weight applies.
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; %3 background: transparent; }")
                           .arg(colour)
                           .arg(pixel_size)
                           .arg(strong ? QStringLiteral("font-weight: 700;") : QString()));
  view_layout()->addWidget(label);
  return label;
}

AnnouncementDialog::AnnouncementDialog(const QString& text, QWidget* parent) : FitsItsWindow(parent) {
  const theme::ShellPalette shell;  // the shell's theme even while a tool is dark
  theme::pin_shell_theme(this);
  setObjectName(QStringLiteral("announcement_dialog"));
  add_title(QStringLiteral("Announcement"));
  add_text(text, theme::TEXT, 14, QStringLiteral("announcement_text"));
  yes_button()->setText(QStringLiteral("Close"));
  // There is nothing to decide here, so the accepting button, renamed Close, is the only one left.
  cancel_button()->hide();
  widget()->setMinimumWidth(520);
}

namespace {

QStringList lines_of(const std::vector<std::string>& lines) {
  QStringList out;
  for (const auto& l : lines) out.append(QString::fromStdString(l));
  return out;
}

}  // namespace

// Unpacks the platform's record for the constructor below. A record without an address yields an
// empty string, and the address label is then built empty.
StaticIpInstructionsDialog::StaticIpInstructionsDialog(const QString& account_label,
                                                       const platform_api::StaticIp& static_ip, QWidget* parent)
    : StaticIpInstructionsDialog(account_label, static_ip.rotation,
                                 QString::fromStdString(static_ip.static_ip.value_or(std::string())),
                                 lines_of(static_ip.instructions), parent) {}

// The rotation flag changes the title only: the account, address, instructions and closing note
// are built the same way in both cases.
StaticIpInstructionsDialog::StaticIpInstructionsDialog(const QString& account_label, bool rotation,
                                                       const QString& static_ip, const QStringList& instructions,
                                                       QWidget* parent)
    : FitsItsWindow(parent) {
  const theme::ShellPalette shell;  // the shell's theme even while a tool is dark
  theme::pin_shell_theme(this);
  setObjectName(QStringLiteral("static_ip_instructions_dialog"));
  add_title(rotation ? QStringLiteral("Your static IP has changed") : QStringLiteral("Whitelist your static IP"));
  add_text(account_label, theme::TEXT, 13, QStringLiteral("static_ip_account"));
  add_text(static_ip, theme::ACCENT, 15, QStringLiteral("static_ip_address"), true);
  int n = 0;
  for (const QString& line : instructions) {
    // Numbering starts at 0 and follows the list: three instructions become
    // static_ip_instruction_0 to static_ip_instruction_2. An empty list adds no labels, and the
    // note follows the address directly.
    add_text(line, theme::TEXT, 13, QStringLiteral("static_ip_instruction_%1").arg(n++));
  }
  add_text(QStringLiteral("Connect only after you have saved this address at your broker. Logging in before then "
                          "binds the session to the old address and orders are refused."),
           theme::MUTED, 12, QStringLiteral("static_ip_note"));
  yes_button()->setText(QStringLiteral("I have whitelisted it"));
  cancel_button()->setText(QStringLiteral("Not yet"));
  widget()->setMinimumWidth(560);
}

ConfirmStaticIpRequest::ConfirmStaticIpRequest(const QString& account_label, const QString& message, QWidget* parent)
    : FitsItsWindow(parent) {
  const theme::ShellPalette shell;  // the shell's theme even while a tool is dark
  theme::pin_shell_theme(this);
  setObjectName(QStringLiteral("confirm_static_ip_request"));
  add_title(QStringLiteral("Get a static IP"));
  add_text(account_label, theme::TEXT, 13, QStringLiteral("static_ip_account"));
  // Trimming serves only the test for a blank message. A message of spaces gets the default words,
  // while any other is shown exactly as it came.
  const QString words = message.trimmed().isEmpty()
                            ? QStringLiteral(
                                  "The platform will assign a static IP to this broker account. You will "
                                  "need to whitelist it at your broker before trading.")
                            : message;
  add_text(words, theme::MUTED, 13, QStringLiteral("static_ip_message"));
  yes_button()->setText(QStringLiteral("Get static IP"));
  cancel_button()->setText(QStringLiteral("Cancel"));
  widget()->setMinimumWidth(520);
}

RestartForNewDayDialog::RestartForNewDayDialog(const QString& reason, QWidget* parent) : FitsItsWindow(parent) {
  const theme::ShellPalette shell;  // the shell's theme even while a tool is dark
  theme::pin_shell_theme(this);
  setObjectName(QStringLiteral("restart_for_new_day_dialog"));
  add_title(QStringLiteral("Start today's session"));
  add_text(reason, theme::TEXT, 13, QStringLiteral("restart_reason"));
  add_text(QStringLiteral("Close any open positions you are watching before restarting."), theme::AMBER, 12,
           QStringLiteral("restart_warning"), true);
  yes_button()->setText(QStringLiteral("Restart now"));
  cancel_button()->setText(QStringLiteral("Later"));
  widget()->setMinimumWidth(520);
  // Comes last, so that the fit is made with the texts, button words and minimum width already in
  // place.
  size_once();
}

}  // namespace velmora::ui
