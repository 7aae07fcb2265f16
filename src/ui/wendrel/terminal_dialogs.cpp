/*
 * Asks the trader for numbers in small modal boxes and judges whether a price level would fire at
 * once. Each constructor builds its fields, ties Return to acceptance and picks the first focus;
 * the reading methods then parse the field texts afresh, so no second copy of an answer can go
 * stale. The level dialog lets bad text through and explains it in refusal(), while the manual
 * exit dialog keeps its confirm button disabled until each price reads. The side check at the end
 * holds no state and works on plain numbers.
 */
#include "ui/wendrel/terminal_dialogs.h"

#include "runtime/discretionary_app_service.h"
#include "ui/kit/widgets.h"
#include "ui/screen.h"
#include "ui/theme.h"
#include "ui/wendrel/common.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmora::ui::wendrel {

namespace {

// Strict: digit groups allowed, anything that is no finite number gives none.
std::optional<double> typed(const QLineEdit* edit) {
  // Lots, levels and exit prices are all read through this one parser, so they agree on what
  // counts as a number.
  return runtime::DiscretionaryAppService::_typed(edit->text().toStdString());
}

// Zero, negatives and unreadable text all end as none, so a caller that has to tell them apart
// must look at typed() itself, as refusal() does.
std::optional<double> positive(const QLineEdit* edit) {
  const auto v = typed(edit);
  if (!v || !(*v > 0.0)) return std::nullopt;
  return v;
}

QLabel* text_label(const QString& text, const QString& colour, int px, QWidget* parent, bool bold = false,
                   bool wrap = false) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // symbols and client ids are never markup
  label->setWordWrap(wrap);
  // Each arg fills the lowest marker still open, so colour, size and weight must be given in this
  // order.
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; %3 background: transparent; }")
                           .arg(colour)
                           .arg(px)
                           .arg(bold ? QStringLiteral("font-weight: 600;") : QString()));
  return label;
}

// No validator is set here: the reading methods judge the text later, which is why they must cope
// with any input.
QLineEdit* number_edit(const QString& placeholder, Qt::Alignment align, QWidget* parent) {
  auto* edit = new kit::LineEdit(parent);
  edit->setPlaceholderText(placeholder);
  edit->setAlignment(align);
  edit->setFixedHeight(36);
  return edit;
}

// Fixed notation without digit groups: 1234.5 becomes "1234.50", which the parser can read back
// from a prefilled field.
QString two_dp(double v) { return QString::number(v, 'f', 2); }

}  // namespace

// ---- lots ---------------------------------------------------------------------------------------

QtyDialog::QtyDialog(const QString& title, const QString& placeholder, QWidget* parent, double minimum)
    : kit::MessageBoxBase(parent), minimum_(minimum) {
  setObjectName(QStringLiteral("qty_dialog"));
  subtitle = new kit::SubtitleLabel(title, widget());
  // The title is not made by text_label, so it needs its own plain text setting.
  subtitle->setTextFormat(Qt::PlainText);
  view_layout()->addWidget(subtitle);
  edit = number_edit(placeholder, Qt::AlignCenter, widget());
  view_layout()->addWidget(edit);
  widget()->setMinimumWidth(240);
  // Return accepts without looking at the text; a bad entry shows up afterwards as none from
  // value().
  connect(edit, &QLineEdit::returnPressed, this, &QtyDialog::accept);
  set_first_focus(edit);
}

// With the default minimum of 1, "0.5" gives none, "1" passes, and "2.7" comes back as 2.7 because
// nothing is rounded here.
std::optional<double> QtyDialog::value() const {
  const auto v = typed(edit);
  if (!v || *v < minimum_) return std::nullopt;
  return v;
}

// ---- stop loss and target -------------------------------------------------------------------------

SlTargetDialog::SlTargetDialog(const QString& symbol, std::optional<double> stop, std::optional<double> target,
                               QWidget* parent)
    : kit::MessageBoxBase(parent) {
  setObjectName(QStringLiteral("sl_target_dialog"));
  subtitle = new kit::SubtitleLabel(QStringLiteral("Stop loss and target — ") + symbol, widget());
  subtitle->setTextFormat(Qt::PlainText);
  view_layout()->addWidget(subtitle);
  view_layout()->addWidget(text_label(QStringLiteral("Stop loss and target prices — leave a field empty for no level"),
                                      theme::MUTED, 12, widget(), false, true));

  // A stored level of 0 stands for no level, so it leaves the field empty like a missing one.
  const auto prefill = [](QLineEdit* edit, std::optional<double> level) {
    if (level && *level != 0.0) edit->setText(two_dp(*level));
  };
  sl_edit = number_edit(QStringLiteral("--"), Qt::AlignCenter, widget());
  target_edit = number_edit(QStringLiteral("--"), Qt::AlignCenter, widget());
  prefill(sl_edit, stop);
  prefill(target_edit, target);

  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  row->addWidget(text_label(QStringLiteral("Stop loss"), theme::MUTED, 11, widget()));
  row->addWidget(sl_edit, 1);
  row->addWidget(text_label(QStringLiteral("Target"), theme::MUTED, 11, widget()));
  row->addWidget(target_edit, 1);
  view_layout()->addLayout(row);

  widget()->setMinimumWidth(360);
  // Nothing here consults refusal() before accepting, so the caller has to ask it before acting on
  // values().
  connect(sl_edit, &QLineEdit::returnPressed, this, &SlTargetDialog::accept);
  connect(target_edit, &QLineEdit::returnPressed, this, &SlTargetDialog::accept);
  set_first_focus(sl_edit);
}

// An empty field, "0", "-5" and "9O" all give none here, so the result can be taken as the
// trader's wish only once refusal() has come back empty.
std::pair<std::optional<double>, std::optional<double>> SlTargetDialog::values() const {
  return {positive(sl_edit), positive(target_edit)};
}

QString SlTargetDialog::refusal() const {
  // A typo must never read as "no level": that would clear the stop and cancel what the broker holds.
  const std::pair<const char*, const QLineEdit*> fields[] = {{"Stop loss", sl_edit}, {"Target", target_edit}};
  // The stop is looked at first and the first bad field ends the scan: with "abc" in both, only
  // the stop loss is named.
  for (const auto& [name, edit] : fields) {
    const QString text = edit->text().trimmed();
    // A field holding only spaces counts as empty, that is, as no level.
    if (text.isEmpty()) continue;
    const auto v = typed(edit);
    // The two-argument form of arg fills both markers in one pass, so a "%1" typed by the trader
    // is shown as it stands.
    if (!v) return QStringLiteral("%1: \"%2\" is not a number.").arg(QString::fromLatin1(name), text);
    // "-5" is a number, so it passes the test above; without this one positive() would turn it
    // into no level. Exactly 0 goes through.
    if (*v < 0.0)
      return QStringLiteral("%1: \"%2\" is below 0. Leave the field empty or type 0 for no level.")
          .arg(QString::fromLatin1(name), text);
  }
  return {};
}

// ---- exited manually ------------------------------------------------------------------------------

ManualExitDialog::ManualExitDialog(std::vector<runtime::PositionRow> rows, QWidget* parent)
    : kit::MessageBoxBase(parent), rows_(std::move(rows)) {
  setObjectName(QStringLiteral("manual_exit_dialog"));
  auto* title = new kit::SubtitleLabel(QStringLiteral("Exited Manually"), widget());
  view_layout()->addWidget(title);
  view_layout()->addWidget(text_label(QStringLiteral("Enter the price you exited at in your broker's terminal."),
                                      theme::MUTED, 12, widget(), false, true));

  // Many ticked rows scroll, so the buttons stay inside the window.
  auto* scroll = new QScrollArea(widget());
  // The inner widget follows the viewport's width, which matters because the horizontal bar is
  // switched off.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }") + theme::scrollbars());
  auto* lines = new QWidget(scroll);
  lines->setObjectName(QStringLiteral("manual_exit_lines"));
  // The selector names this one widget, so the sheet does not reach the labels and fields inside
  // it.
  lines->setStyleSheet(QStringLiteral("QWidget#manual_exit_lines { background: transparent; }"));
  auto* column = new QVBoxLayout(lines);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  for (const auto& row : rows_) {
    // The first trade gives the display name; a row with no trades, or a null first one, falls
    // back to its own symbol.
    const QString name = !row.trades.empty() && row.trades.front() ? display_symbol(*row.trades.front())
                                                                   : QString::fromStdString(row.symbol);
    QString detail = row.client_id.empty() ? QStringLiteral("--") : QString::fromStdString(row.client_id);
    detail += QStringLiteral(" · Qty ") + fmt_int(static_cast<double>(row.net));
    if (row.ltp) detail += QStringLiteral(" · LTP ") + fmt(row.ltp, 2);

    auto* left = new QWidget(lines);
    auto* stack = new QVBoxLayout(left);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(2);
    auto* name_label = text_label(name, theme::TEXT, 13, left, true);
    name_label->setObjectName(QStringLiteral("manual_exit_name"));
    auto* detail_label = text_label(detail, theme::MUTED, 11, left);
    detail_label->setObjectName(QStringLiteral("manual_exit_detail"));
    stack->addWidget(name_label);
    stack->addWidget(detail_label);

    auto* edit = number_edit(QStringLiteral("Exit price"), Qt::AlignRight | Qt::AlignVCenter, lines);
    edit->setFixedSize(120, 36);
    // Fields are added in step with rows_, so index i means the same position in both; items()
    // relies on it.
    edits.push_back(edit);

    auto* line = new QHBoxLayout();
    line->setSpacing(12);
    line->addWidget(left, 1);
    line->addWidget(edit);
    column->addLayout(line);

    connect(edit, &QLineEdit::textChanged, this, &ManualExitDialog::update_enabled);
    // Return does not pass through the disabled button by itself, so the check is repeated here;
    // otherwise one filled field could close the box while others are empty.
    connect(edit, &QLineEdit::returnPressed, this, [this] {
      if (yes_button()->isEnabled()) accept();
    });
  }
  // The stretch takes the spare height, so a few rows stay together at the top.
  column->addStretch(1);
  scroll->setWidget(lines);
  // Up to about six lines show without scrolling.
  scroll->setMinimumHeight(std::min<int>(static_cast<int>(rows_.size()), 6) * 46);
  scroll->setMaximumHeight(6 * 46);
  view_layout()->addWidget(scroll);

  auto* note = text_label(QStringLiteral("Only for positions you have already exited outside Wendrel. The broker is "
                                         "not contacted; we close them here at your price for your P&L and reports."),
                          AMBER, 12, widget(), false, true);
  note->setObjectName(QStringLiteral("manual_exit_note"));
  view_layout()->addWidget(note);

  yes_button()->setText(QStringLiteral("Record Exit"));
  widget()->setMinimumWidth(420);
  if (!edits.empty()) set_first_focus(edits.front());
  // No textChanged has fired yet, so the button's first state has to be set by hand.
  update_enabled();
}

// Starting from "there are fields" keeps the button disabled for an empty row list, which the loop
// alone would let pass.
void ManualExitDialog::update_enabled() {
  bool ok = !edits.empty();
  for (const QLineEdit* edit : edits) ok = ok && positive(edit).has_value();
  yes_button()->setEnabled(ok);
}

// A bad field keeps its place as none, so the result lines up with rows_ index by index.
std::vector<std::optional<double>> ManualExitDialog::prices() const {
  std::vector<std::optional<double>> out;
  out.reserve(edits.size());
  for (const QLineEdit* edit : edits) out.push_back(positive(edit));
  return out;
}

// Rows without a valid price are skipped, so the result can be shorter than rows_. The rows are
// copied and stay usable after the dialog is gone.
std::vector<std::pair<runtime::PositionRow, double>> ManualExitDialog::items() const {
  std::vector<std::pair<runtime::PositionRow, double>> out;
  const auto all = prices();
  for (std::size_t i = 0; i < all.size() && i < rows_.size(); ++i)
    if (all[i]) out.emplace_back(rows_[i], *all[i]);
  return out;
}

// ---- wrong side -----------------------------------------------------------------------------------

QString wrong_side(std::string_view direction, std::optional<double> last_price, std::optional<double> stop,
                   std::optional<double> target) {
  if (!last_price) return {};
  const double price = *last_price;
  // Only the message is rounded; the tests below compare the full values.
  const QString at = two_dp(price);
  const bool buy = QString::fromUtf8(direction.data(), static_cast<qsizetype>(direction.size()))
                       .trimmed()
                       .compare(QLatin1String("buy"), Qt::CaseInsensitive) == 0;
  const QString tail = QStringLiteral(" — it would exit immediately. ");
  if (buy) {
    // Equality is refused too: at a price of 100 a stop of 100 fails and 99.95 passes, while a
    // target of 100 fails and 100.05 passes.
    if (stop && *stop >= price)
      return QStringLiteral("SL ") + two_dp(*stop) + QStringLiteral(" is at/above the current price ") + at + tail +
             QStringLiteral("A BUY leg's SL must be below the price.");
    if (target && *target <= price)
      return QStringLiteral("Target ") + two_dp(*target) + QStringLiteral(" is at/below the current price ") + at +
             tail + QStringLiteral("A BUY leg's target must be above the price.");
    return {};
  }
  // The mirror image for a short leg: at 100 a stop of 99 is refused and 101 passes; a target of
  // 101 is refused and 99 passes.
  if (stop && *stop <= price)
    return QStringLiteral("SL ") + two_dp(*stop) + QStringLiteral(" is at/below the current price ") + at + tail +
           QStringLiteral("A SELL leg's SL must be above the price.");
  if (target && *target >= price)
    return QStringLiteral("Target ") + two_dp(*target) + QStringLiteral(" is at/above the current price ") + at +
           tail + QStringLiteral("A SELL leg's target must be below the price.");
  return {};
}

}  // namespace velmora::ui::wendrel
