#pragma once

// The main window's pages are made through this registry, so the issues that build Home, Brokers,
// the books pages, Profile and Settings, and Help register their page without touching the window.
// A page nobody has registered yet shows as an empty titled page.

#include <QString>

#include <functional>

class QWidget;

namespace velmora::shell {
class AppContext;
}

namespace velmora::ui {

class Page;

using PageFactory = std::function<Page*(shell::AppContext* ctx, QWidget* parent)>;

// Registers (or replaces) the factory of a page by its key: "launcher", "brokers", "orders",
// "positions", "analytics", "settings", "help".
void register_page(const QString& key, PageFactory factory);
bool page_registered(const QString& key);
// The registered page, else an empty page titled `title` with the object name `key`.
Page* make_page(const QString& key, const QString& title, shell::AppContext* ctx, QWidget* parent);

}  // namespace velmora::ui
