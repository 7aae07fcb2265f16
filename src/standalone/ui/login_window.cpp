/*
 * Runs the sign-in form: Connect fetches the accounts, choosing one rebuilds the credential rows,
 * and Submit sends those rows with the mode and static IP choices. Both calls are started through
 * shell::run_in_thread, and their callbacks update the widgets. connected() and submitted() each
 * return while busy(), so one call at most is out, and submitted() also needs the view_ that an
 * account choice sets. A close asked for during a call is put off until that call's callback runs.
 * run_until_closed() shows the form, blocks until it has closed and reports whether the sign-in
 * succeeded.
 */
#include "standalone/ui/login_window.h"

#include "shell/workers.h"
#include "standalone/engine/tables.h"
#include "standalone/ui/helpers.h"
#include "ui/kit/kit_theme.h"
#include "ui/kit/notices.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace velmora::standalone::ui {

namespace {

QFrame* separator(QWidget* parent, const char* name) {
  auto* f = new QFrame(parent);
  f->setObjectName(name);
  f->setFrameShape(QFrame::HLine);
  return f;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

LoginWindow::LoginWindow(SignInFlow& flow, QWidget* parent) : Window(parent), flow_(flow) {
  setWindowTitle(QString("%1 %2").arg(PINTREL_NAME, PINTREL_VERSION));
  setWindowIcon(QIcon(":/images/app_icon.png"));
  setMinimumWidth(369);
  resize(369, 813);
  // The form's plain labels, radio buttons and check boxes take their text colour from the window:
  // the theme's, so that they read on the theme's background.
  const auto follow_theme = [this] {
    QPalette p = palette();
    p.setColor(QPalette::WindowText, velmora::ui::kit::colours(this).text);
    setPalette(p);
  };
  follow_theme();
  connect(&velmora::ui::kit::theme(), &velmora::ui::kit::Theme::changed, this, follow_theme);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 80, 20, 20);
  outer->setSpacing(9);

  auto* top = new QGridLayout;
  top->setObjectName("gridLayout");
  top->setContentsMargins(20, 0, 20, 0);
  top->setHorizontalSpacing(20);
  auto* email_label = new QLabel("Email ID", this);
  email_label->setObjectName("BodyLabel_3");
  email_ = new QLineEdit(this);
  email_->setObjectName("emailIdEntry");
  auto* pass_label = new QLabel("Password", this);
  pass_label->setObjectName("BodyLabel_4");
  password_ = new QLineEdit(this);
  password_->setObjectName("passEntry");
  password_->setEchoMode(QLineEdit::Password);
  connect_ = new QPushButton("Connect", this);
  connect_->setObjectName("connect_btn");
  top->addWidget(email_label, 0, 0);
  top->addWidget(email_, 0, 2);
  top->addWidget(pass_label, 1, 0);
  top->addWidget(password_, 1, 2);
  top->addWidget(connect_, 2, 2, Qt::AlignHCenter);
  outer->addLayout(top);
  outer->addWidget(separator(this, "HorizontalSeparator"));

  auto* broker_row = new QHBoxLayout;
  broker_row->setObjectName("horizontalLayout_2");
  auto* broker_label = new QLabel("Broker", this);
  broker_label->setObjectName("BodyLabel");
  broker_ = new QComboBox(this);
  broker_->setObjectName("broker");
  broker_->setPlaceholderText("Select Broker");
  broker_row->addWidget(broker_label);
  broker_row->addStretch();
  broker_row->addWidget(broker_);
  broker_row->addStretch();
  outer->addLayout(broker_row);
  outer->addWidget(separator(this, "HorizontalSeparator_3"));

  grid_ = new QGridLayout;
  grid_->setObjectName("gridLayout_2");
  grid_->setHorizontalSpacing(14);
  const char* placeholders[] = {"User ID", "Password", "TOTP Generator", "M-Pin", "API Key", "API Secret"};
  // These six rows only fill the space until an account is chosen: they take no focus and have no
  // object name, and onActivated() removes them all. Row 0 shows plain text, rows 1 to 5 are
  // masked.
  for (int i = 0; i < 6; ++i) {
    auto* l = new QLabel(placeholders[i], this);
    auto* e = new QLineEdit(this);
    e->setFocusPolicy(Qt::NoFocus);
    if (i > 0) e->setEchoMode(QLineEdit::Password);
    grid_->addWidget(l, i, 0);
    grid_->addWidget(e, i, 2, 1, 2);
  }
  outer->addLayout(grid_);
  outer->addWidget(separator(this, "HorizontalSeparator_5"));

  auto* mode_row = new QHBoxLayout;
  mode_row->setObjectName("horizontalLayout_3");
  auto* mode_label = new QLabel("Execution Mode", this);
  mode_label->setObjectName("BodyLabel_5");
  paper_ = new QRadioButton("Paper", this);
  paper_->setObjectName("pprTra");
  live_ = new QRadioButton("Live", this);
  live_->setObjectName("live");
  mode_row->addWidget(mode_label);
  mode_row->addWidget(paper_);
  mode_row->addWidget(live_);
  outer->addLayout(mode_row);
  outer->addWidget(separator(this, "HorizontalSeparator_2"));

  auto* ip_row = new QHBoxLayout;
  ip_row->setObjectName("horizontalLayout_7");
  static_ip_ = new QCheckBox("Static IP (optional)", this);
  static_ip_->setObjectName("brightdata_checkbox");
  ip_ = new QLineEdit(this);
  ip_->setObjectName("ip_inp");
  ip_->setPlaceholderText("IP Address");
  port_ = new QLineEdit(this);
  port_->setObjectName("port_inp");
  port_->setPlaceholderText("Port");
  port_->setMaximumWidth(80);
  ip_row->addWidget(static_ip_);
  ip_row->addWidget(ip_);
  ip_row->addWidget(port_);
  outer->addLayout(ip_row);
  // Hidden until onActivated() meets an account whose view has static_ip_row set.
  for (QWidget* w : {static_cast<QWidget*>(static_ip_), static_cast<QWidget*>(ip_), static_cast<QWidget*>(port_)})
    w->setVisible(false);

  terms_ = new QCheckBox("I agree to the Terms and Conditions", this);
  terms_->setObjectName("terms");
  terms_->setChecked(true);
  outer->addWidget(terms_);
  submit_ = new QPushButton("Submit", this);
  submit_->setObjectName("submitbutton");
  outer->addWidget(submit_, 0, Qt::AlignHCenter);
  label_ = new QLabel(this);
  label_->setObjectName("label");
  label_->setAlignment(Qt::AlignHCenter);
  outer->addWidget(label_);
  auto* powered = new QLabel("Powered By Corvanth", this);
  powered->setObjectName("CaptionLabel");
  outer->addWidget(powered, 0, Qt::AlignRight);

  auto remembered = flow_.remembered();
  email_->setText(q(remembered.first));
  password_->setText(q(remembered.second));
  QWidget::setTabOrder(email_, password_);
  QWidget::setTabOrder(password_, connect_);

  QObject::connect(connect_, &QPushButton::clicked, this, &LoginWindow::connected);
  QObject::connect(submit_, &QPushButton::clicked, this, &LoginWindow::submitted);
  // activated comes from the user's choice only, not from clear(), addItem() or setCurrentIndex().
  // Filling the list in connected() therefore builds no rows, and a preselected account needs its
  // direct call to onActivated().
  QObject::connect(broker_, qOverload<int>(&QComboBox::activated), this, &LoginWindow::onActivated);
  move_to_center_of_screen();
}

LoginWindow::~LoginWindow() { detach_children(this); }

QString LoginWindow::message() const { return label_->text(); }

// Each callback clears its job handle before anything else, so this is already false when the
// callback closes the window; otherwise closeEvent() would refuse that close too.
bool LoginWindow::busy() const { return shell::alive(connect_job_) || shell::alive(submit_job_); }

void LoginWindow::show_message(const std::string& text) { label_->setText(q(text)); }

void LoginWindow::show_tip(const QString& title, const QString& text) {
  close_tip();
  tip_ = new velmora::ui::kit::ProgressTip(title, text, this);
  tip_->move(35, broker_->geometry().bottom() + 12);
  tip_->show();
}

// The pointer is nulled at once although the widget goes later, so a progress step still queued
// from submitted() finds no tip and is dropped.
void LoginWindow::close_tip() {
  if (tip_) tip_->deleteLater();
  tip_ = nullptr;
}

// Only Connect is disabled during this call. Submit stays enabled, but submitted() returns while
// busy().
void LoginWindow::connected() {
  if (busy()) return;
  connect_->setEnabled(false);
  // The worker gets the flow's address and copies of the two texts, taken here on the window's
  // thread, so it touches no widget. The flow must outlive the call.
  connect_job_ = shell::run_in_thread(
      this, [flow = &flow_](std::string email, std::string password) { return flow->connect(email, password); },
      [this](ConnectResult r) {
        connect_job_.clear();  // its callback runs: the call is over, whatever its thread still does
        connect_->setEnabled(true);
        // With a close pending the result is dropped unread, and call_ended() closes the window.
        if (close_asked_) return call_ended();
        if (!r.message.empty()) show_message(r.message);
        // A sign-in that was not accepted leaves the account list and the rows as they were.
        if (r.kind != SignInResult::Kind::accepted) return;
        // The sign-in worked: said, with what comes next.
        if (r.message.empty()) show_message(r.accounts.empty() ? CONNECTED_NO_ACCOUNT_TEXT : CONNECTED_TEXT);
        if (r.upgrade_version) Q_EMIT upgrade_offered(q(*r.upgrade_version), q(r.upgrade_link));
        accounts_ = r.accounts;
        broker_->clear();
        // Items go in the order of accounts_, so a combo index is also an index into accounts_;
        // onActivated() relies on this.
        for (const auto& a : accounts_) broker_->addItem(q(a.label));
        // Filling an empty combo box can select its first item. Clearing the selection keeps an
        // account from looking chosen before its rows are built.
        broker_->setCurrentIndex(-1);
        if (r.preselect) {
          broker_->setCurrentIndex(static_cast<int>(*r.preselect));
          onActivated(static_cast<int>(*r.preselect));
        }
      },
      [this](const QString&) {
        connect_job_.clear();
        connect_->setEnabled(true);
        call_ended();
      },
      email_->text().toStdString(), password_->text().toStdString());
}

// Out-of-range indexes are ignored, among them the -1 of no selection. A submit that is out also
// blocks the change, so view_ and fields_ stay as they were sent.
void LoginWindow::onActivated(int index) {
  if (index < 0 || index >= static_cast<int>(accounts_.size()) || shell::alive(submit_job_)) return;
  // Painting is held back while the rows are swapped, so the half-built form is not seen. A return
  // added before updates are turned on again would leave the window frozen.
  setUpdatesEnabled(false);
  view_ = flow_.choose(accounts_[static_cast<std::size_t>(index)]);
  for (QWidget* w : {static_cast<QWidget*>(static_ip_), static_cast<QWidget*>(ip_), static_cast<QWidget*>(port_)})
    w->setVisible(view_->static_ip_row);
  if (view_->static_ip_row) {
    if (view_->ip) {
      ip_->setText(q(*view_->ip));
      port_->setText(q(view_->port));
      static_ip_->setChecked(true);
    } else {
      port_->clear();
    }
  }
  // takeAt() hands over the layout item but not its widget, which the window owns, so each is
  // deleted separately. The loop ends when the grid gives back null.
  while (QLayoutItem* item = grid_->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  // fields_ points at the edits just scheduled for deletion, so it is emptied before the new rows
  // are added.
  fields_.clear();
  // The last editable row, used to chain the tab order past read-only ones. With rows A
  // (read-only), B and C, Tab goes from B to C to Submit; with no editable row it stays null and
  // the order is left alone.
  QWidget* previous = nullptr;
  int row = 0;
  for (const auto& r : view_->rows) {
    auto* l = new QLabel(q(r.label), this);
    auto* e = new QLineEdit(q(r.value), this);
    e->setObjectName(q("cred_" + r.key));
    if (r.read_only) {
      e->setReadOnly(true);
      e->setFocusPolicy(Qt::NoFocus);
    } else {
      e->setEchoMode(QLineEdit::Password);
      if (previous) QWidget::setTabOrder(previous, e);
      previous = e;
    }
    grid_->addWidget(l, row, 0);
    grid_->addWidget(e, row, 2, 1, 2);
    // Read-only rows are kept too, so submitted() sends their values with the rest.
    fields_.emplace_back(r.key, e);
    ++row;
  }
  if (previous) QWidget::setTabOrder(previous, submit_);
  (view_->paper ? paper_ : live_)->setChecked(true);
  setUpdatesEnabled(true);
  setFixedSize(370, 733);
}

void LoginWindow::submitted() {
  if (!view_ || busy()) return;
  SubmitInput in;
  for (const auto& [key, edit] : fields_) in.fields.emplace_back(key, edit->text().toStdString());
  // Whatever is not Live counts as paper, even with neither button checked.
  in.paper_selected = !live_->isChecked();
  in.terms_ticked = terms_->isChecked();
  // The box can stay ticked from an earlier account after its row is hidden, so the tick counts
  // only when the current view has the row.
  in.static_ip_ticked = view_->static_ip_row && static_ip_->isChecked();
  in.ip = ip_->text().toStdString();
  in.port = port_->text().toStdString();
  QPointer<LoginWindow> self(this);
  // The step is queued to the window's thread, where the tip may be changed. The window or the tip
  // can be gone by the time it runs, so both are tested again there.
  in.progress = [self](const std::string& step) {
    QMetaObject::invokeMethod(
        self.data(),
        [self, step] {
          if (self && self->tip_) self->tip_->set_content(q(step));
        },
        Qt::QueuedConnection);
  };
  // These stay disabled after a success or a pending close, since the window then closes; a
  // refusal or an error enables them again for another try.
  submit_->setEnabled(false);
  broker_->setEnabled(false);
  connect_->setEnabled(false);
  show_tip("Loading App", q("Downloading Data from " + view_->account.broker + " "));
  submit_job_ = shell::run_in_thread(
      this, [flow = &flow_](SubmitInput input) { return flow->submit(input); },
      [this](SubmitResult r) {
        submit_job_.clear();
        close_tip();
        // A sign-in that ends after the trader closed the window counts for nothing.
        if (close_asked_) return call_ended();
        show_message(r.message);
        if (r.ok) {
          // Set before close(), because closeEvent() emits finished, which ends the loop in
          // run_until_closed().
          signed_in_ = true;
          close();
          return;
        }
        submit_->setEnabled(true);
        broker_->setEnabled(true);
        connect_->setEnabled(true);
      },
      [this](const QString& error) {
        submit_job_.clear();
        close_tip();
        if (close_asked_) return call_ended();
        show_message(error.toStdString());
        submit_->setEnabled(true);
        broker_->setEnabled(true);
        connect_->setEnabled(true);
      },
      std::move(in));
}

void LoginWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) return Window::keyPressEvent(event);
  event->accept();
  // A held key sends repeats, which would otherwise press the button again after a quick refusal.
  if (event->isAutoRepeat() || busy()) return;
  // Enter means Connect until an account has been chosen, and Submit from then on.
  QPushButton* next = view_ ? submit_ : connect_;
  if (next->isEnabled()) next->click();
}

void LoginWindow::closeEvent(QCloseEvent* event) {
  // A call out cannot be taken back: the window stays, saying so, and closes once it has ended,
  // rather than leave a process with no window waiting for it.
  if (busy()) {
    event->ignore();
    close_asked_ = true;
    show_message(CLOSING_TEXT);
    return;
  }
  Window::closeEvent(event);
  Q_EMIT finished();
}

// Every path that ends a call with a close pending comes through here; close() runs closeEvent()
// again, which now finds no call out and lets the window go.
void LoginWindow::call_ended() {
  if (close_asked_) close();
}

bool run_until_closed(LoginWindow& window) {
  QEventLoop loop;
  QObject::connect(&window, &LoginWindow::finished, &loop, &QEventLoop::quit);
  window.show();
  loop.exec();
  // A job counts as over once its callback runs, though its thread may still be finishing, so the
  // wait comes before the caller goes on and may destroy the flow.
  shell::wait_for_calls();
  return window.signed_in();
}

}  // namespace velmora::standalone::ui
