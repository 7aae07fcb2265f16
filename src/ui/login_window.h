#pragma once

#include "platform_api/models.h"
#include "shell/workers.h"

#include <QWidget>

#include <memory>

class QLabel;

namespace velmora::base {
class SecretStore;
class StateStore;
}  // namespace velmora::base
namespace velmora::platform_api {
class DesktopClient;
}

namespace velmora::ui {

namespace kit {
class CheckBox;
class LineEdit;
class PasswordLineEdit;
class PushButton;
}  // namespace kit

// The only place the platform e-mail and password are typed. Signs in on a worker, remembers the
// sign-in in the secret store when asked to (the default), and hands the result on through
// `logged_in`.
class LoginWindow : public QWidget {
  Q_OBJECT
 public:
  explicit LoginWindow(std::shared_ptr<platform_api::DesktopClient> client = nullptr, QWidget* parent = nullptr);
  ~LoginWindow() override;

  void submit();
  void _set_status(const QString& text, bool error);

  kit::LineEdit* email_field() const { return email_; }
  kit::PasswordLineEdit* password_field() const { return password_; }
  kit::CheckBox* remember_box() const { return remember_; }
  kit::PushButton* sign_in_button() const { return button_; }
  QLabel* status_label() const { return status_; }
  bool busy() const { return shell::alive(worker_); }
  const shell::WorkerHandle& worker() const { return worker_; }

 Q_SIGNALS:
  void logged_in(const velmora::platform_api::LoginResult& result);

 private:
  void build();
  void prefill();
  void remember_toggled(bool on);
  void forget_remembered();
  void set_busy(bool busy);
  void signed_in(const platform_api::LoginResult& result, const QString& email, const QString& password);
  void failed(const QString& text);

  std::shared_ptr<platform_api::DesktopClient> client_;
  std::unique_ptr<base::StateStore> state_;
  std::unique_ptr<base::SecretStore> secrets_;
  shell::WorkerHandle worker_;
  QString icon_path_;

  kit::LineEdit* email_ = nullptr;
  kit::PasswordLineEdit* password_ = nullptr;
  kit::CheckBox* remember_ = nullptr;
  kit::PushButton* button_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace velmora::ui

Q_DECLARE_METATYPE(velmora::platform_api::LoginResult)
