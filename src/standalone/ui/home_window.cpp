#include "standalone/ui/home_window.h"

#include "base/log.h"
#include "standalone/engine/alarms.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/tables.h"
#include "standalone/ui/alarm_line.h"
#include "standalone/ui/helpers.h"
#include "standalone/ui/option_chain.h"
#include "standalone/ui/pages.h"
#include "standalone/ui/settings_page.h"
#include "standalone/ui/style.h"
#include "ui/kit/message_box.h"
#include "ui/kit/widgets.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/layout/opt2_ui.h"
#include "ui/screen.h"

#include <QCloseEvent>
#include <QIcon>
#include <QLabel>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

namespace velmora::standalone::ui {

namespace kit = velmora::ui::kit;

namespace {
// Room above the tab strip: the title bar's height and a little more.
constexpr int TOP_MARGIN = Window::TITLE_BAR_HEIGHT + 2;
// Between the tab strip, the alarm line and the page.
constexpr int SPACING = 2;
}  // namespace

HomeWindow::HomeWindow(Scalper& s, HomeServices services, QWidget* parent)
    : Window(parent), s_(s), svc_(std::move(services)) {
  setObjectName(QStringLiteral("HomeWindow"));
  setWindowTitle(QStringLiteral("%1 %2 %3")
                     .arg(QString::fromLatin1(PINTREL_NAME), QString::fromLatin1(PINTREL_VERSION),
                          s_.paperTrade() ? QStringLiteral("(Paper Mode)") : QStringLiteral("(Live Mode)")));
  setWindowIcon(QIcon(QString::fromLatin1(APP_ICON)));

  pivot_ = new kit::SegmentedWidget(this);
  stack_ = new QStackedWidget(this);
  auto* box = new QVBoxLayout(this);
  // The title bar lies over the top margin; the tab strip, the alarm line and the page sit close
  // below it, so that Home fits a laptop's room with the alarm line's room kept.
  box->setContentsMargins(5, TOP_MARGIN, 5, 4);
  box->setSpacing(SPACING);
  box->addWidget(pivot_);
  // The standing alarm stands above every page (the ticket, the chain, the settings): a note on
  // the ticket's status line never covers it, and trading from the chain keeps it in view.
  alarm_line_ = new AlarmLine(s_, this);
  box->addWidget(alarm_line_);
  box->addWidget(stack_);
  closing_line_ = new kit::BodyLabel(this);
  closing_line_->setObjectName(QStringLiteral("closingLine"));
  closing_line_->setWordWrap(true);
  closing_line_->hide();
  box->addWidget(closing_line_);
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);

  homeInterface_ = new MainWindow(s_, svc_.ticket, stack_);
  option_chain_ui_ = new OptionChainWindow(s_, {svc_.ticket.market, svc_.ticket.subscribe}, stack_);
  auto* trade_page = new QWidget(stack_);
  trade_page->setObjectName(QStringLiteral("tradeInterface"));
  auto* help_page = new QWidget(stack_);
  help_page->setObjectName(QStringLiteral("HelpInterface"));
  build_help_page(help_page, svc_.deployment, svc_.handoff);
  auto* profile_page = new QWidget(stack_);
  profile_page->setObjectName(QStringLiteral("ProfileInterface"));
  build_profile_page(profile_page, svc_.creds);
  auto* setting_page = new QWidget(stack_);
  setting_page->setObjectName(QStringLiteral("settingInterface"));
  setting_ui_ = new SettingWindow(setting_page, s_, svc_.ticket.market, svc_.ticket.files);

  tie_option_chain();

  const std::pair<QWidget*, const char*> tabs[] = {{homeInterface_, "Home"},  {option_chain_ui_, "Option Chain"},
                                                   {trade_page, "TradeBook"}, {setting_page, "Settings"},
                                                   {profile_page, "Profile"}, {help_page, "Help"}};
  for (auto [page, label] : tabs) {
    stack_->addWidget(page);
    pivot_->add_item(page->objectName(), QString::fromLatin1(label));
  }
  pivot_->set_current_item(QStringLiteral("homeInterface"));
  stack_->setCurrentWidget(homeInterface_);

  connect(pivot_, &kit::SegmentedWidget::current_item_changed, this, [this](const QString& key) { switch_to(key); });
  connect(setting_ui_->segment_box(), &QComboBox::currentTextChanged, this, [this](const QString& segment) {
    if (!segment.isEmpty()) homeInterface_->update_segment(segment);
  });
  tab_step(QStringLiteral("homeInterface"));
  // It opens as wide as its pages like but no taller than they need, within the screen: a laptop
  // leaves not much more room under its task bar. Only the size is set, so the floor still follows
  // the pages (the ticket's Advanced column widens it).
  const QSize need = minimumSizeHint();
  resize(
      velmora::ui::fit_sizes(velmora::ui::available_size(this), QSize(sizeHint().width(), need.height()), need).size);
  move_to_center_of_screen();
  remember();
}

HomeWindow::~HomeWindow() { detach_children(this); }

void HomeWindow::tie_option_chain() {
  auto& chain = option_chain_ui_->form();
  auto& ticket = homeInterface_->form();
  // The ticket's hooks are read at the click: the home tools fill them after this window is built.
  connect(chain.opt_t2c_btn, &QPushButton::clicked, this, [this] {
    if (auto& f = homeInterface_->hooks().trail_now) f();
  });
  connect(chain.opt_exit_btn, &QPushButton::clicked, this, [this] {
    if (auto& f = homeInterface_->hooks().stopped) f();
  });
  for (QWidget* w : {static_cast<QWidget*>(chain.optchain_layout01), static_cast<QWidget*>(chain.optchain_layout02),
                     static_cast<QWidget*>(chain.optchain_layout03)})
    w->show();
  // Transparent through the palette: a style sheet here would style every row widget through it.
  chain.SmoothScrollArea->setFrameShape(QFrame::NoFrame);
  follow_theme_scroll_bars(chain.SmoothScrollArea);
  chain.SmoothScrollArea->viewport()->setAutoFillBackground(false);
  chain.scrollAreaWidgetContents->setAutoFillBackground(false);
  // The ticket announced its symbol before the page existed.
  option_chain_ui_->XX(ticket.symbol->currentText());

  // Both Lots/Capital switches move together; the toggled page's quantity goes across after both
  // pages' own handlers ran (they were connected first).
  const auto sync = [this](QAbstractButton* from, QAbstractButton* to, QLineEdit* from_qty, QLineEdit* to_qty) {
    connect(from, &QAbstractButton::toggled, this, [this, to, from_qty, to_qty](bool on) {
      if (syncing_switches_) return;
      syncing_switches_ = true;
      to->setChecked(on);
      to_qty->setText(from_qty->text());
      syncing_switches_ = false;
    });
  };
  sync(chain.lots_cap, ticket.lots_cap, chain.qty, ticket.qty);
  sync(ticket.lots_cap, chain.lots_cap, ticket.qty, chain.qty);
  connect(chain.qty, &QLineEdit::textChanged, this, [this](const QString& text) {
    QLineEdit* to = homeInterface_->form().qty;
    if (chain_qty_to_ticket_ && to->text() != text) to->setText(text);
  });
}

void HomeWindow::remember() {
  std::tie(remembered_mode_, remembered_segment_) = s_.g.read([](const ProcessData& d) {
    return std::pair{d.atm_setting, d.segment_setting};
  });
  remembered_symbol_ = homeInterface_->form().symbol->currentText();
}

void HomeWindow::switch_to(const QString& route) {
  for (int i = 0; i < stack_->count(); ++i)
    if (stack_->widget(i)->objectName() == route) stack_->setCurrentIndex(i);
  if (pivot_->current_item() != route) {
    QSignalBlocker block(pivot_);
    pivot_->set_current_item(route);
  }
  tab_step(route);
}

void HomeWindow::tab_step(const QString& route) {
  option_chain_ui_->opt_chain_ltp_timer()->stop();
  option_chain_ui_->opt_timer2()->stop();
  if (route == QLatin1String("optionChainInterface")) {
    const auto segment = s_.g.read([](const ProcessData& d) { return d.segment_setting; });
    if (segment.find("Options") == std::string::npos) {
      option_chain_ui_->hide();
    } else {
      option_chain_ui_->show();
      option_chain_ui_->opt_chain_create();
      option_chain_ui_->opt_chain_ltp_timer()->start();
      option_chain_ui_->opt_timer2()->start();
      auto& chain = option_chain_ui_->form();
      const QString qty = homeInterface_->form().qty->text();
      chain.qty->setText(qty);
      option_chain_ui_->qty_displayer(qty);
      option_chain_ui_->cap_en_dis();
      chain_qty_to_ticket_ = true;
    }
  } else if (route == QLatin1String("settingInterface")) {
    const auto segment = QString::fromStdString(s_.g.read([](const ProcessData& d) { return d.segment_setting; }));
    setting_ui_->segment_box()->setCurrentText(segment);
  } else if (route == QLatin1String("tradeInterface")) {
    VL_INFO(ORDERLOG, "clicked tradebook");
    if (svc_.open_tradebook) svc_.open_tradebook();
    // The tab only opens a window: the page left before it still decides what Home reloads.
    switch_to(QStringLiteral("homeInterface"));
    return;
  } else if (route == QLatin1String("homeInterface")) {
    option_chain_ui_->setMinimumWidth(10);
    if (previous_ == QLatin1String("settingInterface")) {
      const auto [mode, segment] = s_.g.read([](const ProcessData& d) {
        return std::pair{d.atm_setting, d.segment_setting};
      });
      const QString symbol = homeInterface_->form().symbol->currentText();
      if (mode != remembered_mode_ || segment != remembered_segment_ || symbol != remembered_symbol_) {
        homeInterface_->load_strikes(symbol);
        remember();
      }
    }
  }
  previous_ = route;
}

void HomeWindow::save_book() {
  try {
    s_.save_dff();
  } catch (const std::exception& e) {  // never keeps the window from closing
    VL_ERROR(MAINLOG, "book not written on close: {}", e.what());
  }
}

namespace {
QString names_text(const std::vector<std::string>& names) {
  QStringList out;
  for (const std::string& n : names) out << QString::fromStdString(n);
  return out.join(QStringLiteral(", "));
}
}  // namespace

QString running_text(const RunningWork& w) {
  QStringList parts;
  const auto count = [&](int n, const char* one, const char* many) {
    if (n > 0) parts << QStringLiteral("%1 %2").arg(n).arg(QString::fromLatin1(n == 1 ? one : many));
  };
  // The entries being placed are named after the jobs placing them.
  const QString placing = w.placing.empty() ? QString() : QStringLiteral(" (placing %1)").arg(names_text(w.placing));
  count(w.entries, "entry", "entries");
  if (w.entries > 0) parts.back() += placing;
  count(w.flips, "flip", "flips");
  if (w.entries == 0 && w.flips > 0) parts.back() += placing;
  if (w.exit_all) parts << QStringLiteral("Exit All");
  count(w.orders, "order call", "order calls");
  count(w.exits, "exit", "exits");
  count(static_cast<int>(w.awaited.size()), "entry being confirmed", "entries being confirmed");
  if (!w.awaited.empty()) parts.back() += QStringLiteral(" (%1)").arg(names_text(w.awaited));
  if (parts.isEmpty()) return {};
  if (parts.size() == 1) return parts.front();
  const QString last = parts.takeLast();
  return parts.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

QString unsettled_text(const RunningWork& w) {
  QStringList parts;
  // Each entry in its own alarm's words.
  for (const std::string& entry : w.unknown) parts << QString::fromStdString(entry);
  if (!w.resting.empty()) {
    const bool one = w.resting.size() == 1;
    parts << QStringLiteral("%1 %2 (%3): %4")
                 .arg(w.resting.size())
                 .arg(QLatin1String(one ? "entry resting at the broker" : "entries resting at the broker"))
                 .arg(names_text(w.resting), QString::fromStdString(resting_entry_text(w.resting.size())));
  }
  if (!w.cancels.empty()) {
    const bool one = w.cancels.size() == 1;
    parts << QStringLiteral("%1 %2 (%3): %4")
                 .arg(w.cancels.size())
                 .arg(QLatin1String(one ? "cancel not confirmed" : "cancels not confirmed"))
                 .arg(names_text(w.cancels),
                      QLatin1String(one ? "the order may still be working - check the broker's order book"
                                        : "the orders may still be working - check the broker's order book"));
  }
  return parts.join(QStringLiteral("; "));
}

void HomeWindow::set_running_work(std::function<RunningWork()> running, std::function<void()> refuse_new) {
  running_ = std::move(running);
  refuse_new_ = std::move(refuse_new);
}

RunningWork HomeWindow::running() const { return running_ ? running_() : RunningWork{}; }

void HomeWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (question_ || closing_) return;
  auto* box = new kit::MessageBoxBase(this);
  auto* title = new kit::SubtitleLabel(QStringLiteral("Close the App."), box);
  auto* text = new kit::BodyLabel(QStringLiteral("Are you sure you want to close the App ?"), box);
  // What still runs is named, and kept current while the question is open.
  auto* work = new kit::BodyLabel(box);
  work->setObjectName(QStringLiteral("runningWork"));
  work->setWordWrap(true);
  // What the close leaves at the broker is named at once: it does not wait for it.
  auto* unsettled = new kit::BodyLabel(box);
  unsettled->setObjectName(QStringLiteral("unsettledWork"));
  unsettled->setWordWrap(true);
  // A line once shown keeps its room when its work ends: the buttons stay under the pointer.
  const auto show_line = [](QLabel* line, const QString& text) {
    if (!text.isEmpty() && !line->sizePolicy().retainSizeWhenHidden()) {
      QSizePolicy kept = line->sizePolicy();
      kept.setRetainSizeWhenHidden(true);
      line->setSizePolicy(kept);
    }
    line->setVisible(!text.isEmpty());
    if (!text.isEmpty()) line->setText(text);
  };
  const auto describe = [this, work, unsettled, show_line] {
    const RunningWork all = running();
    const QString now = running_text(all), left = unsettled_text(all);
    show_line(work, now.isEmpty() ? QString()
                                  : QStringLiteral("Still running: %1. Closing waits for it (up to %2 s).")
                                        .arg(now)
                                        .arg(CLOSE_WAIT_MS / 1000));
    show_line(unsettled,
              left.isEmpty()
                  ? QString()
                  : QStringLiteral("Not settled at the broker: %1. Closing does not wait for it.").arg(left));
  };
  describe();
  auto* refresh = new QTimer(box);
  refresh->setInterval(250);
  connect(refresh, &QTimer::timeout, box, describe);
  refresh->start();
  box->view_layout()->addWidget(title);
  box->view_layout()->addWidget(text);
  box->view_layout()->addWidget(work);
  box->view_layout()->addWidget(unsettled);
  box->setAttribute(Qt::WA_DeleteOnClose);
  question_ = box;
  save_book();
  connect(box, &kit::MessageBoxBase::finished, this, [this, box](bool confirmed) {
    question_ = nullptr;
    box->deleteLater();
    if (confirmed) close_confirmed();
  });
  box->open();
}

void HomeWindow::close_confirmed() {
  closing_ = true;
  if (refuse_new_) refuse_new_();
  if (const QString left = unsettled_text(running()); !left.isEmpty())
    VL_ERROR(MAINLOG, "closing with what is not settled at the broker: {}", left.toStdString());
  if (!running().any()) return finish_close();
  VL_INFO(MAINLOG, "closing: waiting up to {} s for {}", CLOSE_WAIT_MS / 1000, running_text(running()).toStdString());
  // Entries, flips, an Exit All and order calls at the broker finish first (their outcome reaches
  // the book), watched on the GUI thread's timer so that the window keeps painting; a job that
  // hangs does not hold the close.
  // Timed on the scalper's monotonic clock, like every interval of the program.
  const auto started = s_.clock().mono();
  const auto elapsed_ms = [this, started] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(s_.clock().mono() - started).count());
  };
  close_wait_ = new QTimer(this);
  close_wait_->setInterval(100);
  const auto step = [this, elapsed_ms] {
    const RunningWork now = running();
    if (!now.any()) return finish_close();
    if (elapsed_ms() >= CLOSE_WAIT_MS) {
      VL_ERROR(MAINLOG, "closing with {} still running after {} s", running_text(now).toStdString(),
               CLOSE_WAIT_MS / 1000);
      for (const auto* names : {&now.placing, &now.awaited})
        for (const std::string& name : *names)
          VL_ERROR(MAINLOG,
                   "closing: the entry of {} is left unconfirmed - if it fills, it has no stop until the next start",
                   name);
      return finish_close();
    }
    QString line = QStringLiteral("Closing: waiting for %1 to finish (%2 s left).")
                       .arg(running_text(now))
                       .arg((CLOSE_WAIT_MS - elapsed_ms() + 999) / 1000);
    if (const QString left = unsettled_text(now); !left.isEmpty())
      line += QStringLiteral(" Not settled at the broker: %1.").arg(left);
    closing_line_->setText(line);
  };
  connect(close_wait_, &QTimer::timeout, this, step);
  step();
  closing_line_->show();
  close_wait_->start();
}

void HomeWindow::finish_close() {
  if (close_wait_) close_wait_->stop();
  // Trades may have closed while the question was open or the close waited: the book is written
  // again.
  save_book();
  const auto [mode, segment, terminal] = s_.g.read([](const ProcessData& d) {
    return std::tuple{d.atm_setting, d.segment_setting, d.terminal_setting};
  });
  try {
    write_account_settings(s_, svc_.ticket.files,
                           {{"atm_setting", mode}, {"segment_setting", segment}, {"terminal_setting", terminal}});
  } catch (const std::exception& e) {
    VL_ERROR(MAINLOG, "Exception occurred {}", e.what());
  }
  s_.terminate(9);
}

}  // namespace velmora::standalone::ui
