#pragma once

// The Home ticket: the standalone scalper's one-screen order ticket over the Home form. It owns its
// controls, the strike boxes of the selected symbol, the 500 ms tick and the margin figures; the
// entries, exits and the recent-trade strip are plugged in through `TicketHooks`.

#include "standalone/ui/ticket_hooks.h"

#include <nlohmann/json.hpp>

#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QComboBox;
class QCompleter;
class QLineEdit;
class QTimer;

namespace velmora::ui::pintrel::layout::M2_ui {
class Ui_Form;
}

namespace velmora::standalone {
class Scalper;
class LegacyBroker;
class AccountFiles;
struct MarketTables;
}  // namespace velmora::standalone

namespace velmora::standalone::ui {

// What the ticket reaches beyond the process state.
struct TicketServices {
  std::shared_ptr<const MarketTables> market;
  // The feed's non-blocking subscription (token, underlying symbol).
  std::function<void(const std::string& token, const std::string& symbol)> subscribe;
  std::shared_ptr<LegacyBroker> broker;  // asked for the margin figures, on a worker
  nlohmann::json headers;
  AccountFiles* files = nullptr;  // the account's protected settings file
};

// A note on the status line stands at least this many ticks (about four seconds) before the
// line clears itself, whoever wrote it and whenever.
inline constexpr int NOTE_READ_TICKS = 9;

// The status line while the option button reads CE&PE.
inline constexpr const char* MSG_BOTH_OPTIONS = "CE&PE: Enter places two entries, a CE and a PE";

// A strike text of the ticket's boxes for an option of `type` ("CE"/"PE"): a relative label
// ("2 OTM", "ATM", "3 ITM") against `atm` with `step`, or a price. None when neither.
std::optional<double> strike_of(const std::string& text, const std::string& type, double atm, double step);
// The strike as the instrument map keys it and the boxes show it: whole, or one decimal.
std::string strike_text(double strike, bool decimal = false);

// Step rules of the ticket's fields.
QString step_whole(const QString& text, int by);    // "1" when the result is not above 0
QString step_decimal(const QString& text, int by);  // "1.0" when the result is not above 0

// Fresh strike lists of the six indices (and, with `with_mcx`, of every commodity) for a strike
// view: the ladders in "Strike Prices" (blocks while waiting for prices: run on a worker), the
// relative labels otherwise.
std::map<std::string, std::vector<std::string>> strike_lists(Scalper& s, const std::string& mode, bool with_mcx);

// Reads the account's settings file (named by `f_id`), sets the given keys and writes it back.
// Throws when there is no account or the file cannot be written.
void write_account_settings(Scalper& s, AccountFiles* files, const nlohmann::json& values);

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  MainWindow(Scalper& s, TicketServices services, QWidget* parent = nullptr);
  ~MainWindow() override;

  velmora::ui::pintrel::layout::M2_ui::Ui_Form& form() { return *ui_; }
  TicketHooks& hooks() { return hooks_; }
  // The main strike box and the two scalping boxes of the symbol now loaded.
  QComboBox* strike_box() const { return strike_; }
  QLineEdit* search_box() const { return search_; }
  QComboBox* ce_box() const { return ce_stk_; }
  QComboBox* pe_box() const { return pe_stk_; }
  QCompleter* completer() const { return completer_; }
  // The main selection's text: the strike box's, or the search line's for an exchange.
  QString main_strike_text() const;
  QTimer* tick_timer() const { return timer_; }
  QTimer* margin_timer() const { return timer2_; }
  QTimer* strip_timer() const { return timer3_; }
  const QList<QAction*>& key_actions() const { return key_actions_; }
  // Ladders being built on a worker (tests, benchmarks).
  int ladders_pending() const { return ladders_pending_; }
  bool margin_in_flight() const { return margin_busy_->load(); }

  // Controls.
  void bs_clicked();
  void cepe_clicked();
  void ordertypechange(const QString& type);
  void T2C_en_dis();
  void TSL_en_dis();
  void trail_en_dis();
  void update_en_button();
  void cap_en_dis();
  void ce_pe_en_dis();
  void advance_window_toggle();
  void change_app_theme();
  void quick_exit(const QString& stack);
  // Two seconds later, on a worker, the record at `index` takes `text` as its exit type (a flip's
  // "B/S Flipped" or "CE/PE Flipped"). False when no worker could start.
  bool Message_Changer(std::size_t index, const std::string& text);

  // Symbols, segments and strikes.
  void update_segment(const QString& segment);
  void load_strikes(const QString& symbol);
  void sub_stk();
  void sub_scalp();
  void qty_displayer(const QString& text);
  void margin_updater();
  void counter();

 Q_SIGNALS:
  // A ladder built on a worker arrived and the boxes were filled.
  void strikes_loaded(const QString& symbol);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void build();
  void up_dw_add_ui();
  void scalp_styles();
  void install_keys();
  void fill_symbols(const QStringList& symbols);
  QStringList symbols_for(const std::string& segment, bool at_construction) const;
  void remove_strike_widget();
  void place_main_box(QWidget* box);
  QComboBox* make_scalp_box(bool editable, const QStringList& items, int row, int column);
  void load_exchange(const QString& symbol);
  void load_futures(const QString& symbol);
  void load_option_prices(const QString& symbol);
  void fill_option_prices(const QString& symbol, const std::vector<std::string>& ladder);
  void load_option_labels(const QString& symbol);
  void option_tail(const QString& symbol);
  void set_order_types(bool underlying);
  void set_products_for_equity(bool equity);
  void build_ladder_on_worker(const std::string& symbol, bool fill_boxes);
  void rebuild_stk_for(const std::string& segment);
  void save_segment();
  std::string option_token(const std::string& symbol, const std::string& text, const std::string& type) const;
  std::string scrip_token(const std::string& exchange, const std::string& name) const;
  void apply_margin(const nlohmann::json& reply);

  Scalper& s_;
  TicketServices svc_;
  TicketHooks hooks_;
  std::unique_ptr<velmora::ui::pintrel::layout::M2_ui::Ui_Form> ui_;
  QComboBox* strike_ = nullptr;
  QLineEdit* search_ = nullptr;
  QComboBox* ce_stk_ = nullptr;
  QComboBox* pe_stk_ = nullptr;
  QCompleter* completer_ = nullptr;
  QTimer* timer_ = nullptr;
  // The status line's note as the last tick found it, and for how many ticks it has stood.
  QString note_seen_;
  int note_ticks_ = 0;
  QTimer* timer2_ = nullptr;
  QTimer* timer3_ = nullptr;
  QList<QAction*> key_actions_;
  QList<QAction*> letter_actions_;
  QStringList nse_, bse_;  // eqxx
  int ladders_pending_ = 0;
  std::shared_ptr<std::atomic<bool>> margin_busy_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velmora::standalone::ui
