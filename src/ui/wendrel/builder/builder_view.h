#pragma once

// The options terminal's strategy builder: an unsaved sheet of option legs on one underlying, filled
// from a quick setup or leg by leg, edited in place, priced from live prices, analysed in the column
// on the right and finally placed as orders through the service.
//
// GUI thread only, but for the placement: it runs on a worker of the view's own with a copy of the
// legs as they stood at the press, one placement at a time, so the trader may go on editing
// meanwhile. The table's editors are built only by a forced refresh; the repaint timer (running only
// while the view is shown) rewrites texts in place, so nothing under the pointer is ever replaced.

#include "builder/state.h"
#include "builder/templates.h"
#include "runtime/wendrel_service.h"
#include "shell/workers.h"

#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTableWidget;
class QVBoxLayout;

namespace velmora::ui::wendrel {

class AnalysisColumn;
class Panel;

// The payoff picture of a quick setup, as drawn on its button: 46 x 22 px, transparent.
QPixmap setup_icon(const builder::StrategyTemplate& setup);

class StrategyBuilderView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int REPAINT_MS = 700;
  static const QStringList LEG_HEADERS;
  static const QString EMPTY_TEXT;
  static const QString NO_STRIKES;

  // The editors of one leg's row, as the last forced refresh built them.
  struct LegRow {
    std::string key;
    QPushButton* remove = nullptr;
    QPushButton* side = nullptr;
    QComboBox* expiry = nullptr;
    QPushButton* down = nullptr;
    QPushButton* up = nullptr;
    QPushButton* right = nullptr;
    QLineEdit* lots = nullptr;
    QLineEdit* price = nullptr;
    QPushButton* ltp = nullptr;
    QComboBox* product = nullptr;
    QComboBox* order = nullptr;
    QLineEdit* sl = nullptr;
    QComboBox* sl_unit = nullptr;
    QLineEdit* target = nullptr;
    QComboBox* target_unit = nullptr;
  };

  explicit StrategyBuilderView(runtime::WendrelService& service, QWidget* parent = nullptr);
  // The terminal's form: the view's workers (a placement still out after the view is gone, the margin
  // poll) share the service's ownership, so it outlives them whoever lets go of it first.
  explicit StrategyBuilderView(std::shared_ptr<runtime::WendrelService> service, QWidget* parent = nullptr);
  ~StrategyBuilderView() override;

  // Each time the terminal shows the view: loads the expiries and the shelf while they are missing,
  // then a forced refresh.
  void on_show();
  // A forced refresh rebuilds the legs table; an unforced one only rewrites texts.
  void refresh(bool force = false);
  // Stops the repaint timer and waits up to wait_ms for a placement still out. Idempotent.
  void shutdown(int wait_ms = 3000);
  Q_INVOKABLE void _style();

  // ---- the trader's actions (what the controls call) ----
  void add_leg();
  void apply_setup(const builder::StrategyTemplate& setup);
  void place();
  void clear_sheet();
  void select_shelf(const QString& shelf);
  // Walks the leg one listed strike down (-1) or up (+1).
  void walk(const std::string& key, int step);

  builder::BuilderState& state() { return state_; }
  const builder::BuilderState& state() const { return state_; }
  bool placing() const { return placing_; }
  int placements_started() const { return placements_started_; }
  const shell::WorkerHandle& placement_worker() const { return placement_; }
  QString notice() const;
  QString shelf() const { return shelf_; }

  // ---- widgets ----
  Panel* legs_panel = nullptr;
  Panel* setups_panel = nullptr;
  AnalysisColumn* analysis = nullptr;
  QLabel* structure_label = nullptr;
  QComboBox* underlying_box = nullptr;
  QLabel* spot_label = nullptr;
  QComboBox* expiry_box = nullptr;
  QPushButton* clear_btn = nullptr;
  QPushButton* place_btn = nullptr;
  QPushButton* add_btn = nullptr;
  QTableWidget* legs_table = nullptr;
  QLabel* empty_label = nullptr;
  QLabel* notice_label = nullptr;  // the last notice, wrapped between words
  std::vector<QPushButton*> shelf_pills;
  QLabel* setups_note = nullptr;
  QScrollArea* setups_scroll = nullptr;
  QWidget* setups_host = nullptr;
  std::vector<QPushButton*> setup_buttons;
  std::vector<QLabel*> bias_headings;
  std::vector<LegRow> rows;
  QTimer repaint_timer;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  builder::LegQuote resolve(const builder::BuilderLeg& leg);
  builder::Instant now() const;
  void set_notice(const QString& text);
  void load_expiries();
  void render_shelf();
  void style_pills();
  void rebuild_table(const std::vector<builder::PricingLeg>& priced);
  void rewrite_prices(const std::vector<builder::PricingLeg>& priced);
  void build_row(int row, const builder::BuilderLeg& leg, const builder::PricingLeg* priced);
  void on_lots_edited(const std::string& key, const QString& text);
  void on_price_edited(const std::string& key, QLineEdit* field, const QString& text);
  void on_underlying(const QString& name);
  void on_setup_expiry(int index);
  void on_placed(const std::vector<runtime::BuilderLegResult>& results);
  void on_place_failed(const QString& error);

  runtime::WendrelService& service_;
  std::shared_ptr<runtime::WendrelService> keep_;  // none when built on a reference (tests)
  builder::BuilderState state_;
  QString shelf_;
  bool shelf_rendered_ = false;
  bool placing_ = false;
  bool shut_down_ = false;
  int placements_started_ = 0;
  shell::WorkerHandle placement_;
  QVBoxLayout* setups_list_ = nullptr;
};

}  // namespace velmora::ui::wendrel
