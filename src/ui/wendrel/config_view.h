#pragma once

// The terminal's Config view: which broker accounts receive the tool's orders, and who holds a
// leg's protective orders (Order Placing in Terminal). The view only draws and emits `saved`; the
// page loads it afresh every time it is shown (so unsaved edits are dropped) and carries out the
// save.
//
// Theme: the view follows the theme bus by itself (its `_style` runs on every `changed`), so the
// page need not restyle it; calling `_style` again is harmless. GUI thread only.

#include <QString>
#include <QStringList>
#include <QWidget>

#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QPushButton;

namespace velmora::runtime {
struct ToolContext;
}

namespace velmora::ui::wendrel {

// The values of Order Placing in Terminal, in this order.
inline const QStringList TERMINAL_OPTIONS{QStringLiteral("SL"), QStringLiteral("Target"), QStringLiteral("Both"),
                                          QStringLiteral("None")};

// One account as the view shows it.
struct ConfigAccount {
  std::string key;  // "<broker>:<client id>"
  std::string label;
  std::string broker;
  std::string client_id;
  bool connected = false;  // holds a broker session today
};

// The sign-in's accounts of supported brokers, in the sign-in's order, each marked connected when
// the session store holds a session for it. Memory only: safe on the GUI thread.
std::vector<ConfigAccount> config_accounts(const runtime::ToolContext& context);

class ConfigurationView : public QWidget {
  Q_OBJECT
 public:
  static const QString WARNING_TEXT;
  static const QString EMPTY_TEXT;

  explicit ConfigurationView(QWidget* parent = nullptr);

  // Fills the view afresh: the terminal value (one of TERMINAL_OPTIONS, else "None") and one ticked
  // or unticked box per account.
  void load(const std::vector<ConfigAccount>& accounts, const std::vector<std::string>& ticked,
            const QString& terminal_value = QStringLiteral("None"));
  // The keys of the ticked boxes, in load order.
  std::vector<std::string> selected() const;
  // The box of an account key, or null.
  QCheckBox* box(const std::string& key) const;

  Q_INVOKABLE void _style();

  QComboBox* terminal = nullptr;
  QPushButton* save_btn = nullptr;
  QGridLayout* grid = nullptr;
  QLabel* warning = nullptr;
  QLabel* empty = nullptr;
  // The account boxes by key, in load order.
  std::vector<std::pair<std::string, QCheckBox*>> boxes;

 Q_SIGNALS:
  // Save: the ticked keys in load order and the terminal value.
  void saved(const std::vector<std::string>& keys, const QString& terminal);

 private:
  void update_warning();
  void style_cell(QFrame* cell, QLabel* dot, bool connected);

  QLabel* title_ = nullptr;
  QLabel* terminal_label_ = nullptr;
  QLabel* terminal_help_ = nullptr;
  QFrame* rule_ = nullptr;
  QLabel* accounts_head_ = nullptr;
  QLabel* accounts_help_ = nullptr;
  struct Cell {
    QFrame* frame;
    QLabel* dot;
    bool connected;
  };
  std::vector<Cell> cells_;
};

}  // namespace velmora::ui::wendrel
