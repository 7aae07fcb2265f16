#include "standalone/ui/pages.h"

#include "base/log.h"
#include "platform/os_handoff.h"
#include "shell/updates.h"
#include "shell/workers.h"
#include "standalone/engine/logs.h"
#include "standalone/ui/style.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::standalone::ui {

namespace {

QLabel* strong(const QString& text, const char* name, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

}  // namespace

InstallerSteps production_installer_steps(std::function<void(int)> terminate, shell::FetchOptions fetch) {
  InstallerSteps s;
  fetch.user_agent = INSTALLER_USER_AGENT;
  s.fetch = [fetch](const std::string& link, const std::string& version) {
    shell::Update update;
    update.version = version;
    update.source = "platform";
    update.url = link;
    return shell::fetch(update, {}, fetch);
  };
  s.launch = [](const std::filesystem::path& installer, const std::string& version) {
    shell::launch_installer(installer, version);
  };
  s.terminate = std::move(terminate);
  return s;
}

UpgradeWindow::UpgradeWindow(const QString& version, const QString& link, InstallerSteps steps, QWidget* parent)
    : Window(parent), version_(version), link_(link), steps_(std::move(steps)) {
  setWindowTitle(QString());
  resize(517, 239);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 50, 0, 0);
  auto* card = new QFrame(this);
  outer->addWidget(card);
  auto* box = new QVBoxLayout(card);
  box->setContentsMargins(25, 10, 25, 25);
  box->setSpacing(9);
  auto* subtitle = new QLabel("Upgrade Available " + version, card);
  subtitle->setObjectName("SubtitleLabel");
  auto* body = new QLabel("It might take a few minutes to download & check version compatibility", card);
  body->setObjectName("BodyLabel");
  box->addWidget(subtitle);
  box->addWidget(body);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(20, 0, 20, 0);
  row->setSpacing(80);
  upgrade_ = new QPushButton("Upgrade Now", card);
  upgrade_->setObjectName("pushButton");
  auto* later = new QPushButton("Remind Me Later", card);
  later->setObjectName("pushButton_2");
  row->addWidget(upgrade_);
  row->addWidget(later);
  box->addLayout(row);
  connect(upgrade_, &QPushButton::clicked, this, &UpgradeWindow::upgradeInstall);
  connect(later, &QPushButton::clicked, this, &UpgradeWindow::remindLater);
  move_to_center_of_screen();
}

void UpgradeWindow::remindLater() { close(); }

void UpgradeWindow::upgradeInstall() {
  upgrade_->setText("Downloading ...");
  if (running_->exchange(true)) return;  // one download at a time
  const std::string link = link_.toStdString(), version = version_.toStdString();
  auto steps = steps_;
  // The download and the installer's start run on a worker to their end; the outcome comes back on
  // the GUI thread (the application's, so a closed offer still ends the process after a started
  // installer). A failure leaves the offer open and its button as it is.
  shell::run_in_thread(
      qApp,
      [steps, link, version] {
        if (link.rfind("https://", 0) != 0) throw std::runtime_error("the installer's address is not https");
        const auto installer = steps.fetch(link, version);
        steps.launch(installer, version);
      },
      [terminate = steps.terminate] {
        if (terminate) terminate(9);
      },
      [running = running_, version](const QString& text) {
        VL_ERROR(MAINLOG, "Exception occurred upgrade to {} failed: {}", version, text.toStdString());
        *running = false;
      });
}

void build_help_page(QWidget* page, const Deployment& d, std::shared_ptr<platform::OsHandoff> handoff) {
  follow_theme_text(page);
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(9, 9, 9, 9);
  auto* card = new QFrame(page);
  outer->addWidget(card);
  auto* box = new QVBoxLayout(card);
  box->setContentsMargins(15, 15, 15, 15);
  auto* links = new QGridLayout;
  links->setContentsMargins(10, 25, 10, 0);
  links->setHorizontalSpacing(5);
  links->setVerticalSpacing(10);
  links->addWidget(strong("Help Links", "TitleLabel_2", card), 0, 0, 1, 2, Qt::AlignHCenter);
  struct Link {
    const char* caption;
    const char* caption_name;
    const char* button_name;
    std::string address;
  };
  const Link rows[] = {{"Help Video", "StrongBodyLabel_11", "HyperlinkButton", d.help_video},
                       {"Whatsapp Support", "StrongBodyLabel_13", "HyperlinkButton_3", d.help_chat},
                       {"Website", "StrongBodyLabel_12", "HyperlinkButton_2", d.help_site}};
  int r = 1;
  for (const auto& link : rows) {
    links->addWidget(strong(link.caption, link.caption_name, card), r, 0);
    auto* button = new QPushButton(QString::fromStdString(link.address), card);
    button->setObjectName(link.button_name);
    button->setFlat(true);
    const std::string address = link.address;
    QObject::connect(button, &QPushButton::clicked, card, [handoff, address] {
      if (address.empty() || !handoff) return;
      try {
        handoff->open(address);
      } catch (const std::exception& e) {
        VL_ERROR(MAINLOG, "Exception occurred opening a help link: {}", e.what());
      }
    });
    links->addWidget(button, r, 1, Qt::AlignLeft);
    ++r;
  }
  box->addLayout(links);
  auto* keys = new QGridLayout;
  keys->setContentsMargins(10, 25, 10, 0);
  keys->setHorizontalSpacing(15);
  keys->setVerticalSpacing(12);
  keys->addWidget(strong("Shortcuts", "TitleLabel", card), 0, 0, 1, 3, Qt::AlignHCenter);
  const char* shortcuts[][4] = {{"CE Buy:", "StrongBodyLabel_14", "Q", "StrongBodyLabel_18"},
                                {"CE Sell:", "StrongBodyLabel_15", "W", "StrongBodyLabel_19"},
                                {"PE Buy:", "StrongBodyLabel_16", "A", "StrongBodyLabel_20"},
                                {"PE Sell:", "StrongBodyLabel_17", "S", "StrongBodyLabel_21"},
                                {"Enter Button:", "StrongBodyLabel", "Z", "StrongBodyLabel_2"},
                                {"Exit Button:", "StrongBodyLabel_3", "X", "StrongBodyLabel_7"},
                                {"Exit All Button:", "StrongBodyLabel_4", "C", "StrongBodyLabel_8"},
                                {"Flip CE/PE:", "StrongBodyLabel_5", "D", "StrongBodyLabel_9"},
                                {"Flip Buy/Sell:", "StrongBodyLabel_6", "F", "StrongBodyLabel_10"}};
  int row = 1;
  for (const auto& s : shortcuts) {
    keys->addWidget(strong(s[0], s[1], card), row, 0, row == 9 ? 2 : 1, 1, Qt::AlignLeft);
    keys->addWidget(strong(s[2], s[3], card), row, 1, row == 9 ? 2 : 1, 2);
    ++row;
  }
  box->addLayout(keys);
  box->addStretch();
  page->resize(page->sizeHint());
  page->setMinimumSize(page->minimumSizeHint());
}

void build_profile_page(QWidget* page, const Reply& creds) {
  follow_theme_text(page);
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(6, 6, 6, 6);
  auto* card = new QFrame(page);
  outer->addWidget(card);
  auto* box = new QVBoxLayout(card);
  box->setContentsMargins(15, 15, 15, 15);
  auto* title = new QLabel("Profile Information", card);
  title->setObjectName("SubtitleLabel");
  box->addWidget(title);
  auto* grid = new QGridLayout;
  grid->setObjectName("gridLayout");
  grid->setContentsMargins(10, 10, 10, 10);
  grid->setSpacing(10);
  int r = 0;
  for (const auto& [caption, value] : profile_rows(creds)) {
    grid->addWidget(strong(QString::fromStdString(caption), "caption", card), r, 0);
    // A long name or address wraps within the page (its whole text in the tip): it never widens
    // Home, whose width holds the ticket under the trader's pointer.
    QLabel* shown = strong(QString::fromStdString(value), "value", card);
    shown->setWordWrap(true);
    shown->setToolTip(shown->text());
    QSizePolicy policy = shown->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Ignored);
    shown->setSizePolicy(policy);
    grid->addWidget(shown, r, 1);
    ++r;
  }
  box->addLayout(grid);
  box->addStretch();
  page->resize(page->sizeHint());
  page->setMinimumSize(page->minimumSizeHint());
}

}  // namespace velmora::standalone::ui
