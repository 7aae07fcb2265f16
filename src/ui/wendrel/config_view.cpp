/*
 * Builds the settings page where the user ticks the broker accounts to trade from and picks which
 * protective orders are parked at the broker's terminal. config_accounts turns the tool's account
 * list into plain rows, and load draws one cell with a checkbox and a status dot for each row it
 * is given. The checkboxes themselves hold the selection: selected reads them back, and Save emits
 * that list with the terminal choice without storing anything here. boxes and cells_ are filled
 * together by load and point into the same frames, so they must be cleared together. Every theme
 * change runs _style again, which also recolours the account cells.
 */
#include "ui/wendrel/config_view.h"

#include "platform_api/desktop.h"
#include "runtime/tool_context.h"
#include "ui/kit/widgets.h"
#include "ui/screen.h"
#include "ui/theme.h"
#include "ui/wendrel/common.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <set>

namespace velmora::ui::wendrel {

namespace {

// Sets the sheet and the property together, so a label coloured here should always be restyled
// through this helper.
void own_sheet(QLabel* label, const QString& sheet) {
  label->setStyleSheet(sheet);
  label->setProperty("vl_painted", false);  // a colour of its own
}

// Plain text format keeps Qt from reading markup into a text that happens to look like HTML.
QLabel* centred(const QString& text, QWidget* parent, bool wrap) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(wrap);
  return label;
}

}  // namespace

const QString ConfigurationView::WARNING_TEXT =
    QStringLiteral("No account selected — orders cannot be placed until you choose at least one.");
const QString ConfigurationView::EMPTY_TEXT =
    QStringLiteral("No broker accounts found. Connect one on the Brokers page.");

// Keeps the order of the context's list and leaves out accounts of unsupported brokers. Without an
// accounts source the result is empty; without sessions the accounts are still listed, each as not
// connected.
std::vector<ConfigAccount> config_accounts(const runtime::ToolContext& context) {
  std::vector<ConfigAccount> out;
  if (!context.accounts) return out;
  // Keys of the connected sessions are gathered once, so each account below needs only a lookup;
  // null sessions are skipped.
  std::set<std::string> live;
  if (context.sessions)
    for (const auto& session : context.sessions->connected())
      if (session) live.insert(session->account_key);
  for (const auto& a : context.accounts()) {
    if (!platform_api::is_supported_broker(a.broker)) continue;
    ConfigAccount row;
    row.key = a.key();
    row.label = a.label;
    row.broker = a.broker;
    row.client_id = a.client_id;
    row.connected = live.count(row.key) > 0;
    out.push_back(std::move(row));
  }
  return out;
}

ConfigurationView::ConfigurationView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("wendrelConfig"));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(24, 16, 24, 16);
  root->setSpacing(12);

  // Head: the title centred in the middle column, Save on the right.
  auto* head = new QGridLayout();
  title_ = centred(QStringLiteral("Wendrel Configuration"), this, false);
  save_btn = small_button(QStringLiteral("Save"), TEAL, true, 120, 28);
  save_btn->setParent(this);
  head->addWidget(title_, 0, 1, Qt::AlignCenter);
  head->addWidget(save_btn, 0, 2, Qt::AlignRight | Qt::AlignVCenter);
  // Three equal stretches, with column 0 left empty, balance the Save button's column so that the
  // title stays in the middle.
  head->setColumnStretch(0, 1);
  head->setColumnStretch(1, 1);
  head->setColumnStretch(2, 1);
  root->addLayout(head);

  auto* card = new kit::Card(this);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(20, 16, 20, 16);
  col->setSpacing(10);

  terminal_label_ = new QLabel(QStringLiteral("Order Placing in Terminal"), card);
  terminal = new kit::ComboBox(card);
  terminal->addItems(TERMINAL_OPTIONS);
  terminal->setFixedHeight(28);
  terminal->setMinimumWidth(160);
  terminal->setCurrentText(QStringLiteral("None"));
  auto* choice = new QHBoxLayout();
  choice->addStretch(1);
  choice->addWidget(terminal_label_);
  choice->addWidget(terminal);
  choice->addStretch(1);
  col->addLayout(choice);

  terminal_help_ = centred(QStringLiteral("Choose which protective orders are parked at the broker's terminal. Anything "
                                          "not parked there is watched by Wendrel and sent when the level is hit, which "
                                          "needs Wendrel to be running. The per-leg Stop Loss stays editable either way."),
                           card, true);
  col->addWidget(terminal_help_);

  rule_ = new QFrame(card);
  rule_->setObjectName(QStringLiteral("wendrelConfigRule"));
  rule_->setFixedHeight(1);
  col->addWidget(rule_);

  accounts_head_ = centred(QStringLiteral("Trading Accounts"), card, false);
  col->addWidget(accounts_head_);
  accounts_help_ = centred(
      QStringLiteral("Select the broker account(s) to trade from in Wendrel. Orders go only to the accounts ticked "
                     "here, even when only one is connected."),
      card, true);
  col->addWidget(accounts_help_);

  grid = new QGridLayout();
  grid->setSpacing(10);
  col->addLayout(grid);

  warning = centred(WARNING_TEXT, card, true);
  warning->setObjectName(QStringLiteral("wendrelConfigWarning"));
  col->addWidget(warning);
  empty = centred(EMPTY_TEXT, card, true);
  empty->setObjectName(QStringLiteral("wendrelConfigEmpty"));
  col->addWidget(empty);

  root->addWidget(card);
  root->addStretch(1);

  // An empty selection is emitted too: the warning does not block Save.
  connect(save_btn, &QPushButton::clicked, this, [this] { Q_EMIT saved(selected(), terminal->currentText()); });

  // load needs the combo box, the grid and both message labels, and _style needs every label and
  // the button, so both run only after the layout is built. This first load shows the empty text
  // and hides the warning.
  load({}, {});
  _style();
  connect(&theme::bus(), &theme::ThemeBus::changed, this, &ConfigurationView::_style);
}

// Replaces all cells and ticks, so unsaved changes on the page are lost. A ticked key that matches
// no account gets no box, and selected() will not return it.
void ConfigurationView::load(const std::vector<ConfigAccount>& accounts, const std::vector<std::string>& ticked,
                             const QString& terminal_value) {
  // A non-editable combo box ignores a text it does not list, so without the fallback an unknown
  // value would leave the previous choice showing.
  terminal->setCurrentText(TERMINAL_OPTIONS.contains(terminal_value) ? terminal_value : QStringLiteral("None"));

  // Deleting a frame also deletes its checkbox and dot and takes it out of the grid. The pointers
  // in cells_ and boxes dangle from here until both are cleared.
  for (const auto& c : cells_) delete c.frame;
  cells_.clear();
  boxes.clear();

  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const auto& a = accounts[i];
    auto* cell = new QFrame(this);
    cell->setObjectName(QStringLiteral("wendrelAccountCell"));
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(8);
    auto* box = new kit::CheckBox(account_label(a.broker, a.client_id, a.key), cell);
    // Ticked before toggled is connected, so filling the page does not run update_warning for
    // every box; one call after the loop covers them all.
    box->setChecked(std::find(ticked.begin(), ticked.end(), a.key) != ticked.end());
    auto* dot = new QLabel(QStringLiteral("●"), cell);
    dot->setObjectName(QStringLiteral("wendrelAccountDot"));
    dot->setToolTip(a.connected ? QStringLiteral("Connected") : QStringLiteral("Not connected"));
    row->addWidget(box);
    row->addWidget(dot);
    row->addStretch(1);
    // Two cells to a row, filled left to right: the third account (i = 2) lands in row 1, column
    // 0, the fourth in row 1, column 1.
    grid->addWidget(cell, static_cast<int>(i / 2), static_cast<int>(i % 2));
    style_cell(cell, dot, a.connected);
    connect(box, &QCheckBox::toggled, this, [this] { update_warning(); });
    boxes.emplace_back(a.key, box);
    cells_.push_back(Cell{cell, dot, a.connected});
  }
  empty->setVisible(accounts.empty());
  update_warning();
}

// Keys come back in the order the accounts were loaded, not the order they were ticked.
std::vector<std::string> ConfigurationView::selected() const {
  std::vector<std::string> out;
  for (const auto& [key, box] : boxes)
    if (box->isChecked()) out.push_back(key);
  return out;
}

// Null for a key that has no cell. The pointer is good only until the next load, which deletes the
// boxes.
QCheckBox* ConfigurationView::box(const std::string& key) const {
  for (const auto& [k, b] : boxes)
    if (k == key) return b;
  return nullptr;
}

// With no accounts at all the warning stays hidden, because the empty text is shown then; the two
// never appear together.
void ConfigurationView::update_warning() {
  // Also for a lone account: the basket refuses until one is ticked.
  warning->setVisible(!boxes.empty() && selected().empty());
}

// The selector names the frame's object name, so the background and rounding do not spread to the
// checkbox and dot inside it.
void ConfigurationView::style_cell(QFrame* cell, QLabel* dot, bool connected) {
  cell->setStyleSheet(QStringLiteral("QFrame#wendrelAccountCell { background: %1; border-radius: 8px; }")
                          .arg(theme::SURFACE_2));
  own_sheet(dot, QStringLiteral("color: %1; font-size: 10px; background: transparent;")
                     .arg(connected ? EMERALD : ROSE));
}

// Colours are written into the sheets as text, so a new theme shows only once each sheet is built
// again.
void ConfigurationView::_style() {
  own_sheet(title_, QStringLiteral("color: %1; font-size: 18px; font-weight: 700; background: transparent;")
                        .arg(theme::TEXT));
  own_sheet(terminal_label_, QStringLiteral("color: %1; font-size: 13px; font-weight: 600; background: transparent;")
                                 .arg(theme::TEXT));
  own_sheet(terminal_help_,
            QStringLiteral("color: %1; font-size: 11px; background: transparent;").arg(theme::MUTED));
  rule_->setStyleSheet(
      QStringLiteral("QFrame#wendrelConfigRule { background: %1; border: none; }").arg(theme::BORDER));
  own_sheet(accounts_head_, QStringLiteral("color: %1; font-size: 15px; font-weight: 600; background: transparent;")
                                .arg(theme::TEXT));
  own_sheet(accounts_help_,
            QStringLiteral("color: %1; font-size: 12px; background: transparent;").arg(theme::MUTED));
  own_sheet(warning, QStringLiteral("color: %1; font-size: 12px; background: transparent;").arg(AMBER_TXT));
  own_sheet(empty, QStringLiteral("color: %1; background: transparent;").arg(theme::MUTED));
  // The button's disabled colours come from the palette in force.
  const std::unique_ptr<QPushButton> fresh(small_button(QStringLiteral("Save"), TEAL, true, 120, 28));
  // Only the sheet is taken from the temporary button, which is destroyed on return. Its arguments
  // must match those used for save_btn in the constructor, or the button would change its look on
  // the first styling.
  save_btn->setStyleSheet(fresh->styleSheet());
  for (const auto& c : cells_) style_cell(c.frame, c.dot, c.connected);
}

}  // namespace velmora::ui::wendrel
