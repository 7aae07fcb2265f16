#pragma once

// "Help": three ways to reach support, each handed to the desktop (mail program, dialler, chat).

#include "ui/page.h"

#include <memory>
#include <string>

class QLabel;
class QPushButton;

namespace velmora::platform {
class OsHandoff;
}

namespace velmora::ui {

// Support's addresses; set in the build (VELMORA_SUPPORT_EMAIL, _PHONE, _CHAT).
struct SupportContacts {
  std::string email;
  std::string phone;
  std::string chat_link;
};
SupportContacts support_contacts();

class HelpPage : public Page {
  Q_OBJECT
 public:
  explicit HelpPage(shell::AppContext* ctx, QWidget* parent = nullptr, std::shared_ptr<platform::OsHandoff> os = {},
                    SupportContacts contacts = support_contacts());

  Q_INVOKABLE void _style();

  QPushButton* email_button() const { return email_; }
  QPushButton* phone_button() const { return phone_; }
  QPushButton* chat_button() const { return chat_; }
  QLabel* note() const { return note_; }
  QWidget* form() const { return form_; }

  static void register_page();

 private:
  void hand_off(const std::string& target);

  std::shared_ptr<platform::OsHandoff> os_;
  QWidget* form_ = nullptr;
  QPushButton* email_ = nullptr;
  QPushButton* phone_ = nullptr;
  QPushButton* chat_ = nullptr;
  QLabel* note_ = nullptr;
};

// A titled page with one word-wrapped paragraph, for a page without content of its own.
class PlaceholderPage : public Page {
  Q_OBJECT
 public:
  PlaceholderPage(shell::AppContext* ctx, const QString& object_name, const QString& title, const QString& text,
                  QWidget* parent = nullptr);
  QLabel* text_label() const { return text_; }

 private:
  QLabel* text_ = nullptr;
};

}  // namespace velmora::ui
