/*
 * Turns a set of support contacts into clickable rows. The constructor builds a mailto: target, a
 * tel: target and a chat link, and stores each in its button's click handler; a click passes that
 * string to hand_off, which asks the OsHandoff object to open it. Contacts and hand-off object can
 * be passed in, and the registered factory uses the defaults for both. A second, simpler page
 * shows a single paragraph of given text.
 */
#include "ui/pages/help_page.h"

#include "base/log.h"
#include "platform/os_handoff.h"
#include "ui/kit/widgets.h"
#include "ui/page_registry.h"
#include "ui/theme.h"

#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace velmora::ui {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Removes spaces and tabs but keeps every other character, so "+00 12 34" becomes "+001234" while
// hyphens and brackets stay.
std::string without_blanks(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\t'; });
  return text;
}

}  // namespace

SupportContacts support_contacts() { return {VELMORA_SUPPORT_EMAIL, VELMORA_SUPPORT_PHONE, VELMORA_SUPPORT_CHAT}; }

// A null os is replaced by platform::os_handoff(), so hand_off can use os_ without a check of its
// own.
HelpPage::HelpPage(shell::AppContext* ctx, QWidget* parent, std::shared_ptr<platform::OsHandoff> os,
                   SupportContacts contacts)
    : Page(ctx, QStringLiteral("help"), QStringLiteral("Help"),
           QStringLiteral("Support for Velmora. We answer on all three."), parent),
      os_(os ? std::move(os) : platform::os_handoff()) {
  form_ = new QWidget(view());
  form_->setObjectName(QStringLiteral("help_form"));
  form_->setMaximumWidth(560);
  auto* grid = new QGridLayout(form_);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(16);
  grid->setVerticalSpacing(10);
  grid->setColumnStretch(1, 1);

  int rows = 0;
  // Captures locals by reference, so it may run only inside this constructor. The target is the
  // exception: it is moved into the click handler, which must still hold it long after the
  // constructor returns.
  auto row = [&](const QString& label, const QString& text, const QString& tip, const QString& name,
                 std::string target) {
    const int r = rows++;
    grid->addWidget(new QLabel(label, form_), r, 0, Qt::AlignLeft | Qt::AlignVCenter);
    auto* button = new kit::PushButton(text, form_);
    button->setObjectName(name);
    button->setToolTip(tip);
    connect(button, &QPushButton::clicked, this, [this, target = std::move(target)] { hand_off(target); });
    grid->addWidget(button, r, 1, Qt::AlignLeft | Qt::AlignVCenter);
    return button;
  };
  email_ = row(QStringLiteral("Email support"), q(contacts.email),
               QStringLiteral("Opens your mail app with a message to support"), QStringLiteral("help_email_btn"),
               "mailto:" + contacts.email);
  phone_ = row(QStringLiteral("Mobile support"), q(contacts.phone), QStringLiteral("Opens your phone or dialler app"),
               QStringLiteral("help_phone_btn"), "tel:" + without_blanks(contacts.phone));
  // The phone number appears just in the tool tip here; the click opens chat_link unchanged.
  chat_ = row(QStringLiteral("WhatsApp support"), QStringLiteral("Chat on WhatsApp"),
              QStringLiteral("Opens WhatsApp and starts a chat with ") + q(contacts.phone),
              QStringLiteral("help_chat_btn"), contacts.chat_link);
  body()->addWidget(form_);

  note_ = new QLabel(QStringLiteral("Sending your logs with the first message saves a round trip \u2014 Profile and "
                                    "Settings has a one-click button for it."),
                     view());
  note_->setObjectName(QStringLiteral("help_note"));
  note_->setWordWrap(true);
  body()->addWidget(note_);
  body()->addStretch(1);
  // Must come after note_ is created, because _style() dereferences it.
  _style();
}

void HelpPage::_style() {
  theme::paint_labels(this);
  note_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(theme::MUTED));
}

// A std::exception from the hand-off ends here as a logged warning, since it must not escape from
// a click handler into Qt's event loop.
void HelpPage::hand_off(const std::string& target) {
  try {
    os_->open(target);
  } catch (const std::exception& e) {
    VL_WARN("ui", "help: could not open {}: {}", target, e.what());
  }
}

void HelpPage::register_page() {
  ui::register_page(QStringLiteral("help"),
                    [](shell::AppContext* ctx, QWidget* parent) -> Page* { return new HelpPage(ctx, parent); });
}

PlaceholderPage::PlaceholderPage(shell::AppContext* ctx, const QString& object_name, const QString& title,
                                 const QString& text, QWidget* parent)
    : Page(ctx, object_name, title, {}, parent) {
  text_ = new kit::BodyLabel(text, view());
  text_->setObjectName(object_name + QStringLiteral("_text"));
  text_->setWordWrap(true);
  body()->addWidget(text_);
  body()->addStretch(1);
}

}  // namespace velmora::ui
