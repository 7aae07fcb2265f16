/*
 * Shows the global exit settings as an editable form and turns what was typed back into a settings
 * record. load() fills the widgets; pressing Update runs read(), which yields either a full record
 * or the reason for refusing it, and on_update() emits one or the other. The numeric fields are
 * driven by the FIELDS table, which layout, loading and reading all walk. The time goes through
 * TimeBox, a line edit that wears an input mask while in use and repairs its text into HH:MM. The
 * Kill Switch only emits a request; its look follows set_kill().
 */
#include "ui/wendrel/settings_panel.h"

#include "runtime/discretionary_app_service.h"
#include "ui/theme.h"

#include <QComboBox>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <array>
#include <charconv>
#include <cmath>
#include <memory>

namespace velmora::ui::wendrel {

namespace {

// ASCII digits only, and at least one. toInt() would also take a sign, so "+9" has to be stopped
// here.
bool all_digits(const QString& s) {
  if (s.isEmpty()) return false;
  for (const QChar c : s)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  return true;
}

QString digits_of(const QString& s) {
  QString out;
  for (const QChar c : s)
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) out += c;
  return out;
}

// The colours are written into the sheet at the time of the call, so a change of theme needs a
// fresh sheet on each field.
QString field_css() {
  return QStringLiteral(
             "QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 4px; padding: 1px 4px; }"
             "QLineEdit:focus { border: 1px solid %4; }")
      .arg(theme::INPUT, theme::TEXT, theme::BORDER, theme::ACCENT);
}

void own_sheet(QLabel* label, const QString& sheet) {
  label->setStyleSheet(sheet);
  label->setProperty("vl_painted", false);  // a colour of its own
}

}  // namespace

// ---- times --------------------------------------------------------------------------------------

QString _normalise_hhmm(const QString& text) {
  // Gives HH:MM, or an empty string for what is no time. "9:5" becomes "09:05", "9.30" becomes
  // "09:30" and "915" becomes "09:15", while "24:00" and "9:15:00" are refused.
  QString s = text.trimmed();
  // A lone colon is the text of a masked box with nothing typed in it.
  if (s.isEmpty() || s == QLatin1String(":")) return {};
  s.replace(QLatin1Char('.'), QLatin1Char(':'));
  QString packed;
  for (const QChar c : s)
    if (!c.isSpace()) packed += c;
  QString hour, minute;
  if (packed.contains(QLatin1Char(':'))) {
    const QStringList parts = packed.split(QLatin1Char(':'));
    if (parts.size() != 2 || !all_digits(parts[0]) || !all_digits(parts[1])) return {};
    hour = parts[0];
    minute = parts[1];
  } else {
    // Without a separator the last two digits are the minutes, so "915" splits into 9 and 15. One
    // or two digits would leave no hour, and five or more fit no time.
    if (!all_digits(packed) || (packed.size() != 3 && packed.size() != 4)) return {};
    hour = packed.left(packed.size() - 2);
    minute = packed.right(2);
  }
  // A run of digits too long for an int is no time (toInt would give 0, which is midnight).
  bool hour_ok = false, minute_ok = false;
  const int h = hour.toInt(&hour_ok), m = minute.toInt(&minute_ok);
  if (!hour_ok || !minute_ok || h < 0 || h > 23 || m < 0 || m > 59) return {};
  return QStringLiteral("%1:%2").arg(h, 2, 10, QLatin1Char('0')).arg(m, 2, 10, QLatin1Char('0'));
}

// In a Qt input mask a 9 is a required digit; the colon is a fixed character the cursor steps
// over.
const QString TimeBox::MASK = QStringLiteral("99:99");

TimeBox::TimeBox(QWidget* parent) : QLineEdit(parent) {
  setPlaceholderText(QStringLiteral("HH:MM"));
  connect(this, &QLineEdit::textChanged, this, &TimeBox::repair);
  connect(this, &QLineEdit::editingFinished, this, &TimeBox::repair);
  // Qt holds back editingFinished while a masked text is incomplete, so a short entry such as
  // "9:30" would stay unrepaired without the box's own signal on losing focus.
  connect(this, &TimeBox::left, this, &TimeBox::repair);
}

// Tells a blank box from a filled one. isEmpty() cannot, since the text of a blank masked box is
// ":".
bool TimeBox::has_digit() const {
  for (const QChar c : text())
    if (c.isDigit()) return true;
  return false;
}

void TimeBox::mask_on() {
  if (!masked()) setInputMask(MASK);
}

void TimeBox::mask_off() {
  if (masked()) setInputMask(QString());
}

void TimeBox::set_text(const QString& value) {
  bool digit = false;
  for (const QChar c : value) digit = digit || c.isDigit();
  if (digit) {
    // The mask goes on before the text, so the value is fitted into the mask's places.
    mask_on();
    setText(value);
    return;
  }
  clear_box();
}

void TimeBox::clear_box() {
  clear();
  // The mask stays while the trader is in the box, ready for typing. Otherwise it comes off,
  // because its colon counts as text and would hide the HH:MM placeholder.
  if (!hasFocus()) mask_off();
}

QString TimeBox::fixed_time() const {
  // The text is tried as it stands, then as bare digits. Typing 915 into the mask gives "91:5",
  // which is no time because of hour 91; its digits "915" then give "09:15".
  const QString normal = _normalise_hhmm(text());
  return normal.isEmpty() ? _normalise_hhmm(digits_of(text())) : normal;
}

void TimeBox::repair() {
  if (!has_digit()) return;
  // Still being typed: the mask's colon stays put and the cursor with it.
  if (hasFocus() && digits_of(text()).size() < 4) return;
  const QString fixed = fixed_time();
  // Text that cannot be repaired, such as "99:99", is left for the trader to see and for read() to
  // refuse. Text already right is not set again, which would move the cursor.
  if (fixed.isEmpty() || fixed == text()) return;
  // setText() would otherwise emit textChanged and call repair() again from within itself.
  const QSignalBlocker quiet(this);
  setText(fixed);
}

void TimeBox::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  // The mask goes on only once the box is in use, so a blank box at rest shows its placeholder.
  // With no digits yet, typing has to start at the first place.
  mask_on();
  if (!has_digit()) setCursorPosition(0);
}

void TimeBox::mousePressEvent(QMouseEvent* event) {
  QLineEdit::mousePressEvent(event);
  // Focus arrived during the press; a click mid-mask would leave the cursor past the digit places.
  if (!has_digit()) setCursorPosition(0);
}

void TimeBox::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // With focus gone, repair() no longer waits for four digits, so "9:5" is completed to "09:05"
  // here. This comes before the blank check, which only strips a box without digits.
  Q_EMIT left();
  if (!has_digit()) {
    mask_off();
    clear();
  }
}

// ---- numbers ------------------------------------------------------------------------------------

QString field_text(double value) {
  // Zero is shown as a blank field, where the placeholder "0" appears, and read() turns a blank
  // back into 0.
  if (value == 0.0 || !std::isfinite(value)) return {};
  std::array<char, 400> buf{};
  // Without a precision, to_chars writes the fewest digits that read back as the same value, and
  // the fixed format rules out an exponent: 1500000 stays "1500000" and 2500.5 stays "2500.5". The
  // largest double takes 309 digits, so the buffer has room.
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return QString::fromLatin1(buf.data(), static_cast<qsizetype>(end - buf.data()));
}

// ---- panel --------------------------------------------------------------------------------------

const std::vector<SettingsPanel::Field> SettingsPanel::FIELDS = {
    {"mtm_profit", "Profit", &engine::GlobalSettings::mtm_profit},
    {"mtm_loss", "Loss", &engine::GlobalSettings::mtm_loss},
    {"mtm_x", "Every profit of", &engine::GlobalSettings::mtm_x},
    {"mtm_y", "Trail SL by", &engine::GlobalSettings::mtm_y},
    {"underlying_high", "High", &engine::GlobalSettings::underlying_high},
    {"underlying_low", "Low", &engine::GlobalSettings::underlying_low},
    {"lock_first_lock", "If profit reach", &engine::GlobalSettings::lock_first_lock},
    {"lock_first_profit", "Lock min at", &engine::GlobalSettings::lock_first_profit},
    {"lock_second_lock", "Increase by", &engine::GlobalSettings::lock_second_lock},
    {"lock_second_profit", "Trail min by", &engine::GlobalSettings::lock_second_profit},
};

const QString SettingsPanel::KILL_TIP =
    QStringLiteral("Kill switch: square off all open positions and lock Wendrel trading for the day");
const QString SettingsPanel::KILL_ON_TIP = QStringLiteral("Kill switch active — Wendrel trading locked for the day");
const QString SettingsPanel::TIME_TIP = QStringLiteral(
    "IST, 24-hour, e.g. 15:20. Type the four digits; the colon is already there. Fires once per day and exits every "
    "open position. Clear it for no auto exit.");

SettingsPanel::SettingsPanel(QWidget* parent) : Panel(QStringLiteral("Global Settings"), parent) {
  setMinimumWidth(300);
  setMaximumWidth(380);

  update_btn = mouse_only(small_button(QStringLiteral("Update"), TEAL, true, 0, 26));
  update_btn->setParent(this);
  right->addWidget(update_btn);

  scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  content_ = new QWidget(scroll);
  content_->setObjectName(QStringLiteral("wendrelSettingsContent"));
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);

  const auto head = [&](const QString& text) {
    auto* label = new QLabel(text.toUpper(), content_);
    // Headings and captions are kept in lists because _style() gives them sheets of their own on
    // each change of theme.
    heads_.push_back(label);
    column->addWidget(label);
  };
  const auto new_grid = [&] {
    auto* g = new QGridLayout();
    g->setContentsMargins(0, 0, 0, 0);
    g->setHorizontalSpacing(8);
    g->setVerticalSpacing(2);
    column->addLayout(g);
    return g;
  };
  const auto caption = [&](const QString& text) {
    auto* label = new QLabel(text.toUpper(), content_);
    captions_.push_back(label);
    return label;
  };
  // Fields two per line, each caption on the line above its field.
  const auto add_fields = [&](QGridLayout* g, std::size_t from, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const Field& f = FIELDS[from + i];
      // Each pair takes two grid rows, captions above fields: for i = 3 the caption lands in row 2
      // and its field in row 3, both in column 1.
      const int line = static_cast<int>(i / 2) * 2, col = static_cast<int>(i % 2);
      auto* edit = new QLineEdit(content_);
      edit->setObjectName(QString::fromLatin1(f.name));
      edit->setPlaceholderText(QStringLiteral("0"));
      edit->setFixedHeight(24);
      edit->setAlignment(Qt::AlignCenter);
      // Keyed by the table's name, which load() and read() look up with at(). An entry of FIELDS
      // without a widget here would make both throw.
      fields[f.name] = edit;
      g->addWidget(caption(QString::fromLatin1(f.caption)), line, col);
      g->addWidget(edit, line + 1, col);
    }
  };

  head(QStringLiteral("Global MTM exit"));
  // The sections take FIELDS by position: 0-1, 2-3, 4-5 and 6-9. Inserting or moving an entry
  // there means adjusting these ranges, or fields end up under the wrong heading.
  add_fields(new_grid(), 0, 2);
  head(QStringLiteral("Trailing SL"));
  add_fields(new_grid(), 2, 2);
  head(QStringLiteral("Underlying exit"));
  {
    QGridLayout* g = new_grid();
    add_fields(g, 4, 2);
    g->addWidget(new QLabel(QStringLiteral("Index"), content_), 0, 2);  // painted with the text colour
    index = new QComboBox(content_);
    index->addItems(INDEXES);
    index->setFixedHeight(24);
    g->addWidget(index, 1, 2);
  }
  head(QStringLiteral("Lock & trail profits"));
  add_fields(new_grid(), 6, 4);
  head(QStringLiteral("Auto exit time"));
  {
    QGridLayout* g = new_grid();
    auto_exit = new TimeBox(content_);
    auto_exit->setObjectName(QStringLiteral("auto_exit_time"));
    auto_exit->setFixedHeight(24);
    auto_exit->setToolTip(TIME_TIP);
    g->addWidget(auto_exit, 0, 0, 1, 2);
  }
  column->addStretch(1);
  scroll->setWidget(content_);
  body->addWidget(scroll, 1);
  // Under the scrolling fields, not among them: the Kill Switch is in sight at any height.
  kill_btn = mouse_only(small_button(QStringLiteral("Kill Switch"), WENDREL_RED, false, 0, 28));
  kill_btn->setParent(this);
  kill_btn->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* kill_row = new QHBoxLayout();
  kill_row->setContentsMargins(0, 0, 0, 0);
  kill_row->addStretch(1);
  kill_row->addWidget(kill_btn);
  body->addLayout(kill_row);

  // Needs kill_btn to exist, and gives it its first tooltip.
  set_kill(false);
  connect(update_btn, &QPushButton::clicked, this, &SettingsPanel::on_update);
  // The press changes nothing on the panel; the button locks when set_kill(true) arrives.
  connect(kill_btn, &QPushButton::clicked, this, &SettingsPanel::kill_switch_requested);
  _style();
}

// Replaces whatever is in the widgets, including edits not yet sent with Update.
void SettingsPanel::load(const engine::GlobalSettings& settings, bool kill_active) {
  for (const Field& f : FIELDS) fields.at(f.name)->setText(field_text(settings.*f.member));
  const QString symbol =
      settings.underlying_symbol.empty() ? QStringLiteral("NIFTY") : QString::fromStdString(settings.underlying_symbol);
  // A symbol missing from the list leaves the previous choice in place.
  if (const int at = index->findText(symbol); at >= 0) index->setCurrentIndex(at);
  set_auto_exit(QString::fromStdString(settings.auto_exit_time));
  set_kill(kill_active);
}

void SettingsPanel::set_auto_exit(const QString& text) {
  // A stored time that cannot be read empties the box, just as a missing one does.
  const QString time = _normalise_hhmm(text);
  if (time.isEmpty())
    auto_exit->clear_box();
  else
    auto_exit->set_text(time);
}

void SettingsPanel::set_kill(bool active) {
  kill_btn->setText(active ? QStringLiteral("Kill Switch ON") : QStringLiteral("Kill Switch"));
  kill_btn->setEnabled(!active);
  kill_btn->setToolTip(active ? KILL_ON_TIP : KILL_TIP);
}

// Stops at the first entry it cannot read and returns its refusal with no settings, so a partly
// read record never gets out.
SettingsPanel::Reading SettingsPanel::read() const {
  Reading out;
  engine::GlobalSettings g;
  for (const Field& f : FIELDS) {
    const QString text = fields.at(f.name)->text().trimmed();
    if (text.isEmpty()) {
      g.*f.member = 0.0;
      continue;
    }
    const auto value = runtime::DiscretionaryAppService::_typed(text.toStdString());
    if (!value) {
      // Both places are filled by one arg() call, so a "%1" typed by the trader is quoted as it is
      // and not filled in again.
      out.refusal = QStringLiteral("%1: \"%2\" is not a number.").arg(QString::fromLatin1(f.caption), text);
      return out;
    }
    g.*f.member = *value;
  }
  g.underlying_symbol = index->currentText().toStdString();
  // A box without digits is a valid answer and leaves the record's auto_exit_time at its default.
  // One with digits must give a time, or the whole update is refused. fixed_time() is asked again
  // because repair() may not have changed the text.
  if (auto_exit->has_digit()) {
    const QString time = auto_exit->fixed_time();
    if (time.isEmpty()) {
      out.refusal = QStringLiteral("Auto exit time: \"%1\" is not a time.").arg(auto_exit->text());
      return out;
    }
    g.auto_exit_time = time.toStdString();
  }
  // The form has no switches for these groups, so all three go out enabled and a blank amount goes
  // with them as 0.
  g.mtm_enabled = g.underlying_enabled = g.lock_enabled = true;
  out.settings = std::move(g);
  return out;
}

void SettingsPanel::on_update() {
  const Reading r = read();
  if (!r.settings) {
    Q_EMIT update_refused(r.refusal);
    return;
  }
  Q_EMIT update_requested(*r.settings);
}

void SettingsPanel::style_button(QPushButton* button, const QString& text, const QString& colour, bool filled,
                                 int height) {
  // small_button's sheet carries the palette in force when it was made; take a fresh one.
  const std::unique_ptr<QPushButton> fresh(small_button(text, colour, filled, 0, height));
  // Only the sheet is copied and the temporary button is then deleted, so the real one keeps its
  // text, tooltip and enabled state.
  button->setStyleSheet(fresh->styleSheet());
}

void SettingsPanel::_style() {
  // Runs before the loops below, so that the sheets of headings and captions are the last ones set
  // on those labels.
  theme::paint_labels(this);
  Panel::_style();
  for (QLabel* h : heads_)
    own_sheet(h, QStringLiteral("color: %1; font-size: 10px; font-weight: 700; letter-spacing: 1px; "
                                "background: transparent;")
                     .arg(theme::MUTED));
  for (QLabel* c : captions_)
    own_sheet(c, QStringLiteral("color: %1; font-size: 9px; background: transparent;").arg(theme::MUTED));
  const QString css = field_css();
  for (auto& [name, edit] : fields) edit->setStyleSheet(css);
  if (auto_exit) auto_exit->setStyleSheet(css);
  if (index) index->setStyleSheet(theme::picker_sheet());
  if (scroll) scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }") + theme::scrollbars());
  if (content_) content_->setStyleSheet(QStringLiteral("QWidget#wendrelSettingsContent { background: transparent; }"));
  // Colour, fill and height repeat what the constructor passed for each button; a change there
  // belongs here too, or the next restyle undoes it.
  if (update_btn) style_button(update_btn, QStringLiteral("Update"), TEAL, true, 26);
  if (kill_btn) style_button(kill_btn, kill_btn->text(), WENDREL_RED, false, 28);
}

}  // namespace velmora::ui::wendrel
