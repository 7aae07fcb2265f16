#pragma once

#include "ui/kit/icons.h"

#include <QHash>
#include <QWidget>

#include <functional>

class QButtonGroup;
class QFrame;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace velmora::ui::kit {

// A window with a side bar of items over stacked pages, and items pinned to the bottom of the bar
// that run an action instead of showing a page.
class NavigationWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int COLLAPSED_WIDTH = 48;

  explicit NavigationWindow(QWidget* parent = nullptr);

  // Adds a page under `key` (its object name when empty); the first page added becomes current.
  QToolButton* add_page(QWidget* page, Icon icon, const QString& text, QString key = {});
  // A non-selectable item at the bottom of the bar.
  QToolButton* add_bottom_item(const QString& key, Icon icon, const QString& text, std::function<void()> on_click,
                               const QString& tool_tip = {});

  void set_current(const QString& key);
  QString current_key() const;
  QWidget* page(const QString& key) const;
  QToolButton* item(const QString& key) const;
  QStringList keys() const { return keys_; }

  void set_expand_width(int width);
  int expand_width() const { return expand_width_; }
  void set_expanded(bool expanded);
  bool expanded() const { return expanded_; }
  QFrame* side_bar() const { return bar_; }
  QStackedWidget* stack() const { return stack_; }

 Q_SIGNALS:
  void current_changed(const QString& key);

 private:
  QToolButton* make_item(const QString& key, Icon icon, const QString& text);
  void restyle();

  QFrame* bar_;
  QVBoxLayout* bar_items_;
  QVBoxLayout* bar_bottom_;
  QStackedWidget* stack_;
  QButtonGroup* group_;
  QToolButton* toggle_;
  QStringList keys_;
  QHash<QString, QToolButton*> items_;
  QHash<QString, Icon> icons_;
  int expand_width_ = 200;
  bool expanded_ = true;
};

}  // namespace velmora::ui::kit
