/*
 * Builds the sign-in form, fills it with what an earlier sign-in left behind and runs the login.
 * The constructor lays out the widgets and then prefills them; after that Enter or the button
 * leads to submit, which hands the login to a worker and comes back through signed_in or failed.
 * Two stores stand behind the form: the state store keeps the remember choice and an older plain
 * email, the secret store keeps the email and password together. Failures to write or clear either
 * store are logged and do not stop a sign-in. The fields and button are locked from the moment a
 * login starts until one of its two outcomes arrives.
 */
#include "ui/login_window.h"

#include "base/app_info.h"
#include "base/config.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/secret_store.h"
#include "base/state_store.h"
#include "platform_api/desktop.h"
#include "ui/kit/icons.h"
#include "ui/kit/widgets.h"
#include "ui/splash.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

namespace velmora::ui {
namespace {

// The text is plain, so a "<" in it is shown and not read as markup. `style` holds bare
// declarations, which are put inside a QLabel rule: "color: red;" becomes "QLabel { background:
// transparent; color: red; }".
QLabel* text_label(const QString& text, const QString& style, QWidget* parent, const QString& name = {}) {
  auto* l = new QLabel(text, parent);
  if (!name.isEmpty()) l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  l->setStyleSheet(QStringLiteral("QLabel { background: transparent; %1 }").arg(style));
  return l;
}

// Gives an empty string for a non-object, a missing key or a value of another type, so callers
// need one emptiness check and no exception handling for odd data: {"email": 5} reads as empty.
QString json_text(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

}  // namespace

// A null client is replaced by a default one, so submit can use client_ unchecked. build must run
// before prefill, which writes to the widgets it creates.
LoginWindow::LoginWindow(std::shared_ptr<platform_api::DesktopClient> client, QWidget* parent)
    : QWidget(parent),
      client_(client ? std::move(client) : platform_api::make_client({}, {})),
      state_(std::make_unique<base::StateStore>(base::state_file())),
      secrets_(std::make_unique<base::SecretStore>(base::secrets_path())),
      icon_path_(app_icon_path()) {
  // Qt needs the type registered before a queued signal can carry it between threads.
  qRegisterMetaType<platform_api::LoginResult>();
  setObjectName(QStringLiteral("login_window"));
  build();
  prefill();
}

// Defined here because the stores' full types are included above, and deleting through a
// unique_ptr needs them.
LoginWindow::~LoginWindow() = default;

// Makes every widget and connects the submit paths; the remember box is connected later, in
// prefill, once its stored value is set.
void LoginWindow::build() {
  // The sign-in window is the shell's: it keeps the shell's theme whatever an open tool chose.
  theme::pin_shell_theme(this);
  // Stays in scope while the theme colours below are written into style strings; _set_status
  // likewise makes its own before reading a colour.
  const theme::ShellPalette shell;
  setWindowTitle(QStringLiteral("%1 %2").arg(QString::fromUtf8(APP_NAME), QString::fromUtf8(APP_VERSION)));
  if (!icon_path_.isEmpty()) setWindowIcon(QIcon(icon_path_));
  setFixedSize(940, 580);
  // The object name in the selector keeps this background from spreading to the child widgets.
  setStyleSheet(QStringLiteral("QWidget#login_window { background: %1; }").arg(theme::BG));
  // A plain QWidget subclass paints a style sheet background only with this attribute set.
  setAttribute(Qt::WA_StyledBackground);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  // Brand panel.
  auto* brand = new QFrame(this);
  brand->setObjectName(QStringLiteral("brand_panel"));
  brand->setFixedWidth(430);
  brand->setStyleSheet(QStringLiteral("QFrame#brand_panel { background: %1; }").arg(theme::BRAND_GRADIENT));
  auto* bc = new QVBoxLayout(brand);
  bc->setContentsMargins(40, 44, 40, 36);
  bc->setSpacing(10);
  auto* head = new QHBoxLayout();
  head->setSpacing(0);
  if (!icon_path_.isEmpty()) {
    auto* logo = new QLabel(brand);
    logo->setObjectName(QStringLiteral("brand_logo"));
    // Fits the icon within 44 by 44 without stretching it: a 256 by 128 image becomes 44 by 22.
    logo->setPixmap(QPixmap(icon_path_).scaled(44, 44, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    head->addWidget(logo);
    head->addSpacing(10);
  }
  head->addWidget(
      text_label(QString::fromUtf8(APP_NAME),
                 QStringLiteral("color: #ffffff; font-size: 26px; font-weight: 700; letter-spacing: 0.5px;"), brand,
                 QStringLiteral("brand_name")));
  head->addStretch(1);
  bc->addLayout(head);
  bc->addSpacing(28);
  auto* promise = new QLabel(
      QStringLiteral("<div style=\"line-height: 110%;\">One login.<br>Every broker.<br>All your tools.</div>"), brand);
  promise->setObjectName(QStringLiteral("brand_promise"));
  promise->setTextFormat(Qt::RichText);  // our own fixed words, three lines
  promise->setStyleSheet(
      QStringLiteral("QLabel { background: transparent; color: #ffffff; font-size: 34px; font-weight: 700; }"));
  bc->addWidget(promise);
  bc->addWidget(text_label(QStringLiteral("The Velmora platform, running on your desk."),
                           QStringLiteral("color: %1; font-size: 14px; font-weight: 600;").arg(theme::ACCENT), brand,
                           QStringLiteral("brand_tag")));
  bc->addSpacing(26);
  const struct {
    kit::Icon icon;
    const char* title;
    const char* body;
  } proofs[] = {
      {kit::Icon::people, "Connect each broker once", "The daily token is shared by every app inside."},
      {kit::Icon::globe, "Static IP managed for you", "Issued by the platform, whitelisted once, never typed."},
      {kit::Icon::speed, "Orders leave from this PC", "Local execution over a warm tunnel. No detours."},
  };
  // Numbers the object names, so the three rows end in _0, _1 and _2 and each label can be found
  // by name.
  int n = 0;
  for (const auto& p : proofs) {
    auto* proof = new QHBoxLayout();
    proof->setSpacing(12);
    auto* ic = new QLabel(brand);
    ic->setObjectName(QStringLiteral("brand_proof_icon_%1").arg(n));
    ic->setPixmap(kit::icon_pixmap(p.icon, 20, Qt::white));
    ic->setFixedSize(20, 20);
    ic->setStyleSheet(QStringLiteral("background: transparent;"));
    proof->addWidget(ic, 0, Qt::AlignTop);
    auto* words = new QVBoxLayout();
    words->setSpacing(2);
    words->addWidget(text_label(QString::fromUtf8(p.title),
                                QStringLiteral("color: #ffffff; font-size: 14px; font-weight: 600;"), brand,
                                QStringLiteral("brand_proof_title_%1").arg(n)));
    auto* body =
        text_label(QString::fromUtf8(p.body), QStringLiteral("color: rgba(255, 255, 255, 0.72); font-size: 12px;"),
                   brand, QStringLiteral("brand_proof_body_%1").arg(n));
    body->setWordWrap(true);
    words->addWidget(body);
    proof->addLayout(words, 1);
    bc->addLayout(proof);
    bc->addSpacing(6);
    ++n;
  }
  bc->addStretch(1);
  bc->addWidget(text_label(QStringLiteral("Corvanth  ·  Velmora Desktop"),
                           QStringLiteral("color: rgba(255, 255, 255, 0.5); font-size: 11px;"), brand,
                           QStringLiteral("brand_footer")));
  row->addWidget(brand);

  // Form panel.
  auto* form = new QWidget(this);
  form->setObjectName(QStringLiteral("form_panel"));
  auto* fc = new QVBoxLayout(form);
  // The form gets the 510 pixels left of 940 beside the 430 wide brand panel; with 64 on either
  // side the fields are 382 wide.
  fc->setContentsMargins(64, 0, 64, 18);
  fc->setSpacing(0);
  // This stretch and the equal one after the button centre the fields vertically, while the footer
  // stays at the bottom.
  fc->addStretch(1);
  fc->addWidget(text_label(QStringLiteral("Sign in"),
                           QStringLiteral("color: %1; font-size: 28px; font-weight: 700;").arg(theme::TEXT), form,
                           QStringLiteral("form_title")));
  fc->addWidget(text_label(QStringLiteral("Use your Velmora web account. No broker details here."),
                           QStringLiteral("color: %1; font-size: 13px;").arg(theme::MUTED), form,
                           QStringLiteral("form_hint")));
  fc->addSpacing(26);
  email_ = new kit::LineEdit(form);
  email_->setObjectName(QStringLiteral("email"));
  email_->setPlaceholderText(QStringLiteral("Email"));
  email_->setClearButtonEnabled(true);
  email_->setFixedHeight(40);
  fc->addWidget(email_);
  fc->addSpacing(10);
  password_ = new kit::PasswordLineEdit(form);
  password_->setObjectName(QStringLiteral("password"));
  password_->setPlaceholderText(QStringLiteral("Password"));
  password_->setFixedHeight(40);
  fc->addWidget(password_);
  fc->addSpacing(8);
  remember_ = new kit::CheckBox(QStringLiteral("Remember my credentials"), form);
  remember_->setObjectName(QStringLiteral("remember"));
  fc->addWidget(remember_);
  fc->addSpacing(6);
  status_ = new kit::CaptionLabel(QString(), form);
  status_->setObjectName(QStringLiteral("status"));
  status_->setTextFormat(Qt::PlainText);  // platform error texts are shown as they are, never as markup
  status_->setWordWrap(true);
  // Holds room for the message even when empty, so a short one does not push the button down.
  status_->setMinimumHeight(34);
  fc->addWidget(status_);
  button_ = new kit::PrimaryPushButton(QStringLiteral("Sign in"), form);
  button_->setObjectName(QStringLiteral("sign_in"));
  button_->setFixedHeight(42);
  fc->addWidget(button_);
  fc->addStretch(1);
  QString host = QString::fromStdString(base::api_host());
  // Drops the 8 characters of the scheme for display; a host with another scheme is shown whole.
  if (host.startsWith(QLatin1String("https://"))) host = host.mid(8);
  auto* footer = text_label(QStringLiteral("v%1  ·  %2").arg(QString::fromUtf8(APP_VERSION), host),
                            QStringLiteral("color: %1;").arg(theme::MUTED), form, QStringLiteral("form_footer"));
  footer->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  fc->addWidget(footer);
  row->addWidget(form, 1);

  connect(email_, &QLineEdit::returnPressed, this, [this] { password_->setFocus(); });
  connect(password_, &QLineEdit::returnPressed, this, &LoginWindow::submit);
  connect(button_, &QPushButton::clicked, this, &LoginWindow::submit);
}

void LoginWindow::prefill() {
  const nlohmann::json remember = state_->get("remember_email", true);
  // Only a stored boolean false unticks the box. A missing value, or one of another type such as
  // the text "false", leaves it ticked.
  const bool ticked = !(remember.is_boolean() && !remember.get<bool>());
  {
    // Showing the stored choice is not a new choice: with signals blocked here and the connection
    // made afterwards, remember_toggled does not run and write it back.
    const QSignalBlocker quiet(remember_);
    remember_->setChecked(ticked);
  }
  connect(remember_, &QCheckBox::toggled, this, &LoginWindow::remember_toggled);
  // With the box unticked the secret store is not read and both fields stay empty.
  if (ticked) {
    QString email;
    QString password;
    std::optional<nlohmann::json> login;
    try {
      login = secrets_->read_login();
    } catch (const std::exception&) {
      // counted as unreadable: the form starts empty
    }
    if (login) {
      email = json_text(*login, "email");
      password = json_text(*login, "password");
    } else {
      VL_INFO("ui", "remembered sign-in could not be read; starting empty");
    }
    // The plain email is only a fallback for when the secret store gave none. Any password read is
    // dropped then, since nothing ties it to that email.
    if (email.isEmpty()) {
      // Wrapped in an object so that json_text also turns a stored value that is not text into an
      // empty string.
      const QString older = json_text(nlohmann::json{{"email", state_->get("email", "")}}, "email");
      if (!older.isEmpty()) {
        email = older;
        password.clear();
      }
    }
    email_->setText(email);
    password_->set_prefilled_text(password);
  }
  if (email_->text().isEmpty()) {
    email_->setFocus();
  } else {
    password_->setFocus();
  }
}

// Unticking forgets the stored sign-in at once, even if saving the choice failed. Ticking stores
// no credentials; that waits for the next successful login.
void LoginWindow::remember_toggled(bool on) {
  try {
    state_->set("remember_email", on);
  } catch (const std::exception& e) {
    VL_ERROR("ui", "could not save the remember choice: {}", e.what());
  }
  if (!on) forget_remembered();
}

// Each store has its own try block, so a failure in one still lets the other be cleared. The
// password field is emptied too, but the typed email stays.
void LoginWindow::forget_remembered() {
  try {
    secrets_->clear_login();
  } catch (const std::exception& e) {
    VL_ERROR("ui", "could not clear the remembered sign-in: {}", e.what());
  }
  try {
    state_->set("email", "");
  } catch (const std::exception& e) {
    VL_ERROR("ui", "could not clear the remembered sign-in: {}", e.what());
  }
  password_->clear();
  password_->set_prefilled_text(QString());
}

void LoginWindow::_set_status(const QString& text, bool error) {
  const theme::ShellPalette shell;
  status_->setText(text);
  status_->setStyleSheet(
      QStringLiteral("QLabel { color: %1; background: transparent; }").arg(error ? theme::RED : theme::MUTED));
}

// The remember box is left enabled: signed_in reads it when the login returns, so a change made
// meanwhile counts.
void LoginWindow::set_busy(bool busy) {
  button_->setEnabled(!busy);
  email_->setEnabled(!busy);
  password_->setEnabled(!busy);
}

void LoginWindow::submit() {
  // Keeps a second submit from starting another login and replacing worker_ while one is running.
  if (busy()) return;
  // Spaces around the email are cut, so one made only of spaces counts as empty; the password is
  // taken exactly as typed.
  const QString email = email_->text().trimmed();
  const QString password = password_->text();
  if (email.isEmpty() || password.isEmpty()) {
    _set_status(QStringLiteral("Enter your email and password."), true);
    return;
  }
  set_busy(true);
  _set_status(QStringLiteral("Signing in…"), false);
  // The worker's lambda holds its own share of the client and gets the credentials as copies, so
  // it does not touch the window. The success callback carries the same email and password, so
  // what gets remembered is what was signed in with, not what the fields hold later.
  worker_ = shell::run_in_thread(
      this, [client = client_](std::string e, std::string p) { return client->login(e, p); },
      [this, email, password](platform_api::LoginResult result) { signed_in(result, email, password); },
      [this](const QString& text) { failed(text); }, email.toStdString(), password.toStdString());
}

void LoginWindow::signed_in(const platform_api::LoginResult& result, const QString& email, const QString& password) {
  set_busy(false);
  const bool remember = remember_->isChecked();
  try {
    state_->set("remember_email", remember);
    state_->set("email", "");  // the plain copy of older builds retires on every sign-in
  } catch (const std::exception& e) {
    VL_ERROR("ui", "could not update state.json after sign-in: {}", e.what());
  }
  // Credentials are stored only here, after the platform has accepted them, so a mistyped password
  // does not replace a remembered one.
  if (remember) {
    try {
      secrets_->set_login(email.toStdString(), password.toStdString());
    } catch (const std::exception& e) {
      VL_ERROR("ui", "could not save the remembered sign-in: {}", e.what());
    }
  } else {
    forget_remembered();
  }
  VL_INFO("ui", "signed in as {} with {} broker account(s)", result.user.email, result.broker_accounts.size());
  // Emitted last, when both stores have been dealt with, and nothing here uses the window after
  // the receivers have run.
  Q_EMIT logged_in(result);
}

// The fields are enabled first because a disabled widget cannot take focus. The password is
// selected so that typing replaces it, while the email is kept for the next try.
void LoginWindow::failed(const QString& text) {
  set_busy(false);
  _set_status(text, true);
  password_->setFocus();
  password_->selectAll();
}

}  // namespace velmora::ui
