/*
 * Shows one page at a time beside a bar of buttons that can be collapsed to icons. A page's
 * position in `keys_`, its id in the button group and its index in the stack are the same number,
 * and lookups by key rely on that. A click goes through the group to set_current(), which checks
 * the button, switches the stack and emits `current_changed`. Bottom items stay outside this
 * numbering and just run their callback.
 */
#include "ui/kit/navigation.h"

#include "ui/kit/kit_theme.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::ui::kit {

NavigationWindow::NavigationWindow(QWidget* parent)
    : QWidget(parent), bar_(new QFrame(this)), stack_(new QStackedWidget(this)), group_(new QButtonGroup(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  bar_->setObjectName(QStringLiteral("vl_nav_bar"));
  stack_->setObjectName(QStringLiteral("vl_nav_stack"));
  row->addWidget(bar_);
  row->addWidget(stack_, 1);

  auto* column = new QVBoxLayout(bar_);
  column->setContentsMargins(4, 6, 4, 8);
  column->setSpacing(2);
  // The toggle enters `icons_` under "menu" but not `items_`, so restyle() looks it up separately;
  // no other item may use that key.
  toggle_ = make_item(QStringLiteral("menu"), Icon::menu, QString());
  toggle_->setCheckable(false);
  toggle_->setToolTip(QStringLiteral("Collapse or expand the menu"));
  connect(toggle_, &QToolButton::clicked, this, [this] { set_expanded(!expanded_); });
  column->addWidget(toggle_);
  bar_items_ = new QVBoxLayout();
  bar_items_->setSpacing(2);
  column->addLayout(bar_items_);
  column->addStretch(1);
  bar_bottom_ = new QVBoxLayout();
  bar_bottom_->setSpacing(2);
  column->addLayout(bar_bottom_);

  group_->setExclusive(true);
  // The group reports clicks, not setChecked(), so set_current() checking a button does not come
  // back here.
  connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
    if (id >= 0 && id < keys_.size()) set_current(keys_.at(id));
  });
  set_expanded(true);
  restyle();
  connect(&theme(), &Theme::changed, this, [this] { restyle(); });
}

QToolButton* NavigationWindow::make_item(const QString& key, Icon which, const QString& text) {
  auto* b = new QToolButton(bar_);
  b->setObjectName(QStringLiteral("vl_nav_") + key);
  b->setText(text);
  b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  b->setMinimumHeight(36);
  b->setIconSize(QSize(18, 18));
  b->setCursor(Qt::PointingHandCursor);
  // The icon's name is kept because a rendered icon has a fixed colour and must be made again when
  // the theme changes.
  icons_.insert(key, which);
  b->setIcon(icon(which, colours(this).text));  // this window's theme, not the process-wide one
  return b;
}

// An empty key falls back to the page's object name. Keys must be distinct: indexOf() finds the
// first match, so a second page under the same key could not be reached by it.
QToolButton* NavigationWindow::add_page(QWidget* page, Icon which, const QString& text, QString key) {
  if (key.isEmpty()) key = page->objectName();
  QToolButton* b = make_item(key, which, text);
  b->setCheckable(true);
  b->setToolTip(text);
  // The id is taken before the key is appended: the first page gets 0, the second 1, matching the
  // stack index each receives below. Pages have to be added to all three together and in the same
  // order.
  group_->addButton(b, static_cast<int>(keys_.size()));
  keys_.append(key);
  items_.insert(key, b);
  bar_items_->addWidget(b);
  stack_->addWidget(page);
  // The stack already shows its first page by itself, so this checks the button without emitting
  // `current_changed`.
  if (keys_.size() == 1) set_current(key);
  // make_item() gives each button text beside its icon; applying the state again turns a button
  // added to a collapsed bar into an icon.
  set_expanded(expanded_);
  return b;
}

// The key is not added to `keys_`, so set_current() ignores it and the item never becomes the
// current page. An empty callback is allowed and makes the click do nothing.
QToolButton* NavigationWindow::add_bottom_item(const QString& key, Icon which, const QString& text,
                                               std::function<void()> on_click, const QString& tool_tip) {
  QToolButton* b = make_item(key, which, text);
  b->setCheckable(false);
  b->setToolTip(tool_tip.isEmpty() ? text : tool_tip);
  items_.insert(key, b);
  bar_bottom_->addWidget(b);
  connect(b, &QToolButton::clicked, this, [fn = std::move(on_click)] {
    if (fn) fn();
  });
  set_expanded(expanded_);
  return b;
}

void NavigationWindow::set_current(const QString& key) {
  const auto i = keys_.indexOf(key);
  if (i < 0) return;
  QAbstractButton* b = group_->button(static_cast<int>(i));
  // Comes before the early return, so the button is checked even when its page is already showing;
  // the exclusive group unchecks the previous one.
  b->setChecked(true);
  if (stack_->currentIndex() == i && stack_->currentWidget()) {
    return;
  }
  stack_->setCurrentIndex(static_cast<int>(i));
  Q_EMIT current_changed(key);
}

QString NavigationWindow::current_key() const {
  const int i = stack_->currentIndex();
  // With no pages the stack's index is -1 and the key is empty.
  return i >= 0 && i < keys_.size() ? keys_.at(i) : QString();
}

QWidget* NavigationWindow::page(const QString& key) const {
  const auto i = keys_.indexOf(key);
  return i < 0 ? nullptr : stack_->widget(static_cast<int>(i));
}

QToolButton* NavigationWindow::item(const QString& key) const { return items_.value(key, nullptr); }

void NavigationWindow::set_expand_width(int width) {
  // An expanded bar is never narrower than a collapsed one.
  expand_width_ = std::max(width, COLLAPSED_WIDTH);
  set_expanded(expanded_);
}

void NavigationWindow::set_expanded(bool expanded) {
  expanded_ = expanded;
  bar_->setFixedWidth(expanded ? expand_width_ : COLLAPSED_WIDTH);
  const auto style = expanded ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly;
  for (QToolButton* b : items_) b->setToolButtonStyle(style);
  // The toggle has no text, so it stays an icon in both states.
  toggle_->setToolButtonStyle(Qt::ToolButtonIconOnly);
}

void NavigationWindow::restyle() {
  const KitColours c = colours(this);
  bar_->setStyleSheet(
      QStringLiteral("QFrame#vl_nav_bar { background: transparent; border: none; }"
                     "QToolButton { background: transparent; color: %1; border: none; border-radius: 5px;"
                     " padding: 4px 10px; text-align: left; font-size: 14px; }"
                     "QToolButton:hover { background: %2; }"
                     "QToolButton:checked { background: %2; font-weight: 600; border-left: 3px solid %3; }")
          .arg(css(c.text), css(c.surface_hover), css(theme().accent())));
  // Style sheets colour the text but not the rendered icons, so each icon is drawn again in the
  // new text colour.
  for (auto it = icons_.cbegin(); it != icons_.cend(); ++it) {
    QToolButton* b = it.key() == QLatin1String("menu") ? toggle_ : items_.value(it.key());
    if (b) b->setIcon(icon(it.value(), c.text));
  }
}

}  // namespace velmora::ui::kit
