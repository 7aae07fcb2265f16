#pragma once

// One broker account on the Brokers page: its API details, the platform's word on its static IP,
// and Connect / Disconnect for the day. Every blocking call runs on a worker of the card's own.

#include "platform_api/models.h"
#include "shell/workers.h"

#include <QFrame>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velmora::brokers {
struct BrokerSession;
struct ConnectContext;
}  // namespace velmora::brokers
namespace velmora::shell {
class AppContext;
}
namespace velmora::ui::theme {
class Pill;
}

namespace velmora::ui {

inline constexpr int CARD_WIDTH = 420;
inline constexpr int LABEL_WIDTH = 150;
// Brokers whose static address is IPv6, for the caption when the account has no readable address.
inline const QStringList IPV6_BROKERS{QStringLiteral("Dhan"), QStringLiteral("Groww"), QStringLiteral("Upstox"),
                                      QStringLiteral("Zerodha"), QStringLiteral("AliceBlue")};

inline constexpr int TOAST_MS = 6000;
inline constexpr int ERROR_TOAST_MS = 12000;

// The blocking Connect of one account: the card's values by field key and a progress callback that
// may be called from the worker thread.
using ConnectFn = std::function<std::shared_ptr<const brokers::BrokerSession>(
    brokers::ConnectContext& ctx, platform_api::BrokerAccount& account,
    const std::map<std::string, std::string>& values, const std::function<void(const std::string&)>& progress)>;
// Whether a login of the account runs anywhere in the process.
using ConnectingFn = std::function<bool(const std::string& account_key)>;

// The connect layer's own functions.
ConnectFn default_connect();
ConnectingFn default_connecting();

// 4 or 6 for a readable address, else 0.
int ip_version(const std::string& address);

class AccountCard : public QFrame {
  Q_OBJECT
 public:
  AccountCard(platform_api::BrokerAccount account, std::shared_ptr<shell::AppContext> ctx, QWidget* parent = nullptr,
              ConnectFn connect_fn = {}, ConnectingFn connecting_fn = {});

  const platform_api::BrokerAccount& account() const { return account_; }
  std::string key() const { return account_.key(); }
  // Takes a fresh platform record; typed text stays.
  void set_account(platform_api::BrokerAccount account);
  bool busy() const;

  void refresh_static_ip();
  void refresh_status();
  // A status pill of its own: red for the failure kinds, accent otherwise; no text shows the kind.
  void set_status(const QString& kind, const QString& text = {});

  void connect_account();
  void disconnect_account();
  void request_static_ip();
  void copy_redirect();

  Q_INVOKABLE void _style();

  // The parts tests and the page read.
  QString status_text() const;
  QString failure_text() const;
  QLabel* name_label() const { return name_; }
  QLineEdit* box(const std::string& field_key) const;
  std::map<std::string, std::string> values() const;
  QPushButton* connect_button() const { return connect_; }
  QPushButton* disconnect_button() const { return disconnect_; }
  QPushButton* static_ip_button() const { return get_ip_; }
  QLineEdit* static_ip_box() const { return ip_box_; }
  QLabel* static_ip_caption() const { return ip_caption_; }
  QLabel* static_ip_line() const { return ip_line_; }
  QLabel* blank_hint() const { return blank_hint_; }
  theme::Pill* static_ip_pill() const { return ip_pill_; }
  theme::Pill* status_pill() const { return status_; }
  const shell::WorkerHandle& worker() const { return worker_; }

 Q_SIGNALS:
  void progress_text(const QString& text);

 private:
  QString label() const;
  void set_failure(const QString& text);
  void run_login(std::map<std::string, std::string> values);
  void connected(const std::shared_ptr<const brokers::BrokerSession>& session);
  void connect_failed(const QString& text);
  void record_diary(bool connected, const QString& reason) const;
  void on_bus(const QString& account_key, const QString& state, const QString& message);
  void toast(int level, const QString& title, const QString& text);
  // Turns one of the card's buttons on or off, keeping the focus on the card.
  void enable(QPushButton* button, bool on);

  platform_api::BrokerAccount account_;
  std::shared_ptr<shell::AppContext> ctx_;
  ConnectFn connect_fn_;
  ConnectingFn connecting_fn_;
  bool busy_ = false;
  shell::WorkerHandle worker_;
  shell::WorkerHandle ip_worker_;

  std::map<std::string, QLineEdit*> boxes_;
  QLabel* name_ = nullptr;
  QLabel* client_ = nullptr;
  theme::Pill* status_ = nullptr;
  theme::Pill* ip_pill_ = nullptr;
  QLabel* failure_ = nullptr;
  QLabel* ip_caption_ = nullptr;
  QLineEdit* ip_box_ = nullptr;
  QPushButton* get_ip_ = nullptr;
  QLabel* ip_line_ = nullptr;
  QLabel* blank_hint_ = nullptr;
  QLabel* redirect_caption_ = nullptr;
  QLabel* redirect_ = nullptr;
  QLabel* redirect_hint_ = nullptr;
  QLabel* note_ = nullptr;
  QPushButton* disconnect_ = nullptr;
  QPushButton* connect_ = nullptr;
  QPointer<QPushButton> focus_back_;  // the button that had the focus when it was turned off
};

}  // namespace velmora::ui
