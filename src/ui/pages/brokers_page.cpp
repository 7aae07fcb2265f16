/*
 * Lays out one card per supported broker account in a grid and keeps it in step with the account
 * list and the window's width. The constructor creates the notes and the grid, then build() makes
 * the cards, places them through reflow() and sets the notes. Later, refresh() updates the cards
 * in place or replaces them, while a resize only moves them. cards_ keeps the order of the
 * supported accounts, and its index decides both a card's grid cell and the account it is paired
 * with in refresh().
 */
#include "ui/pages/brokers_page.h"

#include "brokers/registry.h"
#include "shell/app_context.h"
#include "ui/kit/widgets.h"
#include "ui/main_window.h"
#include "ui/page_registry.h"
#include "ui/screen.h"
#include "ui/theme.h"

#include <QGridLayout>
#include <QLabel>
#include <QMetaObject>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace velmora::ui {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// The base is initialised before the members, so ctx.get() is read before ctx is moved into
// shared_ctx_. An empty clock falls back to the steady clock.
BrokersPage::BrokersPage(std::shared_ptr<shell::AppContext> ctx, QWidget* parent, ConnectFn connect,
                         ConnectingFn connecting, MonotonicClock clock)
    : Page(ctx.get(), QStringLiteral("brokers"), QStringLiteral("Brokers"),
           QStringLiteral("Accounts assigned to you on the web. Enter each broker's API details and connect once a "
                          "day; the token is shared by every app in Velmora. Details are entered separately from the "
                          "web and stored encrypted on this PC only."),
           parent),
      shared_ctx_(std::move(ctx)),
      connect_(std::move(connect)),
      connecting_(std::move(connecting)),
      clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })) {
  auto* shared = shared_note_ =
      new QLabel(QStringLiteral("Same API credentials can be used in both web and desktop applications."), view());
  shared->setObjectName(QStringLiteral("brokersSharedNote"));
  shared->setWordWrap(true);
  body()->addWidget(shared);

  empty_note_ = new kit::BodyLabel(QStringLiteral("No broker accounts are assigned to your Velmora account yet. Ask "
                                                  "support to add your broker client ID on the web."),
                                   view());
  empty_note_->setObjectName(QStringLiteral("brokersEmptyNote"));
  empty_note_->setWordWrap(true);
  empty_note_->hide();
  body()->addWidget(empty_note_);

  grid_host_ = new QWidget(view());
  grid_host_->setObjectName(QStringLiteral("brokersGrid"));
  grid_ = new QGridLayout(grid_host_);
  grid_->setContentsMargins(0, 8, 0, 0);
  grid_->setHorizontalSpacing(GAP);
  grid_->setVerticalSpacing(GAP);
  body()->addWidget(grid_host_);

  web_only_ = new kit::CaptionLabel({}, view());
  web_only_->setObjectName(QStringLiteral("brokersWebOnlyNote"));
  web_only_->setWordWrap(true);
  web_only_->hide();
  body()->addWidget(web_only_);
  body()->addStretch(1);

  // Must follow the creation of both notes, since _style() dereferences them.
  _style();
  build();
}

void BrokersPage::_style() {
  shared_note_->setStyleSheet(QStringLiteral("QLabel#brokersSharedNote { background: %1; color: %2; border: 1px solid "
                                             "%3; border-radius: 6px; padding: 8px 12px; font-size: 12px; }")
                                  .arg(theme::SURFACE_2, theme::TEXT, theme::BORDER));
  web_only_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::MUTED));
}

void BrokersPage::register_page() {
  ui::register_page(QStringLiteral("brokers"), [](shell::AppContext* ctx, QWidget* parent) -> Page* {
    // The cards' logins need the sign-in's context shared, which the main window owns.
    auto* window = qobject_cast<MainWindow*>(parent);
    if (!window || window->ctx().get() != ctx) return nullptr;
    return new BrokersPage(window->ctx(), parent);
  });
}

std::vector<platform_api::BrokerAccount> BrokersPage::supported_accounts() const {
  std::vector<platform_api::BrokerAccount> out;
  if (!ctx()) return out;
  for (auto& account : ctx()->accounts()) {
    if (brokers::is_supported(account.broker)) out.push_back(std::move(account));
  }
  return out;
}

// Null when no card has this key. A refresh() that rebuilds the cards makes earlier pointers
// stale, so look the card up again rather than keep it.
AccountCard* BrokersPage::card(const std::string& account_key) const {
  for (auto* c : cards_) {
    if (c->key() == account_key) return c;
  }
  return nullptr;
}

void BrokersPage::build() {
  for (const auto& account : supported_accounts()) {
    cards_.push_back(new AccountCard(account, shared_ctx_, grid_host_, connect_, connecting_));
  }
  reflow(true);
  update_notes();
}

void BrokersPage::update_notes() {
  const auto all = ctx() ? ctx()->accounts() : std::vector<platform_api::BrokerAccount>{};
  // Tests the whole list, not just the supported accounts: a user with only unsupported ones gets
  // the other note instead.
  empty_note_->setVisible(all.empty());
  // The set sorts the names and shows a label shared by two accounts once.
  std::set<QString> names;
  for (const auto& account : all) {
    if (brokers::is_supported(account.broker)) continue;
    names.insert(account.label.empty() ? account_label(account.broker, account.client_id, account.key())
                                       : q(account.label));
  }
  if (names.empty()) {
    web_only_->clear();
    web_only_->hide();
    return;
  }
  QStringList sorted(names.begin(), names.end());
  web_only_->setText(
      QStringLiteral("Also on your account, but not supported on desktop: ") + sorted.join(QStringLiteral(", ")) +
      QStringLiteral(". Desktop trades Alice Blue, Angel One, Dhan, Zerodha, Shoonya, Upstox, Kotak Neo, "
                     "Groww and Firstock."));
  web_only_->show();
}

int BrokersPage::columns_for(int viewport_width, int side_margins) {
  // n cards need n widths but only n - 1 gaps, so one GAP is added before dividing. If cards were
  // 300 wide, a 1000 viewport with 40 of margins would give 976 / 316 = 3 columns. The clamp keeps
  // one column even when no card fits.
  const int fit = (viewport_width - side_margins + GAP) / (CARD_WIDTH + GAP);
  return std::clamp(fit, 1, MAX_COLUMNS);
}

void BrokersPage::reflow(bool force) {
  const QMargins m = body()->contentsMargins();
  const int cols = columns_for(viewport()->width(), m.left() + m.right());
  // Fresh cards are not in the grid yet, so build() forces the layout even when the column count
  // is unchanged.
  if (cols == columns_ && !force) return;
  columns_ = cols;
  for (auto* c : cards_) grid_->removeWidget(c);
  // QGridLayout keeps its column count after widgets leave, so a stretch set for a wider layout
  // would linger when going from 4 columns to 2.
  for (int i = 0; i < grid_->columnCount(); ++i) grid_->setColumnStretch(i, 0);
  for (int i = 0; i < static_cast<int>(cards_.size()); ++i) {
    grid_->addWidget(cards_[i], i / cols, i % cols, Qt::AlignTop | Qt::AlignLeft);
  }
  for (int c = 0; c < cols; ++c) grid_->setColumnStretch(c, 0);
  // The empty column after the last card takes the spare width, which packs the cards to the left.
  grid_->setColumnStretch(cols, 1);
}

void BrokersPage::refresh() {
  const auto accounts = supported_accounts();
  bool same = accounts.size() == cards_.size();
  // Compares by position, so the same accounts in a new order also cause a rebuild. The size check
  // above keeps the index in range.
  for (std::size_t i = 0; same && i < accounts.size(); ++i) same = accounts[i].key() == cards_[i]->key();
  if (!same) {
    for (auto* c : cards_) {
      grid_->removeWidget(c);
      // Later, not now: the card may be inside one of its own dialogs' event loops.
      c->hide();
      c->deleteLater();
    }
    cards_.clear();
    build();
    return;
  }
  update_notes();
  for (std::size_t i = 0; i < accounts.size(); ++i) cards_[i]->set_account(accounts[i]);
}

void BrokersPage::showEvent(QShowEvent* event) {
  Page::showEvent(event);
  const auto now = clock_();
  // Counts from the last pull, not the last show: after a pull at 0 s, a show at 20 s is skipped
  // and one at 35 s pulls again.
  if (last_pull_ && now - *last_pull_ < std::chrono::seconds(PULL_INTERVAL_S)) return;
  last_pull_ = now;
  QWidget* win = window();
  // window() returns the page itself when it has no parent window. The method is looked up by
  // name, so a window without it is left alone.
  if (win && win != this && win->metaObject()->indexOfMethod("refresh_from_platform()") >= 0) {
    QMetaObject::invokeMethod(win, "refresh_from_platform");
  }
}

void BrokersPage::resizeEvent(QResizeEvent* event) {
  Page::resizeEvent(event);
  reflow();
}

}  // namespace velmora::ui
