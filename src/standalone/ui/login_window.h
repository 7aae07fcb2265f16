#pragma once

// The sign-in window: platform sign-in, the account list and its credential rows, the optional
// static IP, the execution mode and Submit. Connect and Submit run on workers; the window shows
// the flow's messages and closes once the process is signed in.

#include "standalone/engine/sign_in_flow.h"
#include "shell/workers.h"
#include "standalone/ui/window.h"

#include <QPointer>

#include <vector>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace velmora::ui::kit {
class ProgressTip;
}

namespace velmora::standalone::ui {

inline constexpr const char* CONNECTED_TEXT = "Signed in: choose the broker account and Submit";
inline constexpr const char* CONNECTED_NO_ACCOUNT_TEXT = "Signed in: no broker account is linked to this sign-in";
inline constexpr const char* CLOSING_TEXT = "Closing once the step under way has ended...";

class LoginWindow : public Window {
  Q_OBJECT
 public:
  explicit LoginWindow(SignInFlow& flow, QWidget* parent = nullptr);
  ~LoginWindow() override;

  bool signed_in() const { return signed_in_; }
  QString message() const;
  // Whether a Connect or Submit is under way.
  bool busy() const;

 Q_SIGNALS:
  // A newer version is offered (the upgrade offer opens on it).
  void upgrade_offered(const QString& version, const QString& link);
  void finished();

 public Q_SLOTS:
  void connected();
  void onActivated(int index);
  void submitted();

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Enter presses Connect until a broker is chosen, then Submit; a held key acts once.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void show_tip(const QString& title, const QString& text);
  void close_tip();
  void show_message(const std::string& text);
  // A Connect or Submit ended: the window closes now if the trader asked it to meanwhile.
  void call_ended();

  SignInFlow& flow_;
  QLineEdit* email_;
  QLineEdit* password_;
  QPushButton* connect_;
  QComboBox* broker_;
  QGridLayout* grid_;
  QRadioButton* paper_;
  QRadioButton* live_;
  QCheckBox* static_ip_;
  QLineEdit* ip_;
  QLineEdit* port_;
  QCheckBox* terms_;
  QPushButton* submit_;
  QLabel* label_;
  QPointer<velmora::ui::kit::ProgressTip> tip_;
  std::vector<BrokerAccount> accounts_;
  std::optional<AccountView> view_;
  std::vector<std::pair<std::string, QLineEdit*>> fields_;
  shell::WorkerHandle connect_job_, submit_job_;
  bool signed_in_ = false;
  bool close_asked_ = false;
};

// Shows the window and runs its events until it closes, then waits for a Connect or Submit still
// out: the call reaches the flow, the account files and the scalper, which the caller lets go next.
// The wait comes once no window is served, as after the program's main loop. True when the window
// closed signed in; a Submit that signs in after the trader closed the window counts for nothing.
bool run_until_closed(LoginWindow& window);

}  // namespace velmora::standalone::ui
