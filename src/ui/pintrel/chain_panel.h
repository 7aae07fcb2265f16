#pragma once

// The scalper's Option Chain page: one row per strike around the money with buy, sell and exit
// buttons for the call and the put and both premiums, the amount box with its lots/capital switch,
// the strike count, Exit All, T2C Now and the page's Recent Trade strip. The page runs no timer;
// its window drives it (`set_chain`, `_show_amount`, `refresh`, `_centre_on_atm`).
//
// The grid is never rebuilt under a press: when the strike window moves and keeps its count the
// rows are rewritten in place (strike texts, premiums, the strike each row's buttons trade), and
// rows are made or deleted only when the count changes. While a grid button is held down a rewrite
// waits for its release, and a click trades the strike its row showed when the button went down.
// While the pointer rests on the grid the rows neither change strikes nor scroll when the money
// moves: the trader aims at a row, so the move waits until the pointer leaves the grid (or the
// trader asks for the chain: routing to the page, a new symbol, a new strike count).
//
// Threads: widgets on the GUI thread. Entries, exits, Exit All and T2C Now reach brokers and run on
// workers of the page holding the service; `shutdown` waits for them (one budget) and drops later
// answers. A press resolves (and subscribes) its row's contract on the GUI thread and hands that
// contract to its worker: the ticket's armed strikes are never read or written here. While an
// entry button's call is out the button is off and further presses of it do nothing.

#include "engine/model.h"
#include "runtime/pintrel_service.h"
#include "shell/workers.h"

#include <QPointer>
#include <QString>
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

class QAbstractButton;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmora::ui::kit {
class InfoBar;
}

namespace velmora::ui::pintrel {

class RecentRiskStrip;
class VerdictWatch;

class ChainPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr int ROW_HEIGHT = 35;
  static constexpr int ROW_SPACING = 5;
  static constexpr int ACTION_W = 46;
  static constexpr int ACTION_MIN = 30;
  static constexpr int STRIKE_W = 72;
  static constexpr int STRIKE_PAD = 6;
  static constexpr int LTP_W = 64;
  static constexpr int LTP_PAD = 4;
  static constexpr int FIELD_W = 104;
  static constexpr double SETTLE_S = 1.5;
  static constexpr int SECOND_CENTRE_MS = 60;
  static constexpr int SHUTDOWN_WAIT_MS = 3000;
  static constexpr int TOAST_MS = 4000;

  using PlaySound = std::function<void(const QString& event)>;
  using FormProvider = std::function<std::optional<runtime::ScalpForm>()>;
  ChainPanel(std::shared_ptr<runtime::PintrelService> service, PlaySound play = {}, QWidget* parent = nullptr);
  ~ChainPanel() override;

  FormProvider form_provider;

  // ---- what the window calls ----
  // `asked`: the trader's own request (routing, a symbol, the strike count), which a resting pointer
  // does not hold back.
  void set_chain(const std::vector<double>& strikes, std::optional<double> atm_reference, bool asked = false);
  void _show_amount();
  void refresh();
  void _centre_on_atm(bool first = true, bool asked = false);

  void set_atm(std::optional<double> reference);
  // (strike, "CE"/"PE") to premium.
  void set_prices(const std::map<std::pair<double, std::string>, std::optional<double>>& prices);
  void set_running(std::optional<double> entry, std::optional<double> last, std::optional<double> pnl);
  void refresh_risk_boxes(const std::optional<engine::Trade>& running);

  // ---- actions (a press's strike is the one its row showed when it went down) ----
  void enter(int row, const std::string& side, const std::string& direction, double strike);
  void exit_leg(const std::string& side, const std::string& direction, double strike);
  void exit_all();
  void t2c_now();
  void on_strike_count(const QString& text);

  void shutdown(int wait_ms = SHUTDOWN_WAIT_MS);
  Q_INVOKABLE void _style();

  // ---- for the window and tests ----
  struct Row {
    double strike = 0.0;
    QPushButton* strike_btn = nullptr;
    QPushButton* ltp[2] = {nullptr, nullptr};  // CE, PE
    QPushButton* buy[2] = {nullptr, nullptr};
    QPushButton* buy_exit[2] = {nullptr, nullptr};
    QPushButton* sell[2] = {nullptr, nullptr};
    QPushButton* sell_exit[2] = {nullptr, nullptr};
    bool atm_painted = false;
    bool painted = false;
  };
  const std::vector<Row>& rows() const { return rows_; }
  std::vector<double> strikes() const;
  std::optional<double> rung() const { return rung_; }
  bool settling() const;
  int running() const { return in_flight_; }
  // Whether a rewrite is waiting for a held button's release or for the pointer to leave the grid.
  bool rewrite_waiting() const { return pending_.has_value(); }

  QComboBox* strike_no = nullptr;
  QLabel* symbol = nullptr;
  QAbstractButton* lots_cap = nullptr;
  QLineEdit* qty = nullptr;
  QLabel* qty_label = nullptr;
  QPushButton* exit_all_btn = nullptr;
  QPushButton* t2c_btn = nullptr;
  QLabel* en_price = nullptr;
  QLabel* ltp_label = nullptr;
  QLabel* pnl_label = nullptr;
  QScrollArea* scroll = nullptr;
  // The page's Recent Trade strip (the "opt" boxes), shared code with the Home ticket's.
  RecentRiskStrip* strip = nullptr;

 Q_SIGNALS:
  // Every outcome is also shown on the page itself (a toast over its window): the ticket's status
  // line is hidden while the chain shows.
  void failed(const QString& text);
  void acted(const QString& text);
  void order_placed(const QString& side, const QString& direction);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Whether the pointer rests on the grid (its scroll area), where the trader aims at a row.
  bool pointer_rests() const;
  void pointer_left();
  void make_row(int r);
  void drop_last_row();
  void write_strike(Row& row, double strike);
  void paint_row(Row& row, bool force);
  QPushButton* action_button(const QString& text, const char* kind);
  void hook_press(QPushButton* b, int r, std::function<void(double)> act);
  void apply_pending();
  void amount_typed();
  // Runs fn on a worker; `always` runs on the GUI thread before the answer, whatever it is.
  template <class Fn, class Done>
  void call(Fn fn, Done done, std::function<void()> always = {});
  void play(const char* event);
  // A success is toasted and emitted as `acted`; anything else goes out as `failed`.
  void say(const QString& text, bool ok);
  void toast(const QString& text, bool ok);
  void watch_pending(const std::set<std::string>& trade_ids);

  std::shared_ptr<runtime::PintrelService> svc_;
  PlaySound play_;
  std::vector<Row> rows_;
  QVBoxLayout* ltp_layout_[2] = {nullptr, nullptr};
  QGridLayout* buy_layout_[2] = {nullptr, nullptr};
  QGridLayout* sell_layout_[2] = {nullptr, nullptr};
  QVBoxLayout* strike_layout_ = nullptr;
  std::optional<double> rung_;
  std::chrono::steady_clock::time_point settle_until_{};
  bool own_move_ = false;
  bool centre_waiting_ = false;  // a centring held back while the pointer rests on the grid
  // The held grid button and the strike its row showed when it went down.
  QPointer<QAbstractButton> held_;
  double held_strike_ = 0.0;
  std::optional<std::pair<std::vector<double>, std::optional<double>>> pending_;
  std::set<std::string> exiting_;   // legs whose exit is out
  std::set<std::string> entering_;  // "row|side|direction" of the entry buttons whose call is out
  VerdictWatch* verdicts_ = nullptr;
  QPointer<kit::InfoBar> toast_;  // the page's latest outcome on screen
  std::vector<shell::WorkerHandle> workers_;
  int in_flight_ = 0;
  bool shut_down_ = false;
};

}  // namespace velmora::ui::pintrel
