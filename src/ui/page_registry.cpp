/*
 * Keeps page factories in a map by key and builds pages from them, falling back to an empty titled
 * page.
 */
#include "ui/page_registry.h"

#include "ui/page.h"

#include <QHash>
#include <QVBoxLayout>

namespace velmora::ui {
namespace {

QHash<QString, PageFactory>& factories() {
  static QHash<QString, PageFactory> map;
  return map;
}

}  // namespace

void register_page(const QString& key, PageFactory factory) { factories().insert(key, std::move(factory)); }

bool page_registered(const QString& key) { return factories().contains(key); }

Page* make_page(const QString& key, const QString& title, shell::AppContext* ctx, QWidget* parent) {
  // An empty factory, or one returning null, also leads to the fallback page, so callers never get
  // null.
  if (const auto it = factories().constFind(key); it != factories().cend() && *it) {
    if (Page* page = (*it)(ctx, parent)) return page;
  }
  auto* page = new Page(ctx, key, title, {}, parent);
  page->body()->addStretch(1);
  return page;
}

}  // namespace velmora::ui
