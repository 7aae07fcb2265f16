#pragma once

// The terminal's Automation view: a form in four steps (when, which legs, what to do, how often) that
// shows the rule it would save as one sentence with the first reason it cannot be saved yet, and
// below it today's rules of the tool's current book with a Delete button each.
//
// Threads: GUI thread. Reads of the ledger (open legs, rules, the legs' snapshot, describing and
// deleting a rule) run here; every call that may subscribe a price at a broker's feed (the landing
// previews, "Use current", saving a rule, which judges it against live prices first) runs on a
// worker, one at a time per kind, sharing ownership of the service so closing the view mid-call
// frees nothing the call uses. The once-a-second refresh runs only while the view is shown.

#include "engine/json.h"
#include "shell/workers.h"
#include "ui/wendrel/row_fill.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTableWidget;
class QTimer;
class QVBoxLayout;

namespace velmora::runtime {
class DiscretionaryAppService;
}

namespace velmora::ui::wendrel {

class Panel;

// A card picker: one checkable card per choice (its title in bold over its hint), at most one
// chosen. Answers what a combo box would, index 0 standing for "nothing chosen".
class ChoiceGrid : public QWidget {
  Q_OBJECT
 public:
  struct Choice {
    QString id;
    QString title;
    QString hint;
  };

  explicit ChoiceGrid(std::vector<Choice> choices, int columns = 3, QWidget* parent = nullptr);

  // The chosen id; empty when none.
  QString currentData() const { return chosen_; }
  // The choices plus the placeholder slot 0.
  int count() const { return static_cast<int>(choices_.size()) + 1; }
  // Empty for 0 or an index out of range; the id of the n-th choice for 1..n.
  QString itemData(int index) const;
  // 1..n for a listed id, -1 otherwise.
  int findData(const QString& id) const;
  // 0 or out of range clears the choice, 1..n chooses; nothing happens when it is already so.
  void setCurrentIndex(int index);
  Q_INVOKABLE void _style();

  const std::vector<QPushButton*>& cards() const { return cards_; }

 Q_SIGNALS:
  // The new chosen id, empty when the choice was cleared.
  void changed(const QString& id);

 private:
  void choose(const QString& id);

  std::vector<Choice> choices_;
  std::vector<QPushButton*> cards_;
  std::vector<QLabel*> titles_;
  std::vector<QLabel*> hints_;
  QString chosen_;
};

class AutomationView : public QWidget {
  Q_OBJECT
 public:
  static const QStringList RULE_HEADERS;
  static constexpr int REFRESH_MS = 1000;
  // A status's colour in the theme in force; TEXT for one it does not know.
  static QString status_color(const std::string& status);

  // What the form says now. `bad` names the first box holding text that is no number; while it
  // is set nothing may be saved.
  struct Form {
    engine::Json condition = engine::Json::object();
    std::vector<std::string> legs;
    engine::Json action = engine::Json::object();
    bool recurring = false;
    std::int64_t max_fires = 1;
    std::optional<QString> bad;
  };

  explicit AutomationView(std::shared_ptr<runtime::DiscretionaryAppService> service, QWidget* parent = nullptr);
  ~AutomationView() override;

  // The host brings the view to the front: the condition inputs are rebuilt, the lists re-read and
  // the refresh timer runs while the view stays shown.
  void on_show();
  // Re-reads the open legs and today's rules of the current book.
  void refresh();
  // Stops the timer for good; nothing further is started.
  void shutdown();
  Q_INVOKABLE void _style();

  Form read_form() const;
  // The condition input of a document key ("level", "symbol", ...); null when not shown.
  QWidget* condition_input(const std::string& key) const;
  // The check box of an open leg; null when the leg is not listed.
  QCheckBox* leg_check(const std::string& trade_id) const;
  // The number box and landing note of a ticked leg's row; null when there is no such row.
  QLineEdit* leg_box(const std::string& trade_id) const;
  QLabel* landing_note(const std::string& trade_id) const;
  std::vector<std::string> listed_legs() const;
  // The rule id each table row shows, top to bottom.
  const std::vector<std::string>& rule_ids() const { return rule_ids_; }
  QPushButton* delete_button(int row) const;
  bool saving() const { return saving_; }
  bool previewing() const { return preview_in_flight_; }
  bool reading_price() const { return price_in_flight_; }
  // Whether a worker of this view is still running (its answer may be delivered already).
  bool busy() const;

  QScrollArea* scroll = nullptr;
  QLabel* intro = nullptr;
  Panel* form = nullptr;
  ChoiceGrid* condition_grid = nullptr;
  QHBoxLayout* condition_row = nullptr;
  QVBoxLayout* legs_column = nullptr;
  QLabel* no_legs_note = nullptr;
  ChoiceGrid* action_grid = nullptr;
  QVBoxLayout* action_column = nullptr;
  QComboBox* basis_box = nullptr;
  QComboBox* mover_box = nullptr;
  QComboBox* repeat_box = nullptr;
  QLineEdit* max_fires_box = nullptr;
  QPushButton* use_current_btn = nullptr;
  QLabel* sentence = nullptr;
  QLabel* problem = nullptr;
  QPushButton* save_btn = nullptr;
  Panel* rules_panel = nullptr;
  QTableWidget* rules_table = nullptr;
  QLabel* empty_label = nullptr;
  QTimer* timer = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct ConditionInput {
    std::string key;
    QString name;  // how a refusal names the box
    QLineEdit* number = nullptr;
    QComboBox* choice = nullptr;
    QComboBox* symbol = nullptr;
  };
  struct LegCheck {
    std::string trade_id;
    std::string label;
    QCheckBox* box = nullptr;
  };
  struct LegRow {
    std::string trade_id;
    std::string label;
    QLineEdit* box = nullptr;
    QLabel* note = nullptr;
  };
  struct PreviewAsk {
    std::string trade_id;
    std::optional<double> strike_offset;
    double target_premium = 0.0;
  };

  void build_condition_inputs();
  void render_action_inputs();
  void render_landing_notes();
  void render_sentence();
  void set_save_allowed(bool allowed);
  void refresh_legs();
  void refresh_rules();
  void use_current();
  void save_rule();
  void delete_rule(const std::string& id);
  void start_previews();
  std::vector<PreviewAsk> preview_asks() const;
  std::vector<std::string> ticked() const;

  std::shared_ptr<runtime::DiscretionaryAppService> service_;
  QWidget* grid_host_ = nullptr;
  QGridLayout* grid_ = nullptr;
  std::vector<ConditionInput> condition_inputs_;
  std::vector<LegCheck> leg_checks_;
  std::vector<std::string> leg_ids_;  // the listed legs at the last rebuild, in order
  bool legs_read_ = false;
  std::vector<LegRow> leg_rows_;

  bool save_allowed_ = false;
  bool saving_ = false;
  bool shut_down_ = false;

  // Landing previews: one read at a time; an edit meanwhile makes one more with the boxes as they
  // are then, and an answer for boxes that have since changed is not shown.
  bool preview_in_flight_ = false;
  bool preview_pending_ = false;
  int preview_generation_ = 0;
  bool price_in_flight_ = false;
  shell::WorkerHandle preview_worker_;
  shell::WorkerHandle price_worker_;
  shell::WorkerHandle save_worker_;

  std::vector<std::string> rule_ids_;
  std::vector<RowContent> shown_rules_;
  std::vector<RowContent> last_rules_;
};

}  // namespace velmora::ui::wendrel
