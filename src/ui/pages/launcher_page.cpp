/*
 * Shows a grid of app tiles under a welcome title, with a red block above them for lines passed to
 * show_differences. The page takes shared ownership of the application context and gives a copy to
 * each tile, which passes it on, together with the tile's top-level window, when its app is
 * opened. A tile whose spec carries an "unavailable" text shows that text and has its button
 * disabled. The registered factory builds the page only for a main window that holds the same
 * context.
 */
#include "ui/pages/launcher_page.h"

#include "shell/app_context.h"
#include "ui/kit/icons.h"
#include "ui/main_window.h"
#include "ui/page_registry.h"
#include "ui/screen.h"
#include "ui/theme.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::ui {

// The match is exact and case-sensitive, so "market" gets the generic icon.
kit::Icon tile_icon(const QString& name) {
  if (name == QLatin1String("SPEED_HIGH")) return kit::Icon::speed;
  if (name == QLatin1String("MARKET")) return kit::Icon::market;
  return kit::Icon::app;
}

AppTile::AppTile(home::AppSpec app, std::shared_ptr<shell::AppContext> ctx, QWidget* parent)
    : kit::Card(parent), app_(std::move(app)), ctx_(std::move(ctx)) {
  // _style() selects the tile by this same "tile_" + id name; change one and the rounded corners
  // are lost unless the other follows.
  setObjectName(QStringLiteral("tile_") + app_.id);
  setFixedSize(WIDTH, HEIGHT);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  band = new QWidget(this);
  band->setObjectName(QStringLiteral("tileBand"));
  // Makes a plain QWidget paint the background that its style sheet sets.
  band->setAttribute(Qt::WA_StyledBackground);
  band->setFixedHeight(74);
  auto* band_row = new QHBoxLayout(band);
  band_row->setContentsMargins(20, 0, 20, 0);
  band_row->setSpacing(12);
  icon = new QLabel(band);
  icon->setObjectName(QStringLiteral("tileIcon"));
  icon->setFixedSize(30, 30);
  icon->setPixmap(kit::icon_pixmap(tile_icon(app_.icon), 30, Qt::white));
  title = new QLabel(app_.title, band);
  title->setObjectName(QStringLiteral("tileTitle"));
  band_row->addWidget(icon);
  band_row->addWidget(title, 1);
  column->addWidget(band);

  auto* body = new QWidget(this);
  auto* body_col = new QVBoxLayout(body);
  body_col->setContentsMargins(20, 14, 20, 16);
  body_col->setSpacing(10);
  description = new QLabel(app_.description, body);
  description->setObjectName(QStringLiteral("tileDescription"));
  description->setWordWrap(true);
  body_col->addWidget(description);
  // The same text decides two things: whether a note exists and whether the button is enabled. For
  // an available app note stays null, which _style() has to allow for.
  if (!app_.unavailable.isEmpty()) {
    note = new QLabel(app_.unavailable, body);
    note->setObjectName(QStringLiteral("tileNote"));
    note->setWordWrap(true);
    body_col->addWidget(note);
  }
  body_col->addStretch(1);
  auto* bottom = new QHBoxLayout();
  bottom->addStretch(1);
  open_btn = new kit::PrimaryPushButton(QStringLiteral("Open"), body);
  open_btn->setObjectName(QStringLiteral("tileOpen"));
  open_btn->setFixedWidth(96);
  open_btn->setEnabled(app_.unavailable.isEmpty());
  connect(open_btn, &QPushButton::clicked, this, &AppTile::open);
  bottom->addWidget(open_btn);
  body_col->addLayout(bottom);
  column->addWidget(body, 1);
  _style();
}

// A spec without a launcher is ignored. window() is the top-level window around the tile, not the
// page.
void AppTile::open() {
  if (app_.open) app_.open(ctx_, window());
}

// An id without an entry in APP_GRADIENTS gets a band running from the accent colour to a fixed
// blue.
void AppTile::_style() {
  const auto it = theme::APP_GRADIENTS.constFind(app_.id);
  const theme::Stops stops = it != theme::APP_GRADIENTS.constEnd() ? *it : theme::Stops{theme::ACCENT, "#1d4ed8"};
  band->setStyleSheet(QStringLiteral("QWidget#tileBand { background: %1; border-top-left-radius: 14px;"
                                     " border-top-right-radius: 14px; }")
                          .arg(theme::gradient_css(stops.first, stops.second)));
  title->setStyleSheet(QStringLiteral("color: white; font-size: 20px; font-weight: 700; background: transparent;"));
  description->setStyleSheet(
      QStringLiteral("color: %1; font-size: 13px; background: transparent;").arg(theme::MUTED));
  if (note)
    note->setStyleSheet(
        QStringLiteral("color: %1; font-size: 13px; font-weight: 600; background: transparent;").arg(theme::AMBER));
  setStyleSheet(QStringLiteral("QFrame#tile_%1 { border-radius: 14px; }").arg(app_.id));
}

// The base class is initialised first and reads ctx.get(); the move into shared_ctx_ comes after
// it. Moving the pointer any earlier would hand Page a null context.
LauncherPage::LauncherPage(std::shared_ptr<shell::AppContext> ctx, QWidget* parent, const std::vector<home::AppSpec>& apps)
    : Page(ctx.get(), QStringLiteral("launcher"), QString(),
           QStringLiteral("Choose an app. Brokers connected on the Brokers page are shared by every app."), parent),
      shared_ctx_(std::move(ctx)) {
  QString who;
  if (shared_ctx_) {
    const auto user = shared_ctx_->login().user;
    // The email stands in when the user has no name.
    who = QString::fromStdString(user.name.empty() ? user.email : user.name);
  }
  title_label()->setText(QStringLiteral("Welcome, ") + who);
  differences = new QLabel(view());
  differences->setObjectName(QStringLiteral("homeDifferences"));
  differences->setWordWrap(true);
  // Plain text keeps any markup characters in the lines literal.
  differences->setTextFormat(Qt::PlainText);
  differences->hide();
  body()->addWidget(differences);
  auto* host = new QWidget(view());
  host->setObjectName(QStringLiteral("launcherTiles"));
  auto* grid = new QGridLayout(host);
  grid->setContentsMargins(0, 8, 0, 0);
  grid->setHorizontalSpacing(18);
  grid->setVerticalSpacing(18);
  int i = 0;
  for (const home::AppSpec& app : apps) {
    auto* t = new AppTile(app, shared_ctx_, host);
    // Two tiles to a row, filled left to right: i = 3 lands in row 1, column 1.
    grid->addWidget(t, i / 2, i % 2, Qt::AlignLeft | Qt::AlignTop);
    tiles.push_back(t);
    ++i;
  }
  // The empty third column takes the spare width, which keeps the two tile columns packed to the
  // left.
  grid->setColumnStretch(2, 1);
  body()->addWidget(host);
  body()->addStretch(1);
  _style();
}

// An empty list clears the old text as well as hiding the label, and differences_text is called
// only with at least one line.
void LauncherPage::show_differences(const QStringList& lines) {
  differences->setText(lines.isEmpty() ? QString() : differences_text(lines));
  differences->setVisible(!lines.isEmpty());
}

void LauncherPage::_style() {
  differences->setStyleSheet(
      QStringLiteral("color: %1; font-size: 13px; font-weight: 600; background: transparent;").arg(theme::RED));
}

// Returns the first tile with this id, or null when there is none.
AppTile* LauncherPage::tile(const QString& id) const {
  for (auto* t : tiles)
    if (t->app().id == id) return t;
  return nullptr;
}

void LauncherPage::register_page() {
  ui::register_page(QStringLiteral("launcher"), [](shell::AppContext* ctx, QWidget* parent) -> Page* {
    // The launchers key their windows by the sign-in's shared context, which the main window owns.
    auto* window = qobject_cast<MainWindow*>(parent);
    // The factory receives a raw pointer but the page needs shared ownership, so it takes the
    // window's shared pointer after checking that both refer to the same context. A parent that is
    // null or not a MainWindow yields no page.
    if (!window || window->ctx().get() != ctx) return nullptr;
    return new LauncherPage(window->ctx(), parent);
  });
}

}  // namespace velmora::ui
