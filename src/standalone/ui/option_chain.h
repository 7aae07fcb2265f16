#pragma once

// The Home window's Option Chain page: a chain of strikes around the ATM of the ticket's symbol at
// its current expiry, with buy, sell and quick-exit buttons per option, the lots/capital box it
// shares with the ticket, Exit All and the recent-trade card. Entering and exiting belong to the
// ticket: the page's buttons act through `ChainHooks`, filled by the home tools.

#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QPushButton;
class QTimer;

namespace velmora::ui::pintrel::layout::opt2_ui {
class Ui_Form;
}

namespace velmora::standalone {
class Scalper;
struct MarketTables;
}  // namespace velmora::standalone

namespace velmora::standalone::ui {

struct ChainHooks {
  // A B or S button (its `ID` property: option, side, strike text, bucket key).
  std::function<void(QObject* button)> opt_entered;
  // An E button (its `ID` property: the bucket key).
  std::function<void(QObject* button)> opt_quick_exit;
  // The resting order of the record at `index` follows its new level; key "tr_order" or "sl_order".
  std::function<void(std::size_t index, const std::string& key)> order_modifier;
  // A level the card refused, with the line that says why.
  std::function<void(const std::string& line)> refused;
};

struct ChainServices {
  std::shared_ptr<const MarketTables> market;
  // The feed's non-blocking subscription (token, underlying symbol).
  std::function<void(const std::string& token, const std::string& symbol)> subscribe;
};

// Rows of a chain of `count` strikes (5, 10, 15 or 20; any other count is 5) around `atm`: the
// ladder's rungs below and above it, as many as the ladder holds, lowest first. When the ATM is not
// a rung (the market moved past the ladder), rungs are made around it `step` apart, written by
// `rung`. None when the ATM is not a number, or lies outside the ladder without a step.
std::optional<std::vector<std::string>> chain_strikes(const std::vector<std::string>& ladder, const std::string& atm,
                                                      int count, double step,
                                                      const std::function<std::string(double)>& rung);
// A price with two decimals and thousands separated by commas: "1,234.50", "0.00".
QString chain_price_text(double price);

class OptionChainWindow : public QWidget {
  Q_OBJECT
 public:
  using Form = velmora::ui::pintrel::layout::opt2_ui::Ui_Form;

  OptionChainWindow(Scalper& s, ChainServices services, QWidget* parent = nullptr);
  ~OptionChainWindow() override;

  Form& form() { return *ui_; }
  ChainHooks& hooks() { return hooks_; }
  QTimer* opt_chain_ltp_timer() const { return ltp_timer_; }
  QTimer* opt_timer2() const { return strip_timer_; }

  // The ticket announced `symbol`: the caption follows; the rows are rebuilt now when the page is
  // shown, else marked out of date for the next show.
  void XX(const QString& symbol);
  // Rebuilds the rows for the caption's symbol; false when nothing could be built.
  bool opt_chain_create();
  // Writes the price cells whose text changed.
  void update_opt_chain_ltp();
  void cap_en_dis();
  void qty_displayer(const QString& text);
  void add_num_int();
  void sub_num_int();
  bool rows_out_of_date() const { return out_of_date_; }

  // The recent-trade card.
  void recent_trade_upder();
  void rt_add(const QString& which);
  void rt_sub(const QString& which);
  void opt_tr_update();
  void opt_sl_update();

  // Strike texts of the rows, top first, and the tokens by "CE_<strike>" / "PE_<strike>".
  std::vector<std::string> strikes() const;
  const std::map<std::string, std::string>& ltp_tokens() const { return ltp_tokens_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct Row {
    std::string strike;
    std::string ce_token, pe_token;
    QPushButton* ce_cell = nullptr;
    QPushButton* pe_cell = nullptr;
    QString ce_text, pe_text;
  };
  void fail(const std::string& why, bool clear_rows);
  void clear_rows();
  void build_row(int r, Row& row, const std::string& symbol, bool atm);
  // The price cells' text in the theme's text colour (they are flat: the page shows through).
  void paint_cells();
  void strip_apply(bool target);
  void strip_step(const QString& which, int direction);

  Scalper& s_;
  ChainServices svc_;
  ChainHooks hooks_;
  std::unique_ptr<Form> ui_;
  QTimer* ltp_timer_ = nullptr;
  QTimer* strip_timer_ = nullptr;
  std::vector<Row> rows_;
  std::map<std::string, std::string> ltp_tokens_;
  bool out_of_date_ = false;
  bool strip_paused_ = false;  // an edit of a card box not yet applied
  // The trade the card shows; frozen with it while the user types, so a level typed goes to it.
  std::string shown_idx_;
};

}  // namespace velmora::standalone::ui
