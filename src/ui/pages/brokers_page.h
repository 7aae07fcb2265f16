#pragma once

// The Brokers page: one card per assigned account of a broker the desktop trades, in the
// platform's order, packed left in as many fixed-width columns as the window holds.

#include "ui/page.h"
#include "ui/pages/account_card.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QGridLayout;
class QLabel;

namespace velmora::ui {

inline constexpr int MAX_COLUMNS = 4;
inline constexpr int GAP = 16;
inline constexpr int PULL_INTERVAL_S = 30;

class BrokersPage : public Page {
  Q_OBJECT
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  explicit BrokersPage(std::shared_ptr<shell::AppContext> ctx, QWidget* parent = nullptr, ConnectFn connect = {},
                       ConnectingFn connecting = {}, MonotonicClock clock = {});

  // After a successful platform bootstrap: rebuilds the cards when the supported accounts changed,
  // else hands each card its fresh record (typed text stays).
  Q_INVOKABLE void refresh();

  // Columns that fit a viewport width, with the page's side margins.
  static int columns_for(int viewport_width, int side_margins);
  int columns() const { return columns_; }
  const std::vector<AccountCard*>& cards() const { return cards_; }
  AccountCard* card(const std::string& account_key) const;
  QLabel* empty_note() const { return empty_note_; }
  QLabel* web_only_note() const { return web_only_; }
  QGridLayout* grid() const { return grid_; }

  Q_INVOKABLE void _style();

  // Registers the page under "brokers" in the main window's page registry.
  static void register_page();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void build();
  void reflow(bool force = false);
  void update_notes();
  std::vector<platform_api::BrokerAccount> supported_accounts() const;

  std::shared_ptr<shell::AppContext> shared_ctx_;
  ConnectFn connect_;
  ConnectingFn connecting_;
  MonotonicClock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_pull_;
  std::vector<AccountCard*> cards_;
  QLabel* shared_note_ = nullptr;
  int columns_ = 2;
  QLabel* empty_note_ = nullptr;
  QWidget* grid_host_ = nullptr;
  QGridLayout* grid_ = nullptr;
  QLabel* web_only_ = nullptr;
};

}  // namespace velmora::ui
