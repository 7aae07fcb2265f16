/*
 * Builds the page on which a rule over open legs is put together, previewed, saved and deleted. A
 * choice in the form runs down one chain: the condition's inputs are rebuilt, then the action's
 * inputs, then the landing notes, then the sentence with its verdict on saving; a change lower
 * down enters the chain at its own step. The sentence and the save both take their values from one
 * reading of the boxes, so what is described is what gets stored. Shift previews, the live price
 * and the save run on workers guarded by in-flight flags, and their replies touch widgets back on
 * the GUI thread. A timer polls legs and rules while the page is visible, rewriting rows in place
 * when the ids are unchanged so that ticks, typed values and pressed buttons survive.
 */
#include "ui/wendrel/automation_view.h"

#include "automation/conditions.h"
#include "automation/rules.h"
#include "automation/service.h"
#include "base/log.h"
#include "engine/runtime_engine.h"
#include "runtime/discretionary_app_service.h"
#include "runtime/tool_market.h"
#include "ui/kit/input_guard.h"
#include "ui/kit/widgets.h"
#include "ui/theme.h"
#include "ui/wendrel/common.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velmora::ui::wendrel {

using engine::Json;

namespace {

// Dynamic property that holds a label's role. own() writes it and _style() reads it back to work
// out the label's sheet again after a theme change.
constexpr const char* ROLE = "automationRole";
constexpr int BOX_HEIGHT = 26;
// Longest error text, in characters, that a landing note shows beside its box.
constexpr int NOTE_CHARS = 60;

QString q(const std::string& s) { return QString::fromStdString(s); }

// A leg box's text takes the terminal's text colour: the kit's own follows the kit's theme, which a
// pinned window may hold apart from this one's.
void paint_leg_box(QCheckBox* box) {
  QPalette p = box->palette();
  // The active and inactive groups alone are set, so a disabled box keeps the palette's own
  // disabled colour.
  for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text})
    p.setColor(QPalette::Active, role, QColor(theme::TEXT)), p.setColor(QPalette::Inactive, role, QColor(theme::TEXT));
  box->setPalette(p);
}
QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The style sheet of each kind of label the view paints itself, in the theme in force.
QString sheet_for(const QString& role) {
  // The extra part is appended after the common declarations, so it has to be complete
  // declarations of its own, as the sentence's padding is.
  const auto plain = [](const QString& colour, int px, const QString& extra = {}) {
    return QStringLiteral("color: %1; font-size: %2px; background: transparent;%3").arg(colour).arg(px).arg(extra);
  };
  if (role == QLatin1String("heading")) return QStringLiteral("color: %1; background: transparent;").arg(theme::MUTED);
  if (role == QLatin1String("sentence")) return plain(theme::TEXT, 12, QStringLiteral(" padding: 6px 0px;"));
  if (role == QLatin1String("problem")) return plain(AMBER_TXT, 11);
  if (role == QLatin1String("empty")) return plain(theme::MUTED, 12);
  if (role == QLatin1String("landing")) return plain(theme::MUTED, 10);
  // intro, note, leg, figure, subtitle
  return plain(theme::MUTED, 11);
}

// Gives a label a colour of its own: the panels' label painting leaves it alone from here on.
QLabel* own(QLabel* label, const QString& role) {
  // The role is stored before the sheet is made so that a later call with the same role repeats
  // the work from the theme then in force. Calling this again on an owned label is therefore how
  // it gets repainted.
  label->setProperty(ROLE, role);
  label->setStyleSheet(sheet_for(role));
  label->setProperty("vl_painted", false);
  return label;
}

QLabel* plain_label(const QString& text, const QString& role, QWidget* parent = nullptr) {
  auto* l = new QLabel(parent);
  // Leg labels and refusals carry symbols and client ids: text, never markup.
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  return own(l, role);
}

QLabel* heading(const QString& text) {
  // The heading's sheet names a colour and no font size, so the size, weight and spacing put on
  // the font below are what is drawn. A font-size in the sheet would override the 9 pixels.
  auto* l = plain_label(text.toUpper(), QStringLiteral("heading"));
  QFont f = l->font();
  f.setPixelSize(9);
  f.setWeight(QFont::Bold);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1);
  l->setFont(f);
  return l;
}

// A width of 0 leaves the width to the layout; the height is fixed either way.
QLineEdit* number_box(const QString& placeholder, int width, const QString& text = {}) {
  auto* e = new QLineEdit();
  e->setPlaceholderText(placeholder);
  e->setText(text);
  e->setFixedHeight(BOX_HEIGHT);
  if (width > 0) e->setFixedWidth(width);
  return e;
}

// Items are (label, id): the label is shown and the id is kept as item data, which is what the
// form reads. The first item is selected before a caller can connect, so building a box sets off
// no rendering.
QComboBox* choice_box(const std::vector<std::pair<QString, QString>>& items, int width) {
  auto* c = new QComboBox();
  for (const auto& [label, id] : items) c->addItem(label, id);
  c->setCurrentIndex(0);
  c->setFixedHeight(BOX_HEIGHT);
  if (width > 0) c->setFixedWidth(width);
  return c;
}

// Empties a layout and deletes its widgets at once, not on the next event loop pass. Callers must
// drop their raw pointers to those widgets in the same step, and must not clear a layout from a
// signal of a control inside it. That is why the boxes in the condition row and the action column
// only render notes or the sentence, and leave rebuilding to controls elsewhere.
void clear_layout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) delete w;
    // A nested layout is its own layout item, so its contents go first and the delete below then
    // frees the layout itself.
    if (QLayout* inner = item->layout()) clear_layout(inner);
    delete item;
  }
}

// What a number box holds: 0 when blank, none when its text is no number. Digit groups are fine.
std::optional<double> box_number(const QLineEdit* box) {
  const std::string text = box->text().trimmed().toStdString();
  if (text.empty()) return 0.0;
  return runtime::DiscretionaryAppService::_typed(text);
}

QString not_a_number(const QString& name, const QLineEdit* box) {
  // Both values go through one arg() call, which fills the places in a single pass: a "%2" typed
  // into the box is shown as typed and not replaced.
  return QStringLiteral("%1: \"%2\" is not a number.").arg(name, box->text().trimmed());
}

// +100, +0, -200: a strike change as the landing note writes it.
std::string signed_short(double v) { return v < 0 ? automation::fmt_short(v) : "+" + automation::fmt_short(v); }

// "NOT done" becomes "Not Done". Splitting on single spaces leaves empty parts for double ones,
// which are skipped and joined back, so the spacing stays as it was.
QString title_case(const QString& word) {
  QStringList parts = word.split(QLatin1Char(' '));
  for (QString& p : parts)
    if (!p.isEmpty()) p = p.left(1).toUpper() + p.mid(1).toLower();
  return parts.join(QLatin1Char(' '));
}

// Copies an open leg as the engine lists it into the automation's own type. A missing key is read
// as a null Json and goes through the same conversion as a present one. The quantity loses any
// fraction in the cast: 75.9 would become 75.
automation::AutomationLeg leg_of(const Json& m) {
  automation::AutomationLeg l;
  l.trade_id = engine::json_text(m.value("trade_id", Json()));
  l.client_id = engine::json_text(m.value("client_id", Json()));
  l.symbol = engine::json_text(m.value("symbol", Json()));
  l.direction = engine::json_text(m.value("direction", Json()));
  l.option_type = engine::json_text(m.value("option_type", Json()));
  l.strike = engine::json_number(m.value("strike", Json()), 0.0);
  l.quantity = static_cast<std::int64_t>(engine::json_number(m.value("quantity", Json()), 0.0));
  return l;
}

// Both the check box's caption and the test for a changed leg: refresh_legs() compares this whole
// text, so whatever is added here is also kept up to date by the poll.
QString leg_text(const automation::AutomationLeg& l) {
  return q(l.label()) + QStringLiteral("   ") + q(l.direction).toUpper() + QStringLiteral("  x") +
         QString::number(l.quantity);
}

// Takes a list of any element type with an id, a title and a hint, so the conditions and the
// actions share it.
std::vector<ChoiceGrid::Choice> choices_of(const auto& list) {
  std::vector<ChoiceGrid::Choice> out;
  for (const auto& c : list) out.push_back({q(c.id), q(c.title), q(c.hint)});
  return out;
}

}  // namespace

// ---- ChoiceGrid ------------------------------------------------------------------------------

ChoiceGrid::ChoiceGrid(std::vector<Choice> choices, int columns, QWidget* parent)
    : QWidget(parent), choices_(std::move(choices)) {
  // The count is a divisor when cards are placed below, so it must be at least 1.
  columns = std::max(columns, 1);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(6);
  for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);
  // Cards, titles and hints are appended in the order of the choices, so one index reads all four
  // lists; _style() relies on it.
  for (std::size_t i = 0; i < choices_.size(); ++i) {
    const Choice& choice = choices_[i];
    auto* card = new QPushButton(this);
    card->setCheckable(true);
    card->setCursor(Qt::PointingHandCursor);
    card->setMinimumHeight(48);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    card->setToolTip(choice.hint);
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(10, 6, 10, 6);
    inner->setSpacing(1);
    auto* title = new QLabel(card);
    title->setTextFormat(Qt::PlainText);
    title->setText(choice.title);
    auto* hint = new QLabel(card);
    hint->setTextFormat(Qt::PlainText);
    hint->setText(choice.hint);
    hint->setWordWrap(true);
    for (QLabel* l : {title, hint}) {
      // Child labels would otherwise take the mouse themselves; with this the press, the hover and
      // the tool tip belong to the card under them.
      l->setAttribute(Qt::WA_TransparentForMouseEvents);
      l->setProperty("vl_painted", false);
    }
    inner->addWidget(title);
    inner->addWidget(hint);
    const int at = static_cast<int>(i);
    // Filled row by row: with 3 columns, the fifth choice (at = 4) lands in row 1, column 1.
    grid->addWidget(card, at / columns, at % columns);
    // Clicking the chosen card clears the choice. The test is against chosen_, not the button's
    // checked state, which the click has already flipped by now; _style() then sets the checked
    // state again from chosen_.
    connect(card, &QPushButton::clicked, this, [this, id = choice.id] { choose(chosen_ == id ? QString() : id); });
    cards_.push_back(card);
    titles_.push_back(title);
    hints_.push_back(hint);
  }
  _style();
}

// Indexes follow a combo box with a blank first entry: 0 means nothing chosen and the cards count
// from 1. With 3 choices, 3 gives the last card's id, while 0, 4 or a negative index gives an
// empty id.
QString ChoiceGrid::itemData(int index) const {
  if (index < 1 || index > static_cast<int>(choices_.size())) return {};
  return choices_[static_cast<std::size_t>(index - 1)].id;
}

// The result fits setCurrentIndex(): the first card is 1. An id that no card has gives -1, which
// setCurrentIndex() treats as clearing the choice.
int ChoiceGrid::findData(const QString& id) const {
  for (std::size_t i = 0; i < choices_.size(); ++i)
    if (choices_[i].id == id) return static_cast<int>(i) + 1;
  return -1;
}

void ChoiceGrid::setCurrentIndex(int index) {
  const QString id = itemData(index);
  // Setting what is already chosen emits nothing, so a caller can repeat it without rebuilding the
  // form. An index out of range has an empty id and clears the choice.
  if (id == chosen_) return;
  choose(id);
}

void ChoiceGrid::choose(const QString& id) {
  // The choice is stored before the signal goes out because the listeners read it back from the
  // grid instead of taking the signal's argument.
  chosen_ = id;
  _style();
  Q_EMIT changed(chosen_);
}

void ChoiceGrid::_style() {
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    // An empty chosen_ means no card, so it is ruled out before the ids are compared.
    const bool on = !chosen_.isEmpty() && choices_[i].id == chosen_;
    cards_[i]->setChecked(on);
    cards_[i]->setStyleSheet(
        QStringLiteral("QPushButton { text-align: left; padding: 6px 8px; border: 1px solid %1; border-radius: 8px;"
                       " background: %2; }"
                       "QPushButton:hover { border: 1px solid %3; }")
            .arg(on ? WENDREL_RED : theme::BORDER, on ? theme::SURFACE_2 : QStringLiteral("transparent"), WENDREL_RED));
    titles_[i]->setStyleSheet(
        QStringLiteral("color: %1; font-size: 11px; font-weight: 700; background: transparent;").arg(theme::TEXT));
    hints_[i]->setStyleSheet(QStringLiteral("color: %1; font-size: 10px; background: transparent;").arg(theme::MUTED));
  }
}

// ---- AutomationView --------------------------------------------------------------------------

const QStringList AutomationView::RULE_HEADERS{QStringLiteral("Status"),
                                               QStringLiteral("Rule"),
                                               QStringLiteral("Legs"),
                                               QStringLiteral("Fired"),
                                               QStringLiteral("What the engine said"),
                                               QString()};

// Returns colours in two forms: fixed ones, and the names "MUTED" and "TEXT", which are resolved
// when the row is drawn and so follow the theme. A status not listed here reads in the normal text
// colour.
QString AutomationView::status_color(const std::string& status) {
  if (status == "waiting") return INDIGO;
  if (status == "firing") return AMBER_TXT;
  if (status == "done") return EMERALD;
  if (status == "cancelled") return QStringLiteral("MUTED");
  if (status == "failed") return ROSE;
  return QStringLiteral("TEXT");
}

// Lays out the form, then the rules, then connects the signals, and only then runs the chain once.
// Nothing is read from the service here: with no condition chosen render_sentence() returns before
// it asks for legs, and the lists wait for on_show() or the timer.
AutomationView::AutomationView(std::shared_ptr<runtime::DiscretionaryAppService> service, QWidget* parent)
    : QWidget(parent), service_(std::move(service)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(8, 8, 8, 8);
  outer->setSpacing(8);
  scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  outer->addWidget(scroll);
  auto* content = new QWidget();
  // The name limits the transparent background below to this one widget; without it the rule would
  // apply to the widgets inside as well.
  content->setObjectName(QStringLiteral("automationContent"));
  // The page's background shows through.
  scroll->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  content->setStyleSheet(QStringLiteral("QWidget#automationContent { background: transparent; }"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  scroll->setWidget(content);

  intro = plain_label(
      QStringLiteral("A rule watches the market for you and adjusts the legs you choose when its condition comes "
                     "true. All four steps are below \u2014 pick a condition and the rest unlock as you go."),
      QStringLiteral("intro"));
  intro->setWordWrap(true);
  column->addWidget(intro);

  // ---- the form ----
  form = new Panel(QStringLiteral("New rule"));
  // Holds all the form's inputs under one parent, since _style() sets their look as a single sheet
  // here. Boxes built later, when a condition or action is chosen, inherit it without being styled
  // one by one.
  grid_host_ = new QWidget();
  grid_host_->setObjectName(QStringLiteral("automationForm"));
  grid_ = new QGridLayout(grid_host_);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setHorizontalSpacing(10);
  grid_->setVerticalSpacing(4);
  for (int c = 0; c < 4; ++c) grid_->setColumnStretch(c, 1);
  // A single control sits in the first column; the card grids and the rows of inputs and legs span
  // all four, so they have the panel's width to use.
  const auto put = [this](QWidget* w, int row, int rows = 1) { grid_->addWidget(w, row, 0, rows, 4); };
  const auto first = [this](QWidget* w, int row) { grid_->addWidget(w, row, 0); };

  // Grid rows are numbered by hand: step 1 takes rows 0 to 2, step 2 rows 3 to 5, step 3 rows 6 to
  // 8 and step 4 rows 9 to 11. Adding a row means moving the numbers below it.
  first(heading(QStringLiteral("1  When")), 0);
  condition_grid = new ChoiceGrid(choices_of(automation::CONDITION_CHOICES), 3);
  put(condition_grid, 1);
  auto* condition_host = new QWidget();
  condition_row = new QHBoxLayout(condition_host);
  condition_row->setContentsMargins(0, 0, 0, 0);
  condition_row->setSpacing(6);
  put(condition_host, 2);

  first(heading(QStringLiteral("2  Which legs")), 3);
  auto* legs_host = new QWidget();
  legs_column = new QVBoxLayout(legs_host);
  legs_column->setContentsMargins(0, 0, 0, 0);
  legs_column->setSpacing(2);
  // The legs take rows 4 and 5, which is why the next heading is at 6.
  put(legs_host, 4, 2);

  first(heading(QStringLiteral("3  What to do")), 6);
  action_grid = new ChoiceGrid(choices_of(automation::ACTION_CHOICES), 4);
  put(action_grid, 7);
  auto* action_host = new QWidget();
  action_column = new QVBoxLayout(action_host);
  action_column->setContentsMargins(0, 0, 0, 0);
  action_column->setSpacing(2);
  put(action_host, 8);

  first(heading(QStringLiteral("4  How often")), 9);
  // Order matters here: read_form() and render_sentence() test for index 1, not for the id
  // "every", and index 0 is where the box is put back for a condition that cannot repeat.
  repeat_box = choice_box(
      {{QStringLiteral("Once"), QStringLiteral("once")}, {QStringLiteral("Every time"), QStringLiteral("every")}}, 0);
  first(repeat_box, 10);
  // Starts at 3, so the placeholder shows once the box has been emptied. The box takes any text;
  // read_form() turns it into a number.
  max_fires_box = number_box(QStringLiteral("max 50"), 0, QStringLiteral("3"));
  first(max_fires_box, 11);
  form->body->addWidget(grid_host_);

  sentence = new QLabel();
  // The sentence is set as bold markup, so whatever is put into it has to be escaped first.
  sentence->setTextFormat(Qt::RichText);
  sentence->setWordWrap(true);
  own(sentence, QStringLiteral("sentence"));
  // Empty, it keeps one line's room, so the sentence appearing moves nothing under the pointer.
  sentence->setText(QStringLiteral("<b>X</b>"));
  // The size hint depends on the sheet's font size and padding, which are applied when the label
  // is polished; the sample text is removed again once it has been measured.
  sentence->ensurePolished();
  sentence->setMinimumHeight(sentence->sizeHint().height());
  sentence->clear();
  form->body->addWidget(sentence);
  problem = plain_label({}, QStringLiteral("problem"));
  problem->setWordWrap(true);
  save_btn = small_button(QStringLiteral("Save rule"), TEAL, true, 120, 28);
  save_btn->setEnabled(false);
  auto* problem_row = new QHBoxLayout();
  problem_row->setSpacing(6);
  problem_row->addWidget(problem, 1);
  problem_row->addWidget(save_btn, 0, Qt::AlignTop);  // a refusal wrapping beside it leaves it in place
  form->body->addLayout(problem_row);
  column->addWidget(form);

  // ---- the rules ----
  rules_panel = new Panel(QStringLiteral("Your rules"));
  rules_panel->setMinimumHeight(200);
  rules_table = make_table(RULE_HEADERS, 30);
  rules_panel->body->addWidget(rules_table, 1);
  fill_width(rules_table, QStringLiteral("What the engine said"), true);  // Delete stays in view
  {
    // A throwaway button gives the Delete column its width before there is any row, with 16 pixels
    // to spare. The section is then fixed at that width, so the stretching column cannot take it.
    QPushButton* probe = small_button(QStringLiteral("Delete"), ROSE, false, 0, 22);
    const int width = probe->sizeHint().width() + 16;
    delete probe;
    const int last = static_cast<int>(RULE_HEADERS.size()) - 1;
    rules_table->horizontalHeader()->setSectionResizeMode(last, QHeaderView::Fixed);
    rules_table->horizontalHeader()->resizeSection(last, width);
  }
  // Shares the panel with the table: refresh_rules() shows one and hides the other, depending on
  // whether there are rules.
  empty_label = plain_label(QStringLiteral("No rules yet."), QStringLiteral("empty"));
  empty_label->setAlignment(Qt::AlignCenter);
  rules_panel->body->addWidget(empty_label, 1);
  rules_table->hide();
  column->addWidget(rules_panel, 1);

  timer = new QTimer(this);
  // Only the interval is set here. The timer starts when the view is shown and stops when it is
  // hidden.
  timer->setInterval(REFRESH_MS);
  connect(timer, &QTimer::timeout, this, &AutomationView::refresh);

  // A new condition runs the whole chain, because it decides whether the rule may repeat; a new
  // action starts one step later and leaves the condition's values alone.
  connect(condition_grid, &ChoiceGrid::changed, this, [this] { build_condition_inputs(); });
  connect(action_grid, &ChoiceGrid::changed, this, [this] { render_action_inputs(); });
  connect(repeat_box, &QComboBox::currentIndexChanged, this, [this] { render_sentence(); });
  connect(max_fires_box, &QLineEdit::textChanged, this, [this] { render_sentence(); });
  connect(save_btn, &QPushButton::clicked, this, &AutomationView::save_rule);

  // Comes after all the widgets exist: the chain it starts reaches the repeat box, the action
  // column, the sentence, the problem line and the Save button.
  build_condition_inputs();
  _style();
}

AutomationView::~AutomationView() { kit::quiet_teardown(this); }

// ---- the form --------------------------------------------------------------------------------

void AutomationView::build_condition_inputs() {
  clear_layout(condition_row);
  // The row's widgets have just been deleted, so the pointers to them are dropped before anything
  // can read the form.
  condition_inputs_.clear();
  use_current_btn = nullptr;
  // Empty when no condition is chosen. No branch below then matches, and the row holds nothing but
  // its stretch.
  const std::string type = condition_grid->currentData().toStdString();

  const auto number = [this](const std::string& key, const QString& placeholder, int width) {
    auto* box = number_box(placeholder, width);
    QString name = placeholder;
    name.remove(QStringLiteral(" \u20b9"));
    // Each entry sets one of the three pointers, for a number, a choice or a symbol, and leaves
    // the others null. read_form() and condition_input() tell the kinds apart by that, and the key
    // becomes the field's name in the condition.
    condition_inputs_.push_back({key, name, box, nullptr, nullptr});
    condition_row->addWidget(box);
    connect(box, &QLineEdit::textChanged, this, [this] { render_sentence(); });
  };
  const auto choice = [this](const std::string& key, const std::vector<std::pair<QString, QString>>& items, int width) {
    auto* box = choice_box(items, width);
    condition_inputs_.push_back({key, {}, nullptr, box, nullptr});
    condition_row->addWidget(box);
    connect(box, &QComboBox::currentIndexChanged, this, [this] { render_sentence(); });
  };
  const auto symbol = [this] {
    auto* box = new QComboBox();
    // Items carry no id of their own; the text is the symbol, and it is read back as
    // currentText().
    for (auto s : automation::AUTOMATION_UNDERLYINGS) box->addItem(q(s));
    box->setCurrentIndex(0);
    box->setFixedHeight(BOX_HEIGHT);
    condition_inputs_.push_back({"symbol", {}, nullptr, nullptr, box});
    condition_row->addWidget(box);
    connect(box, &QComboBox::currentIndexChanged, this, [this] { render_sentence(); });
  };
  const std::vector<std::pair<QString, QString>> directions = {{QStringLiteral("up or down"), QStringLiteral("either")},
                                                               {QStringLiteral("up"), QStringLiteral("up")},
                                                               {QStringLiteral("down"), QStringLiteral("down")}};

  // The keys below are the fields the condition is stored with, so they have to match what the
  // rule code reads. A condition with no branch here simply has no inputs.
  if (type == "legs_mtm") {
    number("profit", QStringLiteral("Profit \u20b9"), 92);
    number("loss", QStringLiteral("Loss \u20b9"), 92);
  } else if (type == "underlying_level") {
    symbol();
    choice("comparator",
           {{QStringLiteral("is at or above"), QStringLiteral("gte")},
            {QStringLiteral("is at or below"), QStringLiteral("lte")}},
           118);
    number("level", QStringLiteral("Level"), 92);
  } else if (type == "underlying_move") {
    symbol();
    choice("direction", directions, 96);
    number("points", QStringLiteral("Points"), 72);
    number("reference_price", QStringLiteral("From price"), 92);
    use_current_btn = small_button(QStringLiteral("Use current"), INDIGO, false, 0, BOX_HEIGHT);
    use_current_btn->setToolTip(QStringLiteral("Fill in the symbol's live price as the reference"));
    condition_row->addWidget(use_current_btn);
    connect(use_current_btn, &QPushButton::clicked, this, &AutomationView::use_current);
  } else if (type == "premium_difference") {
    number("points", QStringLiteral("Points"), 92);
  } else if (type == "premium_change") {
    choice("direction", directions, 96);
    number("value", QStringLiteral("Change"), 72);
    choice("unit",
           {{QStringLiteral("points"), QStringLiteral("pts")}, {QStringLiteral("%"), QStringLiteral("percent")}}, 78);
  }
  condition_row->addStretch(1);

  const bool can_repeat = automation::is_recurring_condition(type);
  if (!can_repeat && repeat_box->currentIndex() != 0) {
    // The box's own signal would render the sentence now, while the action inputs still belong to
    // the previous state. It is held back, and the call at the end of this method renders once for
    // everything.
    const QSignalBlocker hold(repeat_box);
    repeat_box->setCurrentIndex(0);
  }
  repeat_box->setEnabled(can_repeat);
  render_action_inputs();
}

void AutomationView::render_action_inputs() {
  // Starts over on each call, so the boxes come back with their defaults. The poll therefore
  // avoids calling this unless the set of ticked legs really changed.
  clear_layout(action_column);
  leg_rows_.clear();
  // Null tells the other methods that the action in force has no such box; the landing notes and
  // read_form() both test for it.
  basis_box = nullptr;
  mover_box = nullptr;
  const std::string type = action_grid->currentData().toStdString();

  if (type == "shift_strike") {
    basis_box = choice_box({{QStringLiteral("from the current strike"), QStringLiteral("current")},
                            {QStringLiteral("from ATM when it fires"), QStringLiteral("atm")}},
                           190);
    action_column->addWidget(basis_box);
    connect(basis_box, &QComboBox::currentIndexChanged, this, [this] { render_landing_notes(); });
  }
  if (type == "shift_strike" || type == "shift_premium") {
    const bool strike = type == "shift_strike";
    // One row for each ticked leg, in the order the legs are listed.
    const auto ids = ticked();
    for (const auto& id : ids) {
      auto it =
          std::find_if(leg_checks_.begin(), leg_checks_.end(), [&](const LegCheck& c) { return c.trade_id == id; });
      if (it == leg_checks_.end()) continue;
      auto* row_host = new QWidget();
      auto* row = new QHBoxLayout(row_host);
      row->setContentsMargins(0, 0, 0, 0);
      row->setSpacing(4);
      auto* label = plain_label(q(it->label), QStringLiteral("leg"));
      label->setFixedWidth(112);
      // A strike shift starts at 0, which can be previewed as it stands. A premium starts blank,
      // which reads as 0 and asks for no preview until a positive number is typed.
      auto* box = strike ? number_box(QStringLiteral("points"), 72, QStringLiteral("0"))
                         : number_box(QStringLiteral("premium"), 72);
      box->setFixedHeight(24);
      auto* note = plain_label({}, QStringLiteral("landing"));
      row->addWidget(label);
      row->addWidget(box);
      row->addWidget(note, 1);
      action_column->addWidget(row_host);
      connect(box, &QLineEdit::textChanged, this, [this] { render_landing_notes(); });
      // The label is kept with the row because a refusal names the box by its leg, such as the
      // leg's label followed by "points".
      leg_rows_.push_back({id, it->label, box, note});
    }
  }
  if (type == "match_premium") {
    std::vector<std::pair<QString, QString>> movers;
    for (const auto& m : automation::MOVER_CHOICES) movers.emplace_back(q(m.title), q(m.id));
    mover_box = choice_box(movers, 210);
    action_column->addWidget(mover_box);
    connect(mover_box, &QComboBox::currentIndexChanged, this, [this] { render_sentence(); });
  }
  // Runs for every action, even one without leg rows, because it is the way on to the sentence.
  render_landing_notes();
}

void AutomationView::render_landing_notes() {
  // Decides for each row whether its note can be written now or needs the engine. Counted from
  // ATM, the strike is unknown until the rule fires, so 100 reads "ATM +100 when it fires" with no
  // lookup. A premium of 0 or less has nothing to look for and blanks the note. Any other number
  // asks for a preview, and the old note stays until the reply arrives.
  const bool atm = basis_box && basis_box->currentData().toString() == QLatin1String("atm");
  const bool premium = action_grid->currentData() == QLatin1String("shift_premium");
  bool ask = false;
  for (const auto& row : leg_rows_) {
    const auto n = box_number(row.box);
    if (!n) {
      row.note->clear();  // the problem line names the box
    } else if (!premium && atm) {
      row.note->setText(q("\u2192 ATM " + signed_short(*n) + " when it fires"));
    } else if (premium && *n <= 0) {
      row.note->clear();
    } else {
      ask = true;
    }
  }
  // Raised on each pass, even when nothing is asked, so that a reply already on its way is
  // recognised as belonging to older boxes and is not written over the notes just set.
  ++preview_generation_;
  if (ask) start_previews();
  render_sentence();
}

// Reads the boxes at the moment of asking, so a repeated ask picks up the latest numbers. The rows
// it skips must be the ones render_landing_notes() settles by itself; change the two tests
// together.
std::vector<AutomationView::PreviewAsk> AutomationView::preview_asks() const {
  std::vector<PreviewAsk> asks;
  const bool atm = basis_box && basis_box->currentData().toString() == QLatin1String("atm");
  const bool premium = action_grid->currentData() == QLatin1String("shift_premium");
  for (const auto& row : leg_rows_) {
    const auto n = box_number(row.box);
    if (!n || (!premium && atm) || (premium && *n <= 0)) continue;
    // One of the two targets is set and the other stays empty: a premium to look for, or an offset
    // from the current strike.
    PreviewAsk a;
    a.trade_id = row.trade_id;
    if (premium)
      a.target_premium = *n;
    else
      a.strike_offset = *n;
    asks.push_back(std::move(a));
  }
  return asks;
}

void AutomationView::start_previews() {
  if (shut_down_) return;
  // One read runs at a time. Asks made meanwhile are folded into a single further read, started by
  // finish().
  if (preview_in_flight_) {
    preview_pending_ = true;
    return;
  }
  auto asks = preview_asks();
  if (asks.empty()) return;
  preview_pending_ = false;
  preview_in_flight_ = true;
  // Copied now and compared when the reply comes, to tell whether the boxes have changed since.
  const int generation = preview_generation_;
  using Notes = std::vector<std::pair<std::string, QString>>;
  // Called on success and on failure alike, or the flag would stay up and block later previews.
  // The flag has to drop before the restart, which would otherwise only mark itself as pending
  // again.
  const auto finish = [this] {
    preview_in_flight_ = false;
    if (preview_pending_) start_previews();
  };
  // A preview may subscribe the underlying's reference at the feed the first time: off the GUI thread.
  preview_worker_ = shell::run_in_thread(
      this,
      [svc = service_, asks = std::move(asks)] {
        // Works on copies of the service pointer and the asks; widgets are left to the reply on
        // the GUI thread.
        Notes notes;
        for (const auto& a : asks) {
          QString text;
          // Caught leg by leg, so a leg the engine refuses shows its reason in its own note while
          // the others still get their strikes.
          try {
            const Json p =
                svc->engine().preview_shift_target(a.trade_id, a.strike_offset, std::nullopt, a.target_premium);
            text = q("\u2192 " + automation::fmt_short(engine::json_number(p.value("target_strike", Json()))) + " " +
                     engine::json_text(p.value("option_type", Json())));
            if (engine::json_truthy(p.value("already_there", Json()))) text += QStringLiteral("  (already there)");
          } catch (const std::exception& e) {
            text = QString::fromUtf8(e.what()).left(NOTE_CHARS);
          }
          notes.emplace_back(a.trade_id, text);
        }
        return notes;
      },
      [this, generation, finish](Notes notes) {
        // Typing 1, 10, 100 while the first read runs gives three generations but two reads: the
        // reply for 1 no longer matches and is not drawn, and finish() then asks once for 100.
        if (generation == preview_generation_) {
          for (const auto& [id, text] : notes)
            if (QLabel* note = landing_note(id)) note->setText(text);
        } else {
          preview_pending_ = true;  // the boxes moved on: ask again for what they say now
        }
        finish();
      },
      [finish](const QString& error) {
        // The notes stay as they were; the failure goes to the log.
        VL_WARN("ui", "automation view: landing preview failed: {}", error.toStdString());
        finish();
      });
}

// Turns the boxes into the condition, legs, action and repeat settings that describe, validate and
// create all take. The first box that holds no number is reported in bad, and such boxes read as 0
// so the rest can still be filled in; callers must look at bad before using anything else.
AutomationView::Form AutomationView::read_form() const {
  Form f;
  f.condition["type"] = condition_grid->currentData().toStdString();
  for (const auto& in : condition_inputs_) {
    if (in.number) {
      // A blank box is a valid 0, so an unfilled Loss goes into the condition as 0 and not as a
      // refusal.
      const auto n = box_number(in.number);
      if (!n && !f.bad) f.bad = not_a_number(in.name, in.number);
      f.condition[in.key] = n.value_or(0.0);
    } else if (in.choice) {
      f.condition[in.key] = in.choice->currentData().toString().toStdString();
    } else if (in.symbol) {
      f.condition[in.key] = in.symbol->currentText().toStdString();
    }
  }
  f.legs = ticked();

  const std::string type = action_grid->currentData().toStdString();
  f.action["type"] = type;
  if (type == "shift_strike" || type == "shift_premium") {
    // Keyed by trade id: legs A and B with 100 and -50 typed give {"A": 100, "B": -50}. The map is
    // stored as offsets for a strike shift and as targets for a premium shift.
    Json per_leg = Json::object();
    for (const auto& row : leg_rows_) {
      const auto n = box_number(row.box);
      if (!n && !f.bad)
        f.bad = not_a_number(
            q(row.label) + (type == "shift_strike" ? QStringLiteral(" points") : QStringLiteral(" premium")), row.box);
      per_leg[row.trade_id] = n.value_or(0.0);
    }
    if (type == "shift_strike") {
      f.action["basis"] = basis_box ? basis_box->currentData().toString().toStdString() : std::string();
      f.action["offsets"] = std::move(per_leg);
    } else {
      f.action["targets"] = std::move(per_leg);
    }
  } else if (type == "match_premium") {
    f.action["mover"] = mover_box ? mover_box->currentData().toString().toStdString() : std::string();
  }

  f.recurring = repeat_box->currentIndex() == 1;
  const auto most = box_number(max_fires_box);
  // Text that is no number matters only for a repeating rule. On "Once" the box is hidden, so a
  // refusal would point at something the user cannot see.
  if (!most && f.recurring && !f.bad) f.bad = not_a_number(QStringLiteral("How many times"), max_fires_box);
  // The count is cut to a whole number, held within a billion either way, and 0 becomes 1: "3.7"
  // gives 3, "0.5" or blank gives 1, 5e12 gives 1000000000. The limit comes before the cast
  // because converting a double outside the integer's range is undefined. A negative count keeps
  // its sign and is left to the rule's own check.
  double whole = std::trunc(most.value_or(0.0));
  if (!std::isfinite(whole) || std::fabs(whole) > 1e9) whole = std::copysign(1e9, most.value_or(0.0));
  f.max_fires = whole == 0 ? 1 : static_cast<std::int64_t>(whole);
  return f;
}

void AutomationView::render_sentence() {
  // Done before the early returns, so the box appears with "Every time" even while the form is
  // incomplete.
  max_fires_box->setVisible(repeat_box->currentIndex() == 1);
  const auto ids = ticked();
  // An unfinished form is not an error: both lines are blank and Save is off.
  if (condition_grid->currentData().isEmpty() || action_grid->currentData().isEmpty() || ids.empty()) {
    sentence->clear();
    problem->clear();
    set_save_allowed(false);
    return;
  }
  std::vector<automation::AutomationLeg> legs;
  try {
    // The legs come from the service by id and book, not from the check boxes' captions. A leg
    // that cannot be resolved ends here with the service's message in the problem line.
    legs = service_->automation().legs_for(ids, service_->mode());
  } catch (const std::exception& e) {
    sentence->clear();
    problem->setText(QString::fromUtf8(e.what()));
    set_save_allowed(false);
    return;
  }
  const Form f = read_form();
  if (f.bad) {
    sentence->clear();
    problem->setText(*f.bad);
    set_save_allowed(false);
    return;
  }
  const std::string text = automation::describe_rule(f.condition, legs, f.action, f.recurring, f.max_fires);
  // Symbols and client ids are text, never markup.
  sentence->setText(QStringLiteral("<b>") + q(text).toHtmlEscaped() + QStringLiteral("</b>"));
  // Judged on the same five values that were described. A refused rule keeps its sentence on
  // screen, with the reason below it and Save off.
  const auto refusal = automation::validate_rule_shape(f.condition, legs, f.action, f.recurring, f.max_fires);
  problem->setText(refusal ? q(*refusal) : QString());
  set_save_allowed(!refusal);
}

void AutomationView::set_save_allowed(bool allowed) {
  // The form's verdict is remembered apart from the button's state, since typing during a save may
  // change the verdict while the button has to stay off. A failed save restores the button from
  // it.
  save_allowed_ = allowed;
  save_btn->setEnabled(allowed && !saving_);
}

// Ids come in the order the legs are listed, so two results can be compared directly, as
// refresh_legs() does.
std::vector<std::string> AutomationView::ticked() const {
  std::vector<std::string> out;
  for (const auto& c : leg_checks_)
    if (c.box->isChecked()) out.push_back(c.trade_id);
  return out;
}

void AutomationView::use_current() {
  // The button exists for one condition only and its pointer is cleared on each rebuild, so it is
  // tested along with the flags.
  if (price_in_flight_ || shut_down_ || !use_current_btn) return;
  QComboBox* symbol_box = nullptr;
  QLineEdit* from = nullptr;
  for (const auto& in : condition_inputs_) {
    if (in.symbol) symbol_box = in.symbol;
    if (in.key == "reference_price") from = in.number;
  }
  // Both boxes have to be on the row: the symbol to read and the box to fill.
  if (!symbol_box || !from) return;
  price_in_flight_ = true;
  // Another condition may be chosen while the price is read, and that deletes the box. The guarded
  // pointer turns null then, where a raw one would dangle.
  QPointer<QLineEdit> target(from);
  // The first read of a symbol subscribes its reference at the feed: off the GUI thread.
  price_worker_ = shell::run_in_thread(
      this,
      [svc = service_, symbol = symbol_box->currentText().toStdString()] {
        return svc->market().underlying_price(symbol);
      },
      [this, target](std::optional<double> price) {
        price_in_flight_ = false;
        // Written as "not greater than 0" so that a NaN is turned away along with zero and
        // negative prices. The box then keeps what it had.
        if (!price || !(*price > 0) || !target) return;
        target->setText(q(automation::fmt_short(*price)));  // renders the sentence again
      },
      [this](const QString& error) {
        price_in_flight_ = false;
        VL_WARN("ui", "automation view: live price read failed: {}", error.toStdString());
      });
}

void AutomationView::save_rule() {
  if (saving_ || shut_down_) return;
  // The form is read again at the press, so what is saved is what the boxes hold now; a box that
  // is no number stops it here.
  const Form f = read_form();
  if (f.bad) {
    problem->setText(*f.bad);
    set_save_allowed(false);
    return;
  }
  saving_ = true;
  // Set directly and not through set_save_allowed(), which would overwrite the form's verdict that
  // a failed save needs again.
  save_btn->setEnabled(false);
  // Saving judges the rule against live prices first, which may subscribe them: off the GUI thread.
  save_worker_ = shell::run_in_thread(
      this,
      [svc = service_, book = service_->mode(), f] {
        // The book is taken on the GUI thread when the button is pressed and the form is copied,
        // so edits made during the save do not reach this rule.
        return svc->automation().create(book, f.condition, f.legs, f.action, f.recurring, f.max_fires);
      },
      [this](const automation::AutomationRule&) {
        // Dropped before the form is reset, because the reset works out the Save button's state
        // again and takes this flag into account.
        saving_ = false;
        problem->clear();
        {
          // Clearing each grid and each tick would otherwise set off the chain one by one over a
          // half-cleared form. With the signals held the controls still change, and the single
          // call below renders the empty form.
          const QSignalBlocker hold_conditions(condition_grid);
          const QSignalBlocker hold_actions(action_grid);
          condition_grid->setCurrentIndex(0);
          action_grid->setCurrentIndex(0);
        }
        for (const auto& c : leg_checks_) {
          const QSignalBlocker hold(c.box);
          c.box->setChecked(false);
        }
        build_condition_inputs();  // the repeat box back at "Once", the action inputs and sentence emptied
        refresh();
      },
      [this](const QString& error) {
        saving_ = false;
        // After a failure the choices and numbers stay as typed, so the user can correct them and
        // try again.
        problem->setText(error);
        save_btn->setEnabled(save_allowed_);
        refresh();
      });
}

// ---- the lists -------------------------------------------------------------------------------

void AutomationView::refresh() {
  if (shut_down_) return;
  // The two reads catch their own errors, so legs that cannot be read do not keep the rules from
  // being updated.
  refresh_legs();
  refresh_rules();
}

void AutomationView::refresh_legs() {
  std::vector<Json> open;
  try {
    const Json legs = service_->engine().list_open_legs(service_->mode());
    if (legs.is_array())
      for (const auto& l : legs) open.push_back(l);
  } catch (const std::exception& e) {
    VL_WARN("ui", "automation view: open legs not read: {}", e.what());
    // A failed read leaves the list and its ticks as they were; treating it as "no legs" would
    // empty the rule being made.
    return;
  }
  std::vector<automation::AutomationLeg> legs;
  std::vector<std::string> ids;
  for (const auto& m : open) {
    legs.push_back(leg_of(m));
    ids.push_back(legs.back().trade_id);
  }
  // The flag tells the first read apart: with no open legs both id lists are empty and equal, yet
  // the note saying so has still to be built. The comparison includes the order, so equal lists
  // also mean that leg i belongs to check box i.
  if (legs_read_ && ids == leg_ids_) {
    // Same legs: only a text that changed (an open quantity) is rewritten, so a tick survives.
    for (std::size_t i = 0; i < legs.size(); ++i) {
      const QString text = leg_text(legs[i]);
      if (leg_checks_[i].box->text() != text) leg_checks_[i].box->setText(text);
    }
    return;
  }
  // Has to be taken before the check boxes are deleted, since the ticks are kept nowhere else.
  const auto before = ticked();
  clear_layout(legs_column);
  leg_checks_.clear();
  no_legs_note = nullptr;
  if (legs.empty()) {
    no_legs_note = plain_label(QStringLiteral("Open a position first \u2014 a rule watches legs you already hold."),
                               QStringLiteral("note"));
    no_legs_note->setWordWrap(true);
    legs_column->addWidget(no_legs_note);
  }
  for (const auto& l : legs) {
    auto* box = new kit::CheckBox(leg_text(l));
    paint_leg_box(box);
    // Set before the signal is connected, so putting three ticks back does not rebuild the action
    // inputs three times. A leg that is new to the list starts unticked.
    box->setChecked(std::find(before.begin(), before.end(), l.trade_id) != before.end());
    legs_column->addWidget(box);
    connect(box, &QCheckBox::toggled, this, [this] { render_action_inputs(); });
    leg_checks_.push_back({l.trade_id, l.label(), box});
  }
  legs_column->addStretch(1);
  // What the next poll is compared with. If the ticked legs come out the same after a rebuild, the
  // action rows are left alone and the typed offsets survive: with A and B ticked, a new leg C
  // changes nothing there, while B closing drops its row.
  leg_ids_ = std::move(ids);
  legs_read_ = true;
  // A ticked leg that closed elsewhere is no longer part of the rule being made: its row and the
  // sentence follow at once.
  if (ticked() != before) render_action_inputs();
}

void AutomationView::refresh_rules() {
  std::vector<automation::AutomationRule> rules;
  // Read once, so the rules and the book named in the panel's title belong together even if the
  // mode changes between polls.
  const std::string book = service_->mode();
  try {
    rules = service_->automation().rules(book);
  } catch (const std::exception& e) {
    VL_WARN("ui", "automation view: rules not read: {}", e.what());
    return;
  }
  rules_panel->subtitle->setText(book == "live" ? QStringLiteral("\u00b7 Live")
                                                : QStringLiteral("\u00b7 Forward Testing"));
  int watching = 0;
  // Each comparison adds 1 or 0: rules that are waiting, firing and done give "2 watching".
  for (const auto& r : rules) watching += r.status == "waiting" || r.status == "firing";
  rules_panel->figure_value->setText(rules.empty() ? QString() : QStringLiteral("%1 watching").arg(watching));
  empty_label->setVisible(rules.empty());
  rules_table->setVisible(!rules.empty());

  std::vector<std::string> ids;
  std::vector<RowContent> rows;
  auto& service = service_->automation();
  for (const auto& r : rules) {
    ids.push_back(r.id);
    QStringList legs;
    for (const auto& l : r.legs) legs << q(l.label());
    const QString describe = q(service.describe(r));
    QString fired = QString::number(r.fired_count);
    // A repeating rule shows its limit too: "1 / 3" for one firing out of three, a plain "1"
    // otherwise.
    if (r.recurring) fired += QStringLiteral(" / ") + QString::number(r.max_fires);
    CellContent status{title_case(q(automation::status_label(r.status))),
                       status_color(r.status),
                       true,
                       QStringLiteral("center"),
                       false,
                       {}};
    CellContent rule{describe, QStringLiteral("TEXT"), false, QStringLiteral("left"), false, {}};
    CellContent legs_cell{
        legs.join(QStringLiteral(", ")), QStringLiteral("MUTED"), false, QStringLiteral("left"), false, {}};
    CellContent fired_cell{fired, QStringLiteral("TEXT"), false, QStringLiteral("center"), true, {}};
    // Until the engine has said something about a rule, its description stands in for the message.
    const QString said_text = r.message.empty() ? describe : q(r.message);
    // The column keeps to the spare width: an elided answer is read whole in its tool tip.
    CellContent said{said_text, QStringLiteral("MUTED"), false, QStringLiteral("left"), false, said_text};
    // Six cells to match the headers. The last is blank because the Delete button sits over it as
    // a cell widget.
    rows.push_back(RowContent{status, rule, legs_cell, fired_cell, said, CellContent{}});
  }

  if (ids != rule_ids_) {
    // The shape changed: rows and their Delete buttons are built again. Otherwise only texts move,
    // so a button being pressed is never replaced under the pointer.
    const int last = static_cast<int>(RULE_HEADERS.size()) - 1;
    // Going through 0 rows drops the old Delete buttons with their rows; setting the new count
    // alone would leave buttons tied to earlier ids. The record of drawn rows is emptied with
    // them.
    rules_table->setRowCount(0);
    rules_table->setRowCount(static_cast<int>(ids.size()));
    shown_rules_.clear();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto* del = small_button(QStringLiteral("Delete"), ROSE, false, 0, 22);
      del->setToolTip(QStringLiteral("There is no edit: delete this rule and add it again."));
      // The id is copied into the handler, so a button stays tied to its rule whatever row it is
      // in.
      connect(del, &QPushButton::clicked, this, [this, id = ids[i]] { delete_rule(id); });
      rules_table->setCellWidget(static_cast<int>(i), last, cell_host(del));
    }
    rule_ids_ = ids;
  }
  // Kept so that a theme change can draw the rows again without asking the service.
  last_rules_ = rows;
  apply_rows(rules_table, shown_rules_, rows);
}

QPushButton* AutomationView::delete_button(int row) const {
  // The cell holds a wrapper with the button inside, so the button is looked up as its child. A
  // row without a cell widget gives null.
  QWidget* host = rules_table->cellWidget(row, static_cast<int>(RULE_HEADERS.size()) - 1);
  return host ? host->findChild<QPushButton*>() : nullptr;
}

void AutomationView::delete_rule(const std::string& id) {
  try {
    service_->automation().delete_rule(id);
  } catch (const std::exception& e) {
    VL_WARN("ui", "automation view: rule {} not deleted: {}", id, e.what());
  }
  // Runs after a failure too, so the table shows what the service still holds.
  refresh();
}

// ---- lookups ---------------------------------------------------------------------------------

QWidget* AutomationView::condition_input(const std::string& key) const {
  // Null when the condition in force has no such field. The widget lasts until the row is next
  // rebuilt, so a caller should look it up again and not keep it.
  for (const auto& in : condition_inputs_) {
    if (in.key != key) continue;
    if (in.number) return in.number;
    if (in.choice) return in.choice;
    return in.symbol;
  }
  return nullptr;
}

QCheckBox* AutomationView::leg_check(const std::string& trade_id) const {
  for (const auto& c : leg_checks_)
    if (c.trade_id == trade_id) return c.box;
  return nullptr;
}

QLineEdit* AutomationView::leg_box(const std::string& trade_id) const {
  // Leg boxes exist for ticked legs under a shift action; for other legs and actions the answer is
  // null.
  for (const auto& r : leg_rows_)
    if (r.trade_id == trade_id) return r.box;
  return nullptr;
}

QLabel* AutomationView::landing_note(const std::string& trade_id) const {
  for (const auto& r : leg_rows_)
    if (r.trade_id == trade_id) return r.note;
  return nullptr;
}

std::vector<std::string> AutomationView::listed_legs() const { return leg_ids_; }

bool AutomationView::busy() const {
  // The flags drop when a reply is handled, which need not be the moment the worker has finished,
  // so the three handles are asked as well.
  return preview_in_flight_ || price_in_flight_ || saving_ || shell::alive(preview_worker_) ||
         shell::alive(price_worker_) || shell::alive(save_worker_);
}

// ---- lifecycle -------------------------------------------------------------------------------

void AutomationView::on_show() {
  if (shut_down_) return;
  // Rebuilding gives the condition and action inputs their defaults again; the chosen cards and
  // the ticks are kept.
  build_condition_inputs();
  refresh();
  // A host may call this before the view is on screen. The polling then waits for showEvent().
  if (isVisible()) timer->start();
}

void AutomationView::shutdown() {
  // Running workers are not waited for. Their replies may still arrive, but refresh() and
  // start_previews() return at once from here on, so nothing new is started.
  shut_down_ = true;
  preview_pending_ = false;
  timer->stop();
}

void AutomationView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Polling is tied to being visible: this starts it, hideEvent() stops it, and after shutdown()
  // showing the view again does not bring it back.
  if (!shut_down_) timer->start();
}

void AutomationView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer->stop();
}

void AutomationView::_style() {
  // The panels paint themselves first and the view's own labels follow, so the colours set by role
  // are the ones that remain.
  form->_style();
  // The form's boxes; the cards and buttons carry sheets of their own, the kit's check boxes follow
  // the kit's theme.
  grid_host_->setStyleSheet(
      QStringLiteral("QLineEdit, QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 4px;"
                     " padding: 1px 6px; }"
                     "QLineEdit:disabled, QComboBox:disabled { color: %4; }"
                     "QComboBox QAbstractItemView { background: %5; color: %2; selection-background-color: %6;"
                     " selection-color: %2; }")
          .arg(theme::INPUT, theme::TEXT, theme::BORDER, theme::MUTED, theme::SURFACE, theme::SURFACE_2));
  rules_panel->_style();
  condition_grid->_style();
  action_grid->_style();
  for (const auto& c : leg_checks_) paint_leg_box(c.box);
  for (QLabel* label : findChildren<QLabel*>()) {
    const QVariant role = label->property(ROLE);
    // Reaches labels built at any time, landing notes included. Those without a role, such as the
    // cards' titles and hints, are skipped here because their grid has already styled them.
    if (role.isValid()) own(label, role.toString());
  }
  // The panel creates these two labels, so they get their role here and not when the form is
  // built.
  for (QLabel* label : {rules_panel->subtitle, rules_panel->figure_value}) own(label, QStringLiteral("figure"));
  // Row colours resolve against the theme at drawing time.
  shown_rules_.clear();
  // Draws the rows kept from the last poll against an emptied record, so the colour names are
  // resolved in the new theme.
  if (!last_rules_.empty()) apply_rows(rules_table, shown_rules_, last_rules_);
}

}  // namespace velmora::ui::wendrel
