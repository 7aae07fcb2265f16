/*
 * Draws one broker account as a card and takes it through a login. Pressing Connect checks the
 * fields, saves them, asks the platform about the static IP when it can, and then runs the login
 * on a worker that stores the session. Results come back through callbacks, which clear the busy
 * flag, repaint the card, show a toast and announce the new state on the signal bus. The status
 * pill is worked out afresh from the busy state and the session store, so text put there by hand
 * lasts only until the next refresh. Cards can be rebuilt during a login, hence the weak pointers
 * and the lookup by account key.
 */
#include "ui/pages/account_card.h"

#include "base/india_day.h"

#include "base/activity_log.h"
#include "base/log.h"
#include "base/secret_store.h"
#include "brokers/background.h"
#include "brokers/broker_session.h"
#include "brokers/connect.h"
#include "brokers/registry.h"
#include "brokers/session_store.h"
#include "engine/activity.h"
#include "marketdata/market_data_hub.h"
#include "platform_api/desktop.h"
#include "shell/app_context.h"
#include "shell/signal_bus.h"
#include "ui/dialogs.h"
#include "ui/kit/notices.h"
#include "ui/kit/widgets.h"
#include "ui/screen.h"
#include "ui/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QTimeZone>
#include <QVBoxLayout>

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

namespace velmora::ui {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Used in object names, where a key such as "a:b" becomes "a_b".
QString safe_name(const std::string& key) { return q(key).replace(QLatin1Char(':'), QLatin1Char('_')); }

// The wall time of a local time point, as the shell's time helpers read it.
// A machine wall time as India's wall time: the cards speak of the trading day's clock.
QDateTime to_qt(base::LocalTime t) {
  const auto utc = base::from_local(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(utc.time_since_epoch()).count();
  // QTimeZone takes its offset in seconds, so India's 330 minutes become 19800. The instant stays
  // the same and only the clock it is shown on changes.
  return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone(static_cast<int>(base::INDIA_UTC_OFFSET.count() * 60)));
}

QString muted_css(int px, const QString& extra = {}) {
  return QStringLiteral("color: %1; font-size: %2px;%3").arg(theme::MUTED).arg(px).arg(extra);
}

// Queued onto the GUI thread from any thread.
void refresh_cards_of(const std::string& key) {
  // Only the key travels to the GUI thread. Cards are looked up when the call is delivered, so one
  // deleted in between is simply not found and a rebuilt one is.
  QMetaObject::invokeMethod(
      qApp,
      [key] {
        for (QWidget* w : QApplication::allWidgets()) {
          auto* card = qobject_cast<AccountCard*>(w);
          if (card && card->key() == key) card->refresh_status();
        }
      },
      Qt::QueuedConnection);
}

}  // namespace

ConnectFn default_connect() {
  return [](brokers::ConnectContext& ctx, platform_api::BrokerAccount& account,
            const std::map<std::string, std::string>& values, const std::function<void(const std::string&)>& progress) {
    return brokers::connect_account(ctx, account, values, progress);
  };
}

ConnectingFn default_connecting() {
  return [](const std::string& key) { return brokers::connecting(key); };
}

int ip_version(const std::string& address) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, address.c_str(), buf) == 1) return 4;
  std::string bare = address;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (::inet_pton(AF_INET6, bare.c_str(), buf) == 1) return 6;
  return 0;
}

AccountCard::AccountCard(platform_api::BrokerAccount account, std::shared_ptr<shell::AppContext> ctx, QWidget* parent,
                         ConnectFn connect_fn, ConnectingFn connecting_fn)
    : QFrame(parent),
      account_(std::move(account)),
      ctx_(std::move(ctx)),
      connect_fn_(connect_fn ? std::move(connect_fn) : default_connect()),
      connecting_fn_(connecting_fn ? std::move(connecting_fn) : default_connecting()) {
  // Read from the member, because the constructor's parameter has already been moved from.
  const std::string key = account_.key();
  setObjectName(QStringLiteral("account_") + q(key));
  setProperty("vl_account_card", true);
  setFixedWidth(CARD_WIDTH);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Maximum);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(18, 14, 18, 14);
  root->setSpacing(8);

  // Head: badge, label, client id.
  auto* head = new QHBoxLayout;
  head->setSpacing(12);
  const QString broker = q(account_.broker);
  auto* badge = new theme::Badge(theme::initials(broker), theme::broker_gradient(broker), 34, this);
  head->addWidget(badge, 0, Qt::AlignTop);
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  name_ = new kit::StrongBodyLabel(label(), this);
  client_ = new kit::CaptionLabel(QStringLiteral("Client ID ") + q(account_.client_id), this);
  names->addWidget(name_);
  names->addWidget(client_);
  head->addLayout(names, 1);
  root->addLayout(head);

  auto* pills = new QHBoxLayout;
  pills->setSpacing(6);
  // Both pills start blank; the _style() call at the end of the constructor fills them in through
  // refresh_static_ip() and refresh_status().
  status_ = new theme::Pill({}, {}, this);
  ip_pill_ = new theme::Pill({}, {}, this);
  pills->addWidget(status_);
  pills->addWidget(ip_pill_);
  pills->addStretch(1);
  root->addLayout(pills);

  failure_ = new kit::CaptionLabel({}, this);
  failure_->setWordWrap(true);
  failure_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Failure text comes from exceptions and bus messages, so it is shown literally and markup in it
  // is not interpreted.
  failure_->setTextFormat(Qt::PlainText);
  failure_->hide();
  root->addWidget(failure_);

  ip_caption_ = new kit::CaptionLabel({}, this);
  root->addWidget(ip_caption_);
  auto* ip_row = new QHBoxLayout;
  ip_row->setSpacing(6);
  ip_box_ = new kit::LineEdit(this);
  ip_box_->setReadOnly(true);
  ip_box_->setPlaceholderText(QStringLiteral("Not assigned yet"));
  ip_box_->setObjectName(QStringLiteral("staticip_") + safe_name(key));
  get_ip_ = new kit::PushButton(QStringLiteral("Get static IP"), this);
  get_ip_->hide();
  ip_row->addWidget(ip_box_, 1);
  ip_row->addWidget(get_ip_);
  root->addLayout(ip_row);
  ip_line_ = new kit::CaptionLabel({}, this);
  ip_line_->setWordWrap(true);
  root->addWidget(ip_line_);
  blank_hint_ = new kit::CaptionLabel(QStringLiteral("To use your system IP, leave this field blank."), this);
  root->addWidget(blank_hint_);

  const std::string redirect = brokers::redirect_url(account_.broker);
  // The three redirect labels are created together or stay null together, which is why _style()
  // tests just one of them.
  if (!redirect.empty()) {
    auto* row = new QHBoxLayout;
    redirect_caption_ = new kit::CaptionLabel(QStringLiteral("REDIRECT URL"), this);
    auto* copy = new kit::PushButton(QStringLiteral("Copy"), this);
    copy->setObjectName(QStringLiteral("copy_redirect"));
    copy->setFixedWidth(64);
    row->addWidget(redirect_caption_);
    row->addStretch(1);
    row->addWidget(copy);
    root->addLayout(row);
    redirect_ = new kit::CaptionLabel(q(redirect), this);
    redirect_->setObjectName(QStringLiteral("redirect_") + safe_name(key));
    redirect_->setWordWrap(true);
    redirect_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    root->addWidget(redirect_);
    redirect_hint_ = new kit::CaptionLabel(q(brokers::redirect_hint(account_.broker)), this);
    redirect_hint_->setWordWrap(true);
    root->addWidget(redirect_hint_);
    connect(copy, &QPushButton::clicked, this, &AccountCard::copy_redirect);
  }

  // Credentials.
  auto* form = new QFormLayout;
  form->setContentsMargins(0, 6, 0, 0);
  form->setHorizontalSpacing(12);
  form->setVerticalSpacing(6);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  // Starts as an empty object, so with no secret store or after a failed read the card still
  // opens, with its editable fields blank.
  nlohmann::json saved = nlohmann::json::object();
  if (ctx_ && ctx_->secrets()) {
    try {
      saved = ctx_->secrets()->get_credentials(key);
    } catch (const std::exception& e) {
      VL_WARN("ui", "credentials of {} not read: {}", key, e.what());
    }
  }
  for (const auto& field : brokers::fields_for(account_.broker)) {
    auto* name = new kit::BodyLabel(q(field.label), this);
    name->setFixedWidth(LABEL_WIDTH);
    name->setWordWrap(true);
    name->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QLineEdit* edit = field.secret ? static_cast<QLineEdit*>(new kit::PasswordLineEdit(this)) : new kit::LineEdit(this);
    edit->setMinimumWidth(180);
    edit->setObjectName(QStringLiteral("field_") + q(field.key));
    // A field owned by the platform is filled from the account record, and a saved value under the
    // same key is ignored.
    if (field.from_platform) {
      edit->setText(q(account_.client_id));
      edit->setReadOnly(true);
      edit->setToolTip(QStringLiteral("Assigned by admin on the web; cannot be changed here."));
    } else {
      if (saved.is_object()) {
        // A saved value that is not a string is skipped and the box stays blank.
        if (auto it = saved.find(field.key); it != saved.end() && it->is_string()) {
          // A saved secret goes in as prefilled text: usable, never revealed by the eye button.
          if (field.secret) {
            // The cast relies on the choice above: a secret field's box was created as a
            // PasswordLineEdit.
            static_cast<kit::PasswordLineEdit*>(edit)->set_prefilled_text(q(it->get<std::string>()));
          } else {
            edit->setText(q(it->get<std::string>()));
          }
        }
      }
      if (!field.hint.empty()) {
        edit->setPlaceholderText(q(field.hint));
        edit->setToolTip(q(field.hint));
      }
    }
    form->addRow(name, edit);
    // values() and box() read this map, so a field left out of it would be reported as missing on
    // Connect.
    boxes_[field.key] = edit;
  }
  root->addLayout(form);

  note_ =
      new kit::CaptionLabel(QStringLiteral("Stored encrypted on this PC only \u2014 support cannot recover it."), this);
  note_->setWordWrap(true);
  root->addWidget(note_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  disconnect_ = new kit::PushButton(QStringLiteral("Disconnect"), this);
  connect_ = new kit::PrimaryPushButton(QStringLiteral("Connect"), this);
  connect_->setToolTip(QStringLiteral("Save these details and connect for today"));
  buttons->addWidget(disconnect_);
  buttons->addWidget(connect_);
  root->addLayout(buttons);

  connect(connect_, &QPushButton::clicked, this, &AccountCard::connect_account);
  connect(disconnect_, &QPushButton::clicked, this, &AccountCard::disconnect_account);
  connect(get_ip_, &QPushButton::clicked, this, &AccountCard::request_static_ip);
  // Progress is queued and may arrive after the login has ended; without the busy test, a late
  // line would cover the final status.
  connect(this, &AccountCard::progress_text, this, [this](const QString& text) {
    if (busy_) set_status(QStringLiteral("progress"), text);
  });
  connect(&shell::signal_bus(), &shell::SignalBus::broker_status_changed, this, &AccountCard::on_bus);

  // Must come last, since it styles and fills widgets created throughout the constructor.
  _style();
}

QString AccountCard::label() const {
  // The card names the account as every other screen does (the broker's name and the client id),
  // unless the platform's label already calls the broker by that name ("Dhan main"): a label
  // such as "Angel" would name the broker differently here than anywhere else.
  const QString broker = q(brokers::broker_name(account_.broker));
  const QString given = q(account_.label);
  if (!given.isEmpty() && given.contains(broker, Qt::CaseInsensitive)) return given;
  return account_label(brokers::broker_name(account_.broker), account_.client_id, account_.key());
}

// The credential boxes are not touched. The refresh at the end also updates the status pill.
void AccountCard::set_account(platform_api::BrokerAccount account) {
  account_ = std::move(account);
  name_->setText(label());
  refresh_static_ip();
}

// The card's own flag covers the static-IP check, which runs before the connect function is
// called. The second test covers a login started by another card for the same account.
bool AccountCard::busy() const { return busy_ || (connecting_fn_ && connecting_fn_(account_.key())); }

void AccountCard::_style() {
  const theme::ShellPalette shell;  // a shell card, whatever theme a tool switched to
  // The property selector limits the border to the card itself. QLabel derives from QFrame, so a
  // plain QFrame rule would draw a box around each label too.
  setStyleSheet(QStringLiteral("QFrame[vl_account_card=\"true\"] { background: %1; border: 1px solid %2; "
                               "border-radius: 14px; }")
                    .arg(theme::SURFACE, theme::BORDER));
  note_->setStyleSheet(muted_css(11));
  ip_line_->setStyleSheet(muted_css(11));
  client_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::MUTED));
  failure_->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(theme::RED));
  if (redirect_caption_) {
    redirect_hint_->setStyleSheet(muted_css(11));
    redirect_caption_->setStyleSheet(muted_css(10, QStringLiteral(" font-weight: 600;")));
    redirect_->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(theme::TEXT));
  }
  ip_box_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::MUTED));
  refresh_static_ip();
}

void AccountCard::refresh_static_ip() {
  const theme::ShellPalette shell;  // a shell card, whatever theme a tool switched to
  const platform_api::StaticIp& ip = account_.static_ip;
  const std::string address = ip.static_ip.value_or(std::string());
  int version = ip_version(address);
  // With no readable address the caption goes by the broker: "Dhan" is in the list and gives IPv6,
  // while a broker outside it gives IPv4.
  if (version == 0) version = IPV6_BROKERS.contains(q(account_.broker)) ? 6 : 4;
  ip_caption_->setText(QStringLiteral("Static IP (IPv%1)").arg(version));
  ip_box_->setText(q(address));
  const bool issued = ip.issued();
  blank_hint_->setVisible(!issued);
  if (issued) {
    QString line = QStringLiteral("Static IP ") + q(address);
    if (ip.days_left) line += QStringLiteral("   \u00b7   %1 days left").arg(*ip.days_left);
    ip_line_->setText(line);
    if (ip.expiring_soon) {
      ip_pill_->set(QStringLiteral("IP changes soon"), theme::AMBER);
    } else {
      ip_pill_->set(QStringLiteral("Static IP"), theme::ACCENT);
    }
    ip_pill_->show();
    get_ip_->hide();
  } else {
    // The platform's own message takes precedence over the standard sentence, and the request
    // button appears only if the platform allows a request.
    ip_line_->setText(ip.message.empty() ? QStringLiteral("No static IP on this account. It connects and trades from "
                                                          "this computer's own internet connection.")
                                         : q(ip.message));
    ip_pill_->hide();
    get_ip_->setVisible(ip.can_request);
  }
  // Every call therefore ends by rewriting the status pill, so a caller wanting its own status
  // text must set it after this method.
  refresh_status();
}

// A running login outranks a stored session, so reconnecting shows "Connecting" even while an
// earlier session is still in the store. Disconnect depends on the session alone, Connect on the
// busy state alone.
void AccountCard::refresh_status() {
  const theme::ShellPalette shell;  // a shell card, whatever theme a tool switched to
  const bool is_busy = busy();
  std::shared_ptr<const brokers::BrokerSession> session;
  if (ctx_ && ctx_->sessions()) session = ctx_->sessions()->get(account_.key());
  if (is_busy) {
    status_->set(QStringLiteral("Connecting\u2026"), theme::ACCENT);
  } else if (session) {
    status_->set(QStringLiteral("Connected till ") + clock(to_qt(session->expires_at)), theme::GREEN);
  } else {
    status_->set(QStringLiteral("Not connected"), theme::MUTED);
  }
  enable(disconnect_, session != nullptr);
  enable(connect_, !is_busy);
  connect_->setToolTip(is_busy ? QStringLiteral("Connecting\u2026 wait for this login to finish")
                               : QStringLiteral("Save these details and connect for today"));
}

void AccountCard::enable(QPushButton* button, bool on) {
  // A focused button turned off hands Qt's focus on to the next field of the chain, another card's:
  // the card keeps it while the button is off and gives it back once the button is on again.
  if (!on && button->isEnabled() && button->hasFocus()) {
    // Focus has to move to the card before the button is disabled, because disabling a focused
    // widget makes Qt pass the focus on at once.
    focus_back_ = button;
    setFocus(Qt::OtherFocusReason);
  }
  button->setEnabled(on);
  if (on && focus_back_ == button) {
    focus_back_ = nullptr;
    // Focus goes back only if the card still holds it; if the user has moved elsewhere meanwhile,
    // it stays there.
    if (hasFocus()) button->setFocus(Qt::OtherFocusReason);
  }
}

// Without text the kind itself is made readable: "connection_failed" becomes "Connection failed".
// The next refresh_status() replaces whatever is set here.
void AccountCard::set_status(const QString& kind, const QString& text) {
  const theme::ShellPalette shell;  // a shell card, whatever theme a tool switched to
  QString shown = text;
  if (shown.isEmpty()) {
    shown = kind;
    shown.replace(QLatin1Char('_'), QLatin1Char(' '));
    if (!shown.isEmpty()) shown[0] = shown[0].toUpper();
  }
  const bool bad = kind == QLatin1String("disconnected") || kind == QLatin1String("connection_failed") ||
                   kind == QLatin1String("failed") || kind == QLatin1String("error");
  status_->set(shown, bad ? theme::RED : theme::ACCENT);
}

QString AccountCard::status_text() const { return status_->text(); }
QString AccountCard::failure_text() const { return failure_->text(); }

// Returns null for a key the broker has no field for.
QLineEdit* AccountCard::box(const std::string& field_key) const {
  auto it = boxes_.find(field_key);
  return it == boxes_.end() ? nullptr : it->second;
}

std::map<std::string, std::string> AccountCard::values() const {
  std::map<std::string, std::string> out;
  for (const auto& [key, edit] : boxes_) out[key] = edit->text().toStdString();
  return out;
}

// Empty text hides the label, so set_failure({}) is the way to clear an old error.
// refresh_status() leaves this label alone, and the reason outlasts changes of the pill.
void AccountCard::set_failure(const QString& text) {
  failure_->setText(text);
  failure_->setVisible(!text.isEmpty());
}

void AccountCard::toast(int level, const QString& title, const QString& text) {
  // The toast is shown on the top-level window rather than on the card, which may be replaced
  // while the toast is up.
  QWidget* host = window();
  const auto lvl = static_cast<kit::InfoLevel>(level);
  kit::InfoBar::show_on(host, lvl, title, text, lvl == kit::InfoLevel::error ? ERROR_TOAST_MS : TOAST_MS);
}

void AccountCard::copy_redirect() {
  const std::string redirect = brokers::redirect_url(account_.broker);
  if (redirect.empty()) return;
  QApplication::clipboard()->setText(q(redirect));
  toast(static_cast<int>(kit::InfoLevel::success), QStringLiteral("Redirect URL copied"),
        QStringLiteral("Paste it into your ") + q(account_.broker) + QStringLiteral(" API app and save."));
}

void AccountCard::request_static_ip() {
  if (!ctx_ || !ctx_->client() || account_.platform_id.empty()) return;
  {
    ConfirmStaticIpRequest ask(label(), q(account_.static_ip.message), window());
    // exec() runs a nested event loop in which the page can delete this card. The pointer must be
    // tested before any member is used again.
    QPointer<AccountCard> alive(this);
    const bool confirmed = ask.exec();
    if (!alive || !confirmed) return;
  }
  get_ip_->setEnabled(false);
  auto client = ctx_->client();
  // The work function captures the client and not the card, whose fields belong to the GUI thread.
  // The two callbacks do touch widgets, so they rely on being delivered on that thread.
  ip_worker_ = shell::run_in_thread(
      this, [client](std::string platform_id) { return client->static_ip(platform_id, "request"); },
      [this](platform_api::StaticIp state) {
        get_ip_->setEnabled(true);
        // The new state is stored first because refresh_static_ip() draws from account_.
        account_.static_ip = state;
        ctx_->set_proxy(account_.key(), state.proxy);
        refresh_static_ip();
        // A refusal arrives as a normal reply, not through the error callback, so it is tested
        // before the two successful outcomes.
        if (state.state == "refused") {
          toast(static_cast<int>(kit::InfoLevel::warning), QStringLiteral("Static IP not issued"), q(state.message));
        } else if (state.whitelist_required && !state.instructions.empty()) {
          QStringList lines;
          for (const auto& line : state.instructions) lines << q(line);
          StaticIpInstructionsDialog info(label(), state.rotation, q(state.static_ip.value_or("")), lines, window());
          // Nothing here uses the card after this nested event loop. Code added below it would
          // need a liveness check like the one in connect_account().
          info.exec();
        } else {
          toast(static_cast<int>(kit::InfoLevel::success), QStringLiteral("Static IP assigned"),
                state.message.empty() ? q(state.static_ip.value_or("")) + QStringLiteral(" is now yours.")
                                      : q(state.message));
        }
      },
      [this](const QString& error) {
        get_ip_->setEnabled(true);
        toast(static_cast<int>(kit::InfoLevel::error), QStringLiteral("Static IP"), error);
      },
      account_.platform_id);
}

// Runs in stages: check the fields, save them, check the static IP, then log in. Missing fields
// stop it before anything is saved or marked busy.
void AccountCard::connect_account() {
  // Busy covers a login of this account started by an earlier card, too.
  if (busy() || !ctx_) return;
  std::map<std::string, std::string> typed = values();
  const auto missing = brokers::missing_fields(account_.broker, typed);
  if (!missing.empty()) {
    QStringList labels;
    for (const auto& m : missing) labels << q(m);
    toast(static_cast<int>(kit::InfoLevel::warning), QStringLiteral("Missing details"),
          QStringLiteral("Please fill: ") + labels.join(QStringLiteral(", ")));
    return;
  }
  if (ctx_ && ctx_->secrets()) {
    nlohmann::json fields = nlohmann::json::object();
    // Goes by the broker's field list, so exactly those keys are saved, including the ones filled
    // in by the platform.
    for (const auto& field : brokers::fields_for(account_.broker)) fields[field.key] = typed[field.key];
    try {
      ctx_->secrets()->set_credentials(account_.key(), fields);
    } catch (const std::exception& e) {
      // The login may still work; the details just are not remembered for tomorrow, and the
      // trader is told so rather than finding an empty card next time.
      VL_WARN("ui", "credentials of {} not saved: {}", account_.key(), e.what());
      toast(static_cast<int>(kit::InfoLevel::warning), QStringLiteral("Details not saved"),
            QStringLiteral("These details could not be saved on this computer, so they will not be filled in "
                           "next time. Connecting goes ahead."));
    }
  }
  // From here each way out has to clear the flag: connected(), connect_failed() or the declined
  // whitelist dialog. A path that forgot it would leave Connect disabled on this card.
  busy_ = true;
  enable(connect_, false);
  set_failure({});
  refresh_status();
  // Without a platform record or client there is no static IP to ask about, so the login starts
  // directly.
  if (account_.platform_id.empty() || !ctx_ || !ctx_->client()) {
    run_login(std::move(typed));
    return;
  }
  // Set after refresh_status(), which would otherwise overwrite it with "Connecting".
  set_status(QStringLiteral("checking"), QStringLiteral("Checking static IP\u2026"));
  auto client = ctx_->client();
  worker_ = shell::run_in_thread(
      this, [client](std::string platform_id) { return client->static_ip(platform_id, "connect"); },
      [this, typed](platform_api::StaticIp state) {
        account_.static_ip = state;
        ctx_->set_proxy(account_.key(), state.proxy);
        refresh_static_ip();
        if (state.whitelist_required && !state.instructions.empty()) {
          QStringList lines;
          for (const auto& line : state.instructions) lines << q(line);
          // The dialog's event loop may delete the card, so this is tested before busy_ or any
          // widget is used.
          QPointer<AccountCard> alive(this);
          bool confirmed = false;
          {
            StaticIpInstructionsDialog ask(label(), state.rotation, q(state.static_ip.value_or("")), lines, window());
            confirmed = ask.exec();
          }
          if (!alive) return;
          // Declining is not a failure: the card returns to its idle state with no error text,
          // diary line or bus signal.
          if (!confirmed) {
            busy_ = false;
            refresh_status();
            toast(static_cast<int>(kit::InfoLevel::information), QStringLiteral("Connect later"),
                  QStringLiteral("Whitelist the address at your broker, then press Connect."));
            return;
          }
        }
        run_login(typed);
      },
      [this](const QString& error) { connect_failed(error); }, account_.platform_id);
}

void AccountCard::run_login(std::map<std::string, std::string> values) {
  set_status(QStringLiteral("generating"), QStringLiteral("Generating token\u2026"));
  QPointer<AccountCard> guard(this);
  // May be called on the worker thread, so it only posts. The weak pointer is tested inside the
  // posted call, on the GUI thread where cards are destroyed.
  std::function<void(const std::string&)> progress = [guard](const std::string& text) {
    QMetaObject::invokeMethod(
        qApp,
        [guard, text = q(text)] {
          if (guard) Q_EMIT guard->progress_text(text);
        },
        Qt::QueuedConnection);
  };
  // The context is held weakly, so a background re-check that outlives the sign-in touches nothing.
  auto context = std::make_shared<brokers::ConnectContext>(brokers::connect_context(ctx_));
  // Uses the bus and not the card, so a status can still be announced after the card is gone.
  context->status_changed = [](const std::string& key, const std::string& state, const std::string& message) {
    Q_EMIT shell::signal_bus().broker_status_changed(q(key), q(state), q(message));
  };
  // Connect reads the platform's current static-IP state itself; the card shows that one.
  context->account_updated = [guard](const platform_api::BrokerAccount& account) {
    QMetaObject::invokeMethod(
        qApp,
        [guard, account] {
          // The key is compared as well, because set_account() may have given this card another
          // record by the time the call arrives.
          if (!guard || guard->key() != account.key()) return;
          guard->account_.static_ip = account.static_ip;
          guard->refresh_static_ip();
        },
        Qt::QueuedConnection);
  };
  worker_ = shell::run_in_thread(
      this,
      [fn = connect_fn_, context, progress](platform_api::BrokerAccount account,
                                            std::map<std::string, std::string> typed) {
        // However the login ends, every card of the account (a rebuilt one included) rereads its status.
        struct Settle {
          std::string key;
          ~Settle() { refresh_cards_of(key); }
        } settle{account.key()};
        auto session = fn(*context, account, typed, progress);
        // Turning a null session into an error sends it to connect_failed(), which lets
        // connected() dereference the pointer without a test.
        if (!session) throw brokers::ConnectError("The login returned no session.");
        // Stored here, not on the card, so a login that used up a code is kept even when the page
        // rebuilt its cards meanwhile.
        if (context->sessions) context->sessions->put(session);
        return session;
      },
      [this](std::shared_ptr<const brokers::BrokerSession> session) { connected(session); },
      [this](const QString& error) { connect_failed(error); }, account_, std::move(values));
}

void AccountCard::connected(const std::shared_ptr<const brokers::BrokerSession>& session) {
  const std::string key = account_.key();
  if (auto hub = ctx_ ? ctx_->hub() : nullptr) {
    // Owned, not detached: the program waits for it before it ends.
    brokers::background_threads().start("renew-feed-" + key, [hub, session, key] {
      try {
        hub->renew_feed(*session);
      } catch (const std::exception& e) {
        VL_WARN("feed", "renew-feed-{}: {}", key, e.what());
      }
    });
  }
  // Cleared before the refresh, since refresh_status() would otherwise still read the card as
  // busy.
  busy_ = false;
  refresh_status();
  QString text = label() + QStringLiteral(": token valid till ") + clock(to_qt(session->expires_at));
  if (ctx_) {
    const auto notes = ctx_->egress();
    // An entry can exist without a value, so both are tested before the route is added to the
    // message.
    if (auto it = notes.find(key); it != notes.end() && it->second) text += QStringLiteral(" via ") + q(*it->second);
  }
  text += QLatin1Char('.');
  toast(static_cast<int>(kit::InfoLevel::success), QStringLiteral("Connected"), text);
  set_failure({});
  record_diary(true, {});
  // This comes back to the card's own on_bus(), which ignores it because it reacts only to
  // "dropped".
  Q_EMIT shell::signal_bus().broker_status_changed(q(key), QStringLiteral("connected"), QString());
}

// The refresh comes before set_status(); in the opposite order the red "Connection failed" would
// be replaced at once.
void AccountCard::connect_failed(const QString& text) {
  busy_ = false;
  refresh_status();
  set_status(QStringLiteral("connection_failed"), QStringLiteral("Connection failed"));
  set_failure(text);
  toast(static_cast<int>(kit::InfoLevel::error), q(account_.broker) + QStringLiteral(" login failed"), text);
  record_diary(false, text);
  Q_EMIT shell::signal_bus().broker_status_changed(q(account_.key()), QStringLiteral("error"), text);
}

void AccountCard::record_diary(bool connected, const QString& reason) const {
  try {
    std::string detail = reason.toStdString();
    // Trailing dots and spaces are trimmed before the reason goes into a sentence: "Wrong PIN. "
    // becomes "Wrong PIN". The cast is needed because isspace() is undefined for negative char
    // values.
    while (!detail.empty() && (detail.back() == '.' || std::isspace(static_cast<unsigned char>(detail.back()))))
      detail.pop_back();
    const std::string sentence = engine::describe_broker(account_.broker, account_.client_id, connected, detail);
    base::activity_log().record("platform", sentence, "broker", std::nullopt, "platform", account_.client_id);
  } catch (const std::exception& e) {
    VL_WARN("ui", "broker activity line not recorded: {}", e.what());
  }
}

void AccountCard::disconnect_account() {
  const std::string key = account_.key();
  if (ctx_) {
    // The feed is paused before its session is removed from the store, and refresh_status() then
    // finds no session and turns Disconnect off.
    if (auto hub = ctx_->hub()) hub->pause_feed(key);
    if (ctx_->sessions()) ctx_->sessions()->remove(key);
  }
  set_failure({});
  refresh_status();
  Q_EMIT shell::signal_bus().broker_status_changed(q(key), QStringLiteral("disconnected"), QString());
}

void AccountCard::on_bus(const QString& account_key, const QString& state, const QString& message) {
  // The bus carries the states of other accounts too, so the key is compared. During a login a
  // drop is ignored, which keeps the progress text and leaves the outcome to the login's own
  // callbacks.
  if (state != QLatin1String("dropped") || account_key != q(account_.key()) || busy()) return;
  refresh_status();
  // Follows the refresh so that the red pill and the reason stay visible.
  set_status(QStringLiteral("disconnected"), QStringLiteral("Disconnected"));
  set_failure(message);
}

}  // namespace velmora::ui
