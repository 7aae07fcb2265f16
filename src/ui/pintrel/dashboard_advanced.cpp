// The ticket's measured widths (field chrome, amount boxes, the four label floors) and the
// Advanced grid lifted into its pop-out beside the window.

#include "ui/pintrel/dashboard_impl.h"

#include "marketdata/option_chain.h"
#include "runtime/tool_market.h"
#include "ui/pintrel/advanced_panel.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QStyleOptionFrame>
#include <QTimer>

#include <cmath>

namespace velmora::ui::pintrel {

namespace {

// Equals Qt's QWIDGETSIZE_MAX, the maximum of a widget that was never capped. A smaller maximum
// therefore means a cap was set, which the combo step in _shrink_advanced_fields tests for.
constexpr int NO_MAX = 16777215;

// Climbs through every ancestor, so a line edit nested at any depth inside a switch is found. The
// widget itself is not tested.
bool inside_switch(const QWidget* w) {
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
    if (qobject_cast<const kit::SwitchButton*>(p)) return true;
  return false;
}

// Measures with the font the widget has at this moment, so a style sheet font counts only once the
// widget is polished.
int text_width(const QWidget* w, const QString& text) { return QFontMetrics(w->font()).horizontalAdvance(text); }

}  // namespace

// Width the field spends on everything but text: its width less the style's contents rectangle,
// the text margins and 4 more pixels. A field 80 wide with contents of 76 and margins of 2 and 2
// has 68 of room, so 12 of chrome. A null field gives 0, and callers raise small results to their
// own least value.
int ScalperDashboard::_field_chrome(QLineEdit* field) {
  if (!field) return 0;
  QStyleOptionFrame option;
  option.initFrom(field);
  // The style subtracts this line width to find the contents, so a frameless field must pass 0 or
  // it would lose room to a frame it does not draw.
  option.lineWidth = field->hasFrame() ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field) : 0;
  const QRect contents = field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field);
  const QMargins m = field->textMargins();
  const int room = contents.width() - m.left() - m.right() - 4;
  return std::max(0, field->width() - room);
}

int ScalperDashboard::_amount_width(QLineEdit* field) const {
  // Wide enough for a seven-digit amount and for the box's own hint, which is never cut short (the
  // hint is measured with the full padding: the frame is not laid out yet when this is asked).
  const int digits = text_width(field, QStringLiteral("1000000")) + std::max(_field_chrome(field), 8) + 2;
  const int hint = text_width(field, field->placeholderText()) + std::max(_field_chrome(field), FIELD_PAD) + 2;
  return std::max(digits, hint);
}

// Prefix for the price in the symbol caption. The trailing space belongs to the tag, so callers
// simply join the two: CURRENT before 24,500.00 reads "FUT 24,500.00", while SPOT adds nothing. An
// unlisted code is shown as it is.
QString ScalperDashboard::_symbol_tag(const std::string& code) {
  if (code == "SPOT") return {};
  if (code == "CURRENT") return QStringLiteral("FUT ");
  if (code == "NEXT") return QStringLiteral("FUT2 ");
  if (code == "FAR") return QStringLiteral("FUT3 ");
  return qs(code) + QLatin1Char(' ');
}

// Least width for the caption, its tag and a long price. With no chain, or when the reference
// cannot be read, it measures as SPOT, whose tag is empty; _refit_strike_floor measures again when
// settings change.
int ScalperDashboard::_symbol_floor() const {
  std::string code = "SPOT";
  if (const auto chain = svc_->market().chain()) {
    try {
      code = svc_->underlying_reference(chain->underlying());
    } catch (const std::exception&) {
      code = "SPOT";
    }
  }
  // The sample price is one digit longer under any other caption, such as the "Exchange" that
  // _segment_wording sets for equity.
  const QString price = symbol_caption_ == QLatin1String("Symbol") ? QStringLiteral("99,999.00")
                                                                    : QStringLiteral("999,999.00");
  return text_width(ui_->symbol_Label, symbol_caption_ + QStringLiteral("   ") + _symbol_tag(code) + price) +
         TITLE_PAD;
}

// In PRICES mode the box already shows the strike and the title holds only the premium. Otherwise
// the title can start with the armed strike, so the sample carries five more digits.
int ScalperDashboard::_strike_floor() const {
  const QString t = svc_->strike_label_mode() == "PRICES" ? QStringLiteral("Strike   (9,999.99)")
                                                          : QStringLiteral("Strike   99999 (9,999.99)");
  return text_width(ui_->strike_Label, t) + TITLE_PAD;
}

void ScalperDashboard::_reserve_floors() {
  auto& u = *ui_;
  // Polishing applies the style sheet fonts first; without it the floors below could be measured
  // in the wrong font.
  for (QWidget* w : {static_cast<QWidget*>(u.strike_Label), static_cast<QWidget*>(u.rt_pnl),
                     static_cast<QWidget*>(u.symbol_Label), static_cast<QWidget*>(u.qty_Label)})
    w->ensurePolished();
  u.strike_Label->setMinimumWidth(_strike_floor());
  rt_pnl_floor_ = text_width(u.rt_pnl, QStringLiteral("PNL: -999,999.00")) + 8;
  u.rt_pnl->setMinimumWidth(rt_pnl_floor_);
  symbol_caption_floor_ = _symbol_floor();
  u.symbol_Label->setMinimumWidth(symbol_caption_floor_);
  // A non-zero qty_hint_floor_ also tells _set_quantity_hint that the label's width is settled.
  qty_hint_floor_ = text_width(u.qty_Label, QStringLiteral("(999999)")) + 8;
  u.qty_Label->setMinimumWidth(qty_hint_floor_);
}

void ScalperDashboard::_refit_strike_floor() {
  auto& u = *ui_;
  // Only these two floors are measured again: their samples depend on the label mode, the caption
  // and the underlying's reference, while the PNL and quantity samples are fixed.
  const int strike = _strike_floor();
  const int symbol = _symbol_floor();
  // A settings change that moves neither width ends here, so it does not resize the window.
  if (strike == u.strike_Label->minimumWidth() && symbol == u.symbol_Label->minimumWidth()) return;
  u.strike_Label->setMinimumWidth(strike);
  u.symbol_Label->setMinimumWidth(symbol);
  symbol_caption_floor_ = symbol;
  QWidget* top = window();
  if (!top || top == this) return;
  // The window fits its width once, keeping its height, when it knows how.
  const QMetaObject* mo = top->metaObject();
  // Looked up by signature, so the ticket needs no knowledge of its window's class; a window with
  // neither method keeps its size. The call is queued and so runs after this handler, with both
  // new minimums in place.
  if (mo->indexOfMethod("fit_to_content(bool)") >= 0) {
    QMetaObject::invokeMethod(top, "fit_to_content", Qt::QueuedConnection, Q_ARG(bool, true));
  } else if (mo->indexOfMethod("fit_to_content()") >= 0) {
    QMetaObject::invokeMethod(top, "fit_to_content", Qt::QueuedConnection);
  }
}

// ---- the Advanced grid ------------------------------------------------------------------------------

void ScalperDashboard::_shrink_advanced_fields() {
  // Two passes: the ten money boxes share one width measured on the profit box, then every other
  // line edit in the cards is measured in its own font. Both leave room for five digits at most
  // and one digit less at least.
  auto& u = *ui_;
  const int chrome = std::max(_field_chrome(u.profit), 8) + 2;
  const int floor = text_width(u.profit, QStringLiteral("99999")) + chrome;
  const int nine = text_width(u.profit, QStringLiteral("9"));
  std::set<QLineEdit*> money;
  for (QLineEdit* e : {u.profit, u.loss, u.profit_x, u.profit_y, u.under_profit, u.under_loss, u.trail_first_lock,
                       u.trail_first_profit_lock, u.trail_sec_lock, u.trail_sec_profit_lock}) {
    // Despite its name, floor is the maximum here. With 7 pixel digits and a chrome of 14 it is
    // 49, and the minimum is 42.
    e->setMaximumWidth(floor);
    e->setMinimumWidth(floor - nine);
    money.insert(e);
  }
  for (QWidget* card : {static_cast<QWidget*>(u.adv_top1), static_cast<QWidget*>(u.adv_top2),
                        static_cast<QWidget*>(u.adv_top3), static_cast<QWidget*>(u.adv_bottom),
                        static_cast<QWidget*>(u.adv_bottom01), static_cast<QWidget*>(u.adv_bottom02)}) {
    for (QLineEdit* e : card->findChildren<QLineEdit*>()) {
      // Skips the boxes already sized, the edits that belong to a switch, and the edit inside an
      // editable combo, whose width follows the combo.
      if (money.count(e) || inside_switch(e) || qobject_cast<QComboBox*>(e->parentWidget())) continue;
      const int max = text_width(e, QStringLiteral("99999")) + std::max(_field_chrome(e), 8) + 2;
      e->setMaximumWidth(max);
      e->setMinimumWidth(max - text_width(e, QStringLiteral("9")));
    }
    for (QComboBox* c : card->findChildren<QComboBox*>()) {
      int longest = 0;
      for (int i = 0; i < c->count(); ++i) longest = std::max(longest, text_width(c, c->itemText(i)));
      // Fits the longest item, or the scaled present minimum if that is wider. It starts from the
      // width the combo has now, so the result depends on earlier runs.
      const int min = std::max(longest + ADV_COMBO_PAD, static_cast<int>(c->minimumWidth() * ADV_FIELD_SCALE));
      c->setMinimumWidth(min);
      // Only a combo that already had a cap gets a scaled one, and never below the new minimum.
      if (c->maximumWidth() < NO_MAX)
        c->setMaximumWidth(std::max(min, static_cast<int>(c->maximumWidth() * ADV_FIELD_SCALE)));
    }
    card->setMinimumWidth(0);
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  }
}

void ScalperDashboard::_even_advanced_rows() {
  QGridLayout* grid = ui_->gridLayout_8;
  struct Cell {
    QLayoutItem* item;
    int row, column, rows, columns;
  };
  // Collected before anything moves, because removing a widget shifts the indexes that the loop
  // reads.
  std::vector<Cell> spanning;
  for (int i = 0; i < grid->count(); ++i) {
    int r = 0, c = 0, rs = 0, cs = 0;
    grid->getItemPosition(i, &r, &c, &rs, &cs);
    if (rs > 1 && grid->itemAt(i)->widget()) spanning.push_back({grid->itemAt(i), r, c, rs, cs});
  }
  for (const auto& cell : spanning) {
    QWidget* w = cell.item->widget();
    // Read before removeWidget, which deletes the layout item; cell.item must not be used after
    // that.
    const Qt::Alignment align = cell.item->alignment();
    grid->removeWidget(w);
    grid->addWidget(w, cell.row, cell.column, 1, cell.columns, align);
  }
}

void ScalperDashboard::_tab_order() {
  auto& u = *ui_;
  setTabOrder(u.under_profit, u.under_loss);
  setTabOrder(u.under_loss, u.under_symbol);
  setTabOrder(u.trail_first_lock, u.trail_first_profit_lock);
  setTabOrder(u.trail_first_profit_lock, u.trail_sec_lock);
  setTabOrder(u.trail_sec_lock, u.trail_sec_profit_lock);
}

void ScalperDashboard::_detach_advanced() {
  // The grid can be lifted out only once; later calls find the panel and leave.
  if (adv_panel_) return;
  auto& u = *ui_;
  QGridLayout* grid = u.gridLayout_8;
  // Taking the grid out of the row does not delete it. It must also have no parent, because Qt
  // refuses to install a layout that already belongs to another.
  u.horizontalLayout_2->removeItem(grid);
  grid->setParent(nullptr);
  grid->setVerticalSpacing(4);
  for (QWidget* w : {static_cast<QWidget*>(u.adv_top1), static_cast<QWidget*>(u.adv_top2),
                     static_cast<QWidget*>(u.adv_top3), static_cast<QWidget*>(u.GLabel),
                     static_cast<QWidget*>(u.adv_bottom), static_cast<QWidget*>(u.adv_bottom01),
                     static_cast<QWidget*>(u.adv_bottom02), static_cast<QWidget*>(u.updateButton)}) {
    // A widget hidden on its own account would stay hidden when the panel is shown. The cards also
    // lose their width caps, while the label and the update button keep theirs.
    w->setVisible(true);
    if (w != u.GLabel && w != u.updateButton) w->setMaximumWidth(NO_MAX);
  }
  adv_panel_ = new AdvancedPanel(grid, this);
  connect(adv_panel_, &AdvancedPanel::closed, this, &ScalperDashboard::_advanced_closed);
  // Comes after the panel is built on the grid, because Qt links two widgets in tab order only
  // when they share a window.
  _tab_order();
}

void ScalperDashboard::_show_advanced(bool on) {
  advanced_ = on;
  if (adv_panel_) {
    if (on) {
      // Placed on both sides of show(), because the size and frame of a top-level window are
      // dependable only once it has been shown.
      adv_panel_->attach_to(window());
      adv_panel_->place();
      adv_panel_->show();
      adv_panel_->raise();
      adv_panel_->place();
    } else if (adv_panel_->isVisible()) {
      adv_panel_->hide();
    }
  }
  _cards_enabled();
}

void ScalperDashboard::_toggle_advanced() { _show_advanced(!advanced_); }

// The panel is closing by itself, so only the flag changes; the next toggle then opens it again.
void ScalperDashboard::_advanced_closed() { advanced_ = false; }

}  // namespace velmora::ui::pintrel
