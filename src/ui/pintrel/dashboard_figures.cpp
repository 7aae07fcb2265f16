// The figures card: one block of five figures per account, stacked in a scroll area that shows
// one block at a time. Values are never summed across accounts.

#include "ui/pintrel/dashboard_impl.h"

#include "engine/runtime_engine.h"
#include "runtime/tool_rows.h"
#include "ui/pintrel/typography.h"
#include "ui/screen.h"
#include "ui/theme.h"

#include <QGridLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace velmora::ui::pintrel {

namespace {

using Figures = std::map<std::string, std::optional<double>>;

// Rows without an account key or without a value are dropped, so a missing key later means
// "nothing known" and is drawn as "--". If two rows share a key the last one wins: A=10 followed
// by A=12 leaves A=12.
Figures by_account(const std::vector<runtime::FigureItem>& rows) {
  Figures out;
  for (const auto& r : rows)
    if (!r.key.empty() && r.value) out[r.key] = r.value;
  return out;
}

// Several accounts' rows as one text, each value named by its account: never a sum.
QString figures_text(const std::vector<runtime::FigureItem>& rows) {
  QStringList parts;
  // Points into rows, so it is valid only while the caller's vector lives, which covers this call.
  std::vector<const runtime::FigureItem*> kept;
  for (const auto& r : rows)
    if (r.value) kept.push_back(&r);
  if (kept.empty()) return QStringLiteral("--");
  // A lone value needs no account name. With two or more, each becomes "label amount" and the
  // pairs are joined by three spaces.
  if (kept.size() == 1) return ScalperDashboard::money(*kept.front()->value);
  for (const auto* r : kept) parts << qs(r->label) + QLatin1Char(' ') + ScalperDashboard::money(*r->value);
  return parts.join(QStringLiteral("   "));
}

QString head_sheet() {
  return QStringLiteral("QLabel{color:") + theme::MUTED + QLatin1Char(';') + css(BODY_PX, true) +
         QStringLiteral(";letter-spacing:1px}");
}

}  // namespace

// Null when the index is outside the current blocks. The label belongs to its block's widget, so
// don't hold on to it across a refresh that may drop blocks.
QLabel* ScalperDashboard::block_head(int index) const {
  return index >= 0 && index < static_cast<int>(blocks_.size()) ? blocks_[index].head : nullptr;
}

// Null for a bad index and also for an unknown figure key; find is used so that a lookup never
// adds a cell.
QLabel* ScalperDashboard::block_value(int index, const QString& key) const {
  if (index < 0 || index >= static_cast<int>(blocks_.size())) return nullptr;
  const auto it = blocks_[index].cells.find(key);
  return it == blocks_[index].cells.end() ? nullptr : it->second;
}

// Builds one block from FIGURE_ROWS, taking a label from the maps where one is given and creating
// it otherwise. The first block is passed the card's existing labels, so the pointers in ui_ go on
// showing that block; later blocks are built without any.
ScalperDashboard::Block ScalperDashboard::_account_block(const std::map<QString, QLabel*>& values,
                                                        const std::map<QString, QLabel*>& names) {
  Block b;
  // Has no parent yet: the caller must place it in a layout, which then gives it an owner.
  b.widget = new QWidget;
  auto* column = new QVBoxLayout(b.widget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  b.head = new QLabel(b.widget);
  b.head->setObjectName(QStringLiteral("positionsAccountHead"));
  b.head->setStyleSheet(head_sheet());
  column->addWidget(b.head);
  auto* grid = new QGridLayout;
  grid->setContentsMargins(0, 0, FIGURES_RIGHT_PAD, 0);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(0);
  column->addLayout(grid);
  int row = 0;
  for (const auto& [key, text] : FIGURE_ROWS()) {
    const auto n = names.find(key);
    QLabel* name = n != names.end() ? n->second : new kit::StrongBodyLabel(b.widget);
    name->setText(text);
    const auto v = values.find(key);
    QLabel* value = v != values.end() ? v->second : new kit::StrongBodyLabel(b.widget);
    // Only a new label gets the placeholder; a reused one keeps the text it already shows.
    if (v == values.end()) value->setText(QStringLiteral("--"));
    grid->addWidget(name, row, 0, Qt::AlignLeft);
    grid->addWidget(value, row, 1, Qt::AlignRight);
    b.labels[key] = name;
    // refresh_figures reads these cells with at(), which throws on an absent key, so FIGURE_ROWS
    // has to contain every key written there.
    b.cells[key] = value;
    ++row;
  }
  return b;
}

void ScalperDashboard::_build_positions_scroll() {
  // Each refresh calls this, but the scroll area is built once; a second pass would move the
  // labels again and add another block.
  if (pos_scroll_) return;
  auto& u = *ui_;
  // These keys must match the ones in FIGURE_ROWS, since _account_block finds the labels by them.
  const std::map<QString, QLabel*> values = {{QStringLiteral("positions"), u.positions},
                                             {QStringLiteral("unrealizedM2M"), u.unrealizedM2M},
                                             {QStringLiteral("realizedM2M"), u.realizedM2M},
                                             {QStringLiteral("margin_avail"), u.margin_avail},
                                             {QStringLiteral("margin_used"), u.margin_used}};
  const std::map<QString, QLabel*> names = {{QStringLiteral("positions"), u.positions_label},
                                            {QStringLiteral("unrealizedM2M"), u.unrealizedM2M_label},
                                            {QStringLiteral("realizedM2M"), u.realizedM2M_label},
                                            {QStringLiteral("margin_avail"), u.StrongBodyLabel_6},
                                            {QStringLiteral("margin_used"), u.StrongBodyLabel_7}};
  // The labels leave the card's grid before the block lays them out again, which frees those cells
  // for the scroll area added below.
  for (const auto& m : {values, names})
    for (const auto& [key, label] : m) u.gridLayout_4->removeWidget(label);

  auto* content = new QWidget;
  pos_body_ = new QVBoxLayout(content);
  pos_body_->setContentsMargins(0, 0, 0, 0);
  pos_body_->setSpacing(10);
  // Block 0 holds the labels ui_ points to. _trim_account_blocks keeps at least one block and
  // removes from the back, so this one is never deleted there.
  blocks_.push_back(_account_block(values, names));
  pos_body_->addWidget(blocks_.front().widget);
  // The stretch stays last in the layout and takes up spare height, keeping the blocks at the top.
  pos_body_->addStretch(1);

  pos_scroll_ = new QScrollArea(u.SimpleCardWidget_4);
  pos_scroll_->setObjectName(QStringLiteral("positionsScroll"));
  pos_scroll_->setWidgetResizable(true);
  pos_scroll_->setFrameShape(QFrame::NoFrame);
  pos_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  pos_scroll_->setStyleSheet(theme::scrollbars() + QStringLiteral("QScrollArea{background:transparent}"
                                                                  "QScrollArea > QWidget > QWidget{background:transparent}"));
  pos_scroll_->setWidget(content);
  u.gridLayout_4->addWidget(pos_scroll_, 0, 0, 5, 2);
  _fit_positions_scroll();
}

void ScalperDashboard::_fit_positions_scroll() {
  if (!pos_scroll_ || blocks_.empty()) return;
  // The front block is measured on behalf of all of them, as they share the same rows. A hint of
  // 120 gives a fixed height of 122.
  const int h = blocks_.front().widget->sizeHint().height();
  // Exactly one block tall: never squeezed below it at the window's smallest height, where the
  // last figure row would be cut off.
  if (h > 0) pos_scroll_->setFixedHeight(h + 2);
  // With a single block there is nothing to scroll to, so the bar is switched off.
  pos_scroll_->setVerticalScrollBarPolicy(blocks_.size() > 1 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

// Grows as well as shrinks the list until it has the wanted number of blocks, with a floor of one
// because other methods use blocks_.front() and the ui_ labels live there.
void ScalperDashboard::_trim_account_blocks(int wanted) {
  wanted = std::max(wanted, 1);
  while (static_cast<int>(blocks_.size()) < wanted) {
    blocks_.push_back(_account_block());
    // The new block goes just before the stretch: with one block present the push makes the size
    // 2, so it is inserted at index 1 and the stretch moves to 2.
    pos_body_->insertWidget(static_cast<int>(blocks_.size()) - 1, blocks_.back().widget);
  }
  while (static_cast<int>(blocks_.size()) > wanted) {
    // The pointer is copied first because pop_back destroys the Block entry holding it. Taking a
    // widget out of a layout does not hide it, and deleteLater waits for the event loop, hence the
    // explicit hide.
    QWidget* w = blocks_.back().widget;
    blocks_.pop_back();
    pos_body_->removeWidget(w);
    w->hide();
    w->deleteLater();
  }
  _fit_positions_scroll();
}

// Selected accounts in their given order, or all registered ones if none is selected. Keys the
// engine doesn't know are skipped. The name comes from the client id, then the label, then the
// bare key.
std::vector<std::pair<std::string, QString>> ScalperDashboard::_account_order() const {
  const auto runtimes = svc_->engine().accounts();
  std::vector<std::string> keys = svc_->selected_keys();
  if (keys.empty()) keys = svc_->registered_keys();
  std::vector<std::pair<std::string, QString>> out;
  for (const auto& key : keys) {
    const auto it = runtimes.find(key);
    if (it == runtimes.end()) continue;
    const auto& rt = it->second;
    out.emplace_back(key, !rt->client_id.empty() ? account_label(rt->broker, rt->client_id, key)
                          : !rt->label.empty()   ? qs(rt->label)
                                                 : qs(key));
  }
  return out;
}

void ScalperDashboard::refresh_figures() {
  ++figure_refreshes_;
  auto& rows = svc_->rows();
  // One read of the book's legs of the day gives both the position rows and the open legs' P&L.
  const runtime::BooksRows books = rows.figures_rows();
  _build_positions_scroll();
  // Outside live mode both stay empty, so the margin cells show "--".
  std::vector<runtime::FigureItem> avail, used;
  if (svc_->mode() == "live") {
    _poll_margins();
    avail = rows.margin_figures(std::nullopt);
    used = rows.margin_used_figures(std::nullopt);
  }
  _fit_positions_scroll();
  const auto realized = rows.realized_figures(&books.positions);
  const auto unrealized = rows.unrealized_figures(&books.adjustments);
  const auto legs = rows.open_leg_counts();
  // The map keys double as cell keys in the loop below. The position count is kept apart because
  // it is a plain number, not an amount of money.
  const std::map<QString, Figures> maps = {{QStringLiteral("margin_avail"), by_account(avail)},
                                           {QStringLiteral("realizedM2M"), by_account(realized)},
                                           {QStringLiteral("unrealizedM2M"), by_account(unrealized)},
                                           {QStringLiteral("margin_used"), by_account(used)}};

  // The ticked accounts, then every other account with something to show, by key.
  auto accounts = _account_order();
  // A set removes repeats and gives the key order. An account with only zero leg counts and no
  // figures isn't added.
  std::set<std::string> extra;
  for (const auto& [key, n] : legs)
    if (n != 0) extra.insert(key);
  for (const auto& [name, m] : maps)
    for (const auto& [key, v] : m) extra.insert(key);
  const auto runtimes = svc_->engine().accounts();
  for (const auto& key : extra) {
    if (std::any_of(accounts.begin(), accounts.end(), [&](const auto& a) { return a.first == key; })) continue;
    const auto rt = runtimes.find(key);
    // Without a client id the name is the part after the last colon: "x:AB12" gives "AB12". With
    // no colon, rfind returns npos, adding 1 wraps to 0, and the whole key is used.
    QString name = rt != runtimes.end() && !rt->second->client_id.empty()
                       ? account_label(rt->second->broker, rt->second->client_id, key)
                       : qs(key.substr(key.rfind(':') + 1));
    accounts.emplace_back(key, name);
  }

  if (accounts.size() > 1) {
    _trim_account_blocks(static_cast<int>(accounts.size()));
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      const auto& [key, name] = accounts[i];
      auto& b = blocks_[i];
      b.head->show();
      _write(b.head, name);
      const auto n = legs.find(key);
      // No entry means zero open legs, a known number, while a missing figure below is unknown and
      // shows "--".
      _write(b.cells.at(QStringLiteral("positions")), QString::number(n == legs.end() ? 0 : n->second));
      for (const auto& [figure, m] : maps) {
        const auto v = m.find(key);
        _write(b.cells.at(figure), v == m.end() || !v->second ? QStringLiteral("--") : money(*v->second));
      }
    }
    return;
  }
  _trim_account_blocks(1);
  auto& b = blocks_.front();
  b.head->hide();
  int total = 0;
  // Every account with a nonzero count is in the list, and the list has at most one entry here, so
  // this total never mixes accounts: A=3 and B=0 gives 3.
  for (const auto& [key, n] : legs) total += n;
  _write(b.cells.at(QStringLiteral("positions")), QString::number(total));
  // figures_text looks only at the value, so a row without an account key, which by_account drops,
  // still appears here.
  _write(b.cells.at(QStringLiteral("margin_avail")), figures_text(avail));
  _write(b.cells.at(QStringLiteral("realizedM2M")), figures_text(realized));
  _write(b.cells.at(QStringLiteral("unrealizedM2M")), figures_text(unrealized));
  _write(b.cells.at(QStringLiteral("margin_used")), figures_text(used));
}

}  // namespace velmora::ui::pintrel
