#pragma once

// Home: one tile per tool. A tile's Open button runs its tool's launcher with the sign-in's context
// and the shell window; a tool that is not in this build says so on its tile and opens nothing.
// Above the tiles, the positions that differ at a broker, as the shell window last read them.

#include "ui/page.h"
#include "ui/tool_launcher.h"

#include <memory>
#include <vector>

class QLabel;
class QPushButton;

namespace velmora::ui {

class AppTile : public kit::Card {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 372;
  static constexpr int HEIGHT = 236;

  AppTile(home::AppSpec app, std::shared_ptr<shell::AppContext> ctx, QWidget* parent = nullptr);
  Q_INVOKABLE void _style();
  void open();

  const home::AppSpec& app() const { return app_; }
  QWidget* band = nullptr;
  QLabel* icon = nullptr;
  QLabel* title = nullptr;
  QLabel* description = nullptr;
  QLabel* note = nullptr;  // what a tool that is not in this build says; null otherwise
  QPushButton* open_btn = nullptr;

 private:
  home::AppSpec app_;
  std::shared_ptr<shell::AppContext> ctx_;
};

class LauncherPage : public Page {
  Q_OBJECT
 public:
  LauncherPage(std::shared_ptr<shell::AppContext> ctx, QWidget* parent = nullptr,
               const std::vector<home::AppSpec>& apps = home::APPS());
  std::vector<AppTile*> tiles;
  AppTile* tile(const QString& id) const;
  // The differences' lines (`difference_lines`); none hides the block.
  Q_INVOKABLE void show_differences(const QStringList& lines);
  Q_INVOKABLE void _style();
  QLabel* differences = nullptr;

  static void register_page();

 private:
  std::shared_ptr<shell::AppContext> shared_ctx_;
};

// The kit icon a tile names ("SPEED_HIGH", "MARKET"); the generic application icon otherwise.
kit::Icon tile_icon(const QString& name);

}  // namespace velmora::ui
