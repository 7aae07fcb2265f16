#pragma once

// The scalper's Home ticket: the Home form built on itself and its controller. It follows the
// tool's segment, lists symbols, scrips and strikes, keeps the armed targets of the tool's service
// in step with its boxes, places entries, exits, flips and trails to cost, and shows prices, the
// index bar, the feed dots, the status line and the per-account figures.
//
// Threads: the ticket lives on the GUI thread. Every call that may reach a broker (entries, exits,
// flips, trail to cost, the margin poll) runs on a worker that holds the service by shared
// pointer; its result comes back queued and is dropped when the ticket is gone by then. Each press
// starts one call and nothing is retried. The Internet dot's poll of the platform runs on a worker
// that holds only the platform client. The two timers read memory, feeds and the ledger only.

#include "engine/runtime_engine.h"
#include "runtime/pintrel_service.h"
#include "shell/workers.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QAction;
class QComboBox;
class QKeyEvent;
class QLineEdit;
class QGridLayout;
class QLabel;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace velmora::ui::theme {
class TickColour;
}
namespace velmora::ui::kit {
class EditableComboBox;
class InfoBar;
}  // namespace velmora::ui::kit
namespace velmora::ui {
class ShortcutsDialog;
}
namespace velmora::ui::pintrel::layout::M2_ui {
class Ui_Form;
}

namespace velmora::ui::pintrel {

class VerdictWatch;

class Sounds;
class AdvancedPanel;
class RecentRiskStrip;
class ScalpPanel;

class ScalperDashboard : public QWidget {
  Q_OBJECT
 public:
  static constexpr int PRICE_MS = 200;
  static constexpr int FIGURE_MS = 3000;
  static constexpr int SAY_CLEAR_MS = 6500;
  // While the ticket runs, the platform is asked this often (on the service's clock) whether it
  // answers, so the Internet dot follows it: a call may wait its 15 s timeout, and the dot must turn
  // within 30 s either way.
  static constexpr int PLATFORM_POLL_S = 10;
  static constexpr int VERDICT_MS = 15000;  // how long the engine's later verdict on an entry stays up
  static constexpr int SCRIP_BROWSE_LIMIT = 300;
  static constexpr int BAR_H = 28;
  static constexpr int FIELD_H = 24;
  static constexpr int FIELD_W = 104;
  static constexpr int COMBO_W = 165;
  static constexpr int CONTROL_PX = 12;
  static constexpr int BUTTON_PX = 12;
  static constexpr int CARD_PAD = 6;
  static constexpr int CARD_GAP = 3;
  static constexpr int BUTTON_SIDE_PAD = 6;
  static constexpr int SCALP_ACTION_H = 29;
  static constexpr int EDGE_PAD = 3;
  static constexpr int STRIP_PX = 12;
  static constexpr int READOUT_PX = 12;
  static constexpr int WATCH_H = 30;
  static constexpr int STEP_ICON = 10;
  static constexpr int FIGURES_RIGHT_PAD = 10;
  static constexpr int FIELD_PAD = 28;
  static constexpr int NUMBER_GROW = 16;
  static constexpr int COMBO_PAD = 48;
  static constexpr int CARD_W = 380;
  static constexpr int TITLE_PAD = 4;
  static constexpr int LABEL_AIR = 4;  // added to a body label's floor
  static constexpr double ADV_FIELD_SCALE = 0.7;
  static constexpr int ADV_COMBO_PAD = 30;

  // Service actions that mean an exit the trader did not press.
  static const QStringList& AUTOMATIC_EXITS();
  // The status line for a global exit: the rule's words, with the locked value when there is one.
  static QString global_exit_words(const std::optional<std::string>& reason, std::optional<double> value);

  // The entry-type box's labels and the order type each sends.
  static const std::vector<std::pair<std::string, QString>>& ORDER_TYPES();
  // The index bar's tiles: symbol and shown name.
  static const std::vector<std::pair<QString, QString>>& INDEX_BAR();
  // The figure rows of an account block: figure key and row text.
  static const std::vector<std::pair<QString, QString>>& FIGURE_ROWS();
  // Width templates of the labels whose text changes, by object name.
  static const std::map<QString, QString>& LABEL_TEMPLATES();

  // The service is shared with the workers, which may outlive the ticket by one call. Without a
  // player the ticket makes its own; the window hands the same one to its other pages.
  explicit ScalperDashboard(std::shared_ptr<runtime::PintrelService> service, std::shared_ptr<Sounds> sounds = {},
                            QWidget* parent = nullptr);
  ~ScalperDashboard() override;

  // The form's widgets, by object name.
  layout::M2_ui::Ui_Form& ui() const { return *ui_; }
  runtime::PintrelService& svc() const { return *svc_; }
  const std::shared_ptr<Sounds>& sounds() const { return sounds_; }

  // ---- lifecycle ----
  void start();
  void stop();

  // ---- segment, symbols, strikes and arming ----
  void _load_chain(const QString& text);
  void reload_symbols();
  void set_strikes(const std::vector<double>& ladder);
  // The kinds a ticket press trades: CE, PE, both, FUT or EQ.
  std::vector<std::string> _sides() const;
  void _rearm(const std::string& kind, const QString& text);
  void _rearm_main(const QString& text);
  void _follow_the_money();
  void _keep_armed();
  // A price or trigger is typed for a priced order: the strikes shown hold still until it is cleared.
  bool _price_typed() const;
  QString _atm_label(const QStringList& labels) const;
  QString _strike_ltp_text();
  void _render_strike_title(const QString& price_text);
  void _set_strike_word(const QString& word);
  std::optional<marketdata::Contract> _grid_contract(const std::string& side) const;
  QString _quote(const std::optional<marketdata::Contract>& contract, bool grouped);
  kit::EditableComboBox* scrip() const { return scrip_; }
  // Scalping Mode is ticked and enabled: the grid's boxes are the live ones.
  bool scalping_live() const;
  // Marks a strike box's entry as the trader's own pick: the boxes stop following the money.
  void choose_strike(QComboBox* box, const QString& text);

  // ---- the form and the actions ----
  runtime::ScalpForm form() const;
  void load_defaults();
  void reset_trailing_fields();
  void save_defaults();
  // No option type: the ticket's own sides and entry type; one: that side alone, as a scalp.
  void enter(std::optional<std::string> option_type = std::nullopt,
             std::optional<std::string> direction = std::nullopt);
  void exit_one();
  // How the ticket tells one exit press's answer of `leg` (named with its account).
  std::function<void(const engine::ExitResult&)> exit_said(const QString& leg);
  void exit_side(const std::string& option_type, const std::string& direction);
  void exit_all();
  void flip(const std::string& what);
  void trail_to_cost_now();
  double _armed_strike(const std::string& side) const;
  // Calls still out on workers (entries, exits, flips, trails).
  int calls_in_flight() const { return in_flight_; }

  // ---- keys, modes and toggles ----
  void _cycle_option();
  void _cycle_side();
  void _on_order_type();
  void _on_amount_mode();
  // An amount the trader typed (or stepped): the hint now; the service holds the figure and
  // writes it once typing pauses.
  void _on_amount_typed(const QString& text);
  // Writes a held amount at once (before an entry, on a mode change, on close).
  void flush_amount();
  void _trail_enabled();
  void _t2c_enabled();
  void _quick_enabled();
  void _cards_enabled();
  ShortcutsDialog* show_shortcuts();
  void _close_window();
  ScalpPanel* open_scalp_panel();
  ScalpPanel* scalp_panel() const { return scalp_panel_; }
  void _toggle_theme();
  Q_INVOKABLE void _style();
  const QList<QAction*>& actions_() const { return actions_list_; }
  RecentRiskStrip* recent_strip() const { return strip_; }

  // ---- global exit cards ----
  void load_global_settings();
  double day_pnl();
  std::optional<QString> global_problem();
  void save_global_settings();

  // ---- Advanced pop-out and width floors ----
  AdvancedPanel* _adv_panel() const { return adv_panel_; }
  bool advanced() const { return advanced_; }
  void _show_advanced(bool on);
  void _toggle_advanced();
  void _advanced_closed();
  static int _field_chrome(QLineEdit* field);
  int _amount_width(QLineEdit* field) const;
  void _reserve_floors();
  int _strike_floor() const;
  int _symbol_floor() const;
  void _refit_strike_floor();
  static QString _symbol_tag(const std::string& code);

  // ---- read-outs ----
  void refresh_prices();
  void refresh_index_bar();
  void refresh_status();
  void refresh_figures();
  void _say(const QString& message);
  // (state, tool tip) of the Live Feed dot: true all watched feeds give prices, none some, false none.
  std::pair<std::optional<bool>, QString> _feed_state() const;
  bool margin_poll_running() const;
  int margin_polls_started() const { return margin_polls_; }
  bool platform_poll_running() const;
  int platform_polls_started() const { return platform_polls_; }
  int figure_refreshes() const { return figure_refreshes_; }
  int figure_blocks() const { return static_cast<int>(blocks_.size()); }
  QScrollArea* positions_scroll() const { return pos_scroll_; }
  // A block's heading and its value label for a figure key (tests and the window's restyle).
  QLabel* block_head(int index) const;
  QLabel* block_value(int index, const QString& key) const;

  // Display rules shared with the other pages.
  // "PNL: 1,234.50" with its colour; a magnitude under 0.005 reads 0.
  static std::pair<QString, QString> pnl_text(std::optional<double> pnl);
  // Thousands separators and two decimals.
  static QString money(double value);
  // Shortest form of a strike: 24950, 415.5.
  static QString strike_text(double strike);

 private:
  struct Block {
    QWidget* widget = nullptr;
    QLabel* head = nullptr;
    std::map<QString, QLabel*> cells;
    std::map<QString, QLabel*> labels;
  };
  template <class Fn, class Done>
  void _call(Fn fn, Done done, std::function<void()> always = {});

  void _fill_once();
  void _compact();
  void _balance();
  void _wire_arming();
  void _segment_widgets(bool options);
  void _segment_wording();
  void _build_scrip_box();
  void _fill_scrips(const QString& exchange);
  void _show_strike_box();
  void _fill_strike_boxes(const QStringList& labels, const QString& fallback);
  void _fill_global_underlyings();
  void _show_amount();
  void _refresh_symbol_caption();
  void _set_rt_pnl(std::optional<double> pnl);
  std::optional<engine::Trade> _running_leg();
  void _poll_margins();
  void _poll_platform();
  void _build_positions_scroll();
  Block _account_block(const std::map<QString, QLabel*>& values = {}, const std::map<QString, QLabel*>& names = {});
  std::vector<std::pair<std::string, QString>> _account_order() const;
  void _trim_account_blocks(int wanted);
  void _fit_positions_scroll();
  void _on_changed(const QString& action, const QString& trade_id);
  void _wire();
  void _install_keys();
  void _detach_advanced();
  void _shrink_advanced_fields();
  void _even_advanced_rows();
  void _tab_order();
  void _set_quantity_hint(const QString& hint);
  std::optional<QString> _unreadable_field();
  // A strike picked in either grid: the other grid's box shows it too, nothing re-armed twice.
  void _mirror_strike(const std::string& side, const QString& text, bool from_panel);
  QString _equity_words(const QString& message) const;
  void _write(QLabel* label, const QString& text);

  std::shared_ptr<runtime::PintrelService> svc_;
  std::shared_ptr<Sounds> sounds_;
  std::unique_ptr<layout::M2_ui::Ui_Form> ui_;
  std::unique_ptr<theme::TickColour> tick_colour_;
  bool strike_chosen_ = false;
  std::optional<QString> chain_symbol_;
  QString scrip_exchange_;
  kit::EditableComboBox* scrip_ = nullptr;
  QString strike_word_ = QStringLiteral("Strike");
  QString symbol_caption_ = QStringLiteral("Symbol");
  QTimer* say_timer_ = nullptr;
  QTimer* prices_ = nullptr;
  QTimer* figures_ = nullptr;
  shell::WorkerHandle margin_thread_;
  int margin_polls_ = 0;
  shell::WorkerHandle platform_thread_;
  std::optional<std::chrono::system_clock::time_point> platform_asked_;  // the service's clock
  int platform_polls_ = 0;
  int in_flight_ = 0;
  // The entry presses ("direction|side..") whose call is out, and the legs of unknown outcome followed.
  std::set<std::string> entering_;
  std::set<std::string> acting_;  // the Exit ("exit") and flip ("flip|option", "flip|side") presses whose call is out
  QPointer<kit::InfoBar> verdict_toast_;  // the latest verdict on screen
  QString out_line_;                      // the latest "... sending" line, said again while an entry is out
  VerdictWatch* verdicts_ = nullptr;
  bool figures_pending_ = false;
  bool started_ = false;
  // The running leg, read again after a `changed` of the service instead of on every tick.
  bool leg_dirty_ = true;
  std::optional<engine::Trade> running_;
  QScrollArea* pos_scroll_ = nullptr;
  QVBoxLayout* pos_body_ = nullptr;
  std::vector<Block> blocks_;
  std::optional<std::optional<bool>> feed_said_;
  QList<QMetaObject::Connection> service_links_;

  QList<QAction*> actions_list_;
  ShortcutsDialog* shortcuts_dialog_ = nullptr;
  ScalpPanel* scalp_panel_ = nullptr;
  AdvancedPanel* adv_panel_ = nullptr;
  RecentRiskStrip* strip_ = nullptr;
  bool advanced_ = false;
  int figure_refreshes_ = 0;
  int rt_pnl_floor_ = 0;
  int symbol_caption_floor_ = 0;
  int qty_hint_floor_ = 0;
  // What the global cards last loaded or saved: a `settings` change reloads them only when the
  // saved rules differ, so values typed on the cards survive the trade-defaults save.
  std::optional<engine::GlobalSettings> cards_rules_;
  // Sides whose strike was picked in the Scalping Mode pop-out and not shown by the grid's box
  // (an ATM label list): the tick's re-arm leaves them until the grid's box is picked again.
  std::set<std::string> panel_pins_;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace velmora::ui::pintrel
