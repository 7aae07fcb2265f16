#include "standalone/ui/home_window.h"

#include "base/log.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/tables.h"
#include "standalone/ui/pages.h"
#include "standalone/ui/settings_page.h"
#include "standalone/ui/style.h"
#include "ui/kit/message_box.h"
#include "ui/kit/widgets.h"
#include "ui/pintrel/layout/m2_ui.h"

#include <QCloseEvent>
#include <QIcon>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace velmora::standalone::ui {

namespace kit = velmora::ui::kit;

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
  box->setContentsMargins(5, 40, 5, 5);
  box->addWidget(pivot_);
  box->addWidget(stack_);
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);

  homeInterface_ = new MainWindow(s_, svc_.ticket, stack_);
  // The chain page comes with its own window; until then its tab shows an empty page.
  option_chain_ui_ = new QWidget(stack_);
  option_chain_ui_->setObjectName(QStringLiteral("optionChainInterface"));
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

  const std::pair<QWidget*, const char*> tabs[] = {{homeInterface_, "Home"},      {option_chain_ui_, "Option Chain"},
                                                   {trade_page, "TradeBook"},     {setting_page, "Settings"},
                                                   {profile_page, "Profile"},     {help_page, "Help"}};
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
  move_to_center_of_screen();
  remember();
}

HomeWindow::~HomeWindow() = default;

void HomeWindow::remember() {
  std::tie(remembered_mode_, remembered_segment_) =
      s_.g.read([](const ProcessData& d) { return std::pair{d.atm_setting, d.segment_setting}; });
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
  if (route == QLatin1String("optionChainInterface")) {
    // Without the chain page every segment behaves as one without options: an empty page.
    option_chain_ui_->hide();
  } else if (route == QLatin1String("settingInterface")) {
    const auto segment = QString::fromStdString(s_.g.read([](const ProcessData& d) { return d.segment_setting; }));
    setting_ui_->segment_box()->setCurrentText(segment);
  } else if (route == QLatin1String("tradeInterface")) {
    VL_INFO(ORDERLOG, "clicked tradebook");
    if (svc_.open_tradebook) svc_.open_tradebook();
    previous_ = route;
    switch_to(QStringLiteral("homeInterface"));
    return;
  } else if (route == QLatin1String("homeInterface")) {
    option_chain_ui_->setMinimumWidth(10);
    if (previous_ == QLatin1String("settingInterface")) {
      const auto [mode, segment] =
          s_.g.read([](const ProcessData& d) { return std::pair{d.atm_setting, d.segment_setting}; });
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

void HomeWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (question_) return;
  auto* box = new kit::MessageBoxBase(this);
  auto* title = new kit::SubtitleLabel(QStringLiteral("Close the App."), box);
  auto* text = new kit::BodyLabel(QStringLiteral("Are you sure you want to close the App ?"), box);
  box->view_layout()->addWidget(title);
  box->view_layout()->addWidget(text);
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
  // Trades may have closed while the question was open: the book is written again.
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
