/*
 * Holds the current colours as global strings and rebinds them together when the theme changes. A
 * switch, through apply_theme or from the kit itself, ends in refresh, which picks a palette by
 * the kit's resolved darkness, binds the names and then emits the bus signal. The sheet builders
 * copy the colours into text, so a sheet has to be built again after a switch. Contrast helpers
 * adjust hues to the grounds bound at the time of the call. ShellPalette swaps the same globals
 * for a scope and emits nothing, so all of this belongs on the GUI thread.
 */
#include "ui/theme.h"

#include "ui/kit/kit_theme.h"

#include <QApplication>
#include <QColor>
#include <QMetaMethod>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora::ui::theme {

// The values are positional and follow the field order of Palette; a new field must go at the same
// place in both palettes and in bind and ShellPalette.
const Palette DARK{"#0b1220", "#111a2e", "#16213a", "#1e2a44", "#1b2540", "#16213a",
                   "#e5edf7", "#8b9bb4", "#22d3ee", "#22c55e", "#f43f5e", "#f59e0b"};
const Palette LIGHT{"#dfe8f5", "#f7fafd", "#eaf1fa", "#b6c7e0", "#ffffff", "#ffffff",
                    "#10203a", "#4e6084", "#1565a8", "#15803d", "#be123c", "#b45309"};

// Must stay below DARK: globals in one source file are initialised from top to bottom, and these
// copy from it.
QString BG = DARK.BG, SURFACE = DARK.SURFACE, SURFACE_2 = DARK.SURFACE_2, BORDER = DARK.BORDER, INPUT = DARK.INPUT,
        TITLEBAR = DARK.TITLEBAR, TEXT = DARK.TEXT, MUTED = DARK.MUTED, ACCENT = DARK.ACCENT, GREEN = DARK.GREEN,
        RED = DARK.RED, AMBER = DARK.AMBER;

const QHash<QString, Stops> APP_GRADIENTS{
    {"pintrel", {"#f97316", "#ef4444"}},
    {"wendrel", {"#8b5cf6", "#06b6d4"}},
};

// Keys are matched exactly, case included; broker_gradient gives a name not listed here the
// neutral pair.
const QHash<QString, Stops> BROKER_GRADIENTS{
    {"AliceBlue", {"#2563eb", "#06b6d4"}}, {"AngelOne", {"#f97316", "#e11d48"}}, {"Dhan", {"#7c3aed", "#2563eb"}},
    {"Upstox", {"#6d28d9", "#a78bfa"}},    {"Kotak", {"#b91c1c", "#f87171"}},    {"Groww", {"#047857", "#34d399"}},
    {"Firstock", {"#c2410c", "#fb923c"}},  {"Zerodha", {"#0f766e", "#14b8a6"}},  {"Finvasia", {"#db2777", "#f472b6"}},
};

namespace {

struct State {
  // The mode asked for, which may be "auto"; whether that means dark right now is the kit's
  // answer, in is_dark().
  QString mode = QStringLiteral("auto");
  bool subscribed = false;
  // Counts apply_theme calls in progress, so that nested switches keep kit notifications ignored
  // until the outermost one ends.
  int own_switch_depth = 0;
  // The kit's accent is set by the first refresh only; later switches leave it alone.
  bool accent_set = false;
};

State& state() {
  static State s;
  return s;
}

// Pairs of a followed variable and its original hue. Being a local static, the list exists as soon
// as it is first used, even from another file's static initialiser.
std::vector<std::pair<QString*, QString>>& hues() {
  static std::vector<std::pair<QString*, QString>> all;
  return all;
}

void bind(const Palette& p) {
  BG = p.BG;
  SURFACE = p.SURFACE;
  SURFACE_2 = p.SURFACE_2;
  BORDER = p.BORDER;
  INPUT = p.INPUT;
  TITLEBAR = p.TITLEBAR;
  TEXT = p.TEXT;
  MUTED = p.MUTED;
  ACCENT = p.ACCENT;
  GREEN = p.GREEN;
  RED = p.RED;
  AMBER = p.AMBER;
  // Comes after the names above, because readable() measures against the BG, SURFACE and SURFACE_2
  // just bound.
  for (auto& [name, base] : hues()) *name = readable(base);
}

void refresh() {
  const Palette& p = kit::theme().is_dark() ? DARK : LIGHT;
  bind(p);
  if (!state().accent_set) {
    state().accent_set = true;
    kit::theme().set_accent(QColor(p.ACCENT));
  }
  // Sent last, so listeners that restyle themselves read the new colours.
  Q_EMIT bus().changed();
}

void on_kit_changed() {
  State& s = state();
  // apply_theme refreshes by itself after set_mode; reacting here as well would restyle everything
  // twice.
  if (s.own_switch_depth > 0) return;
  // An explicit mode follows a kit that was switched elsewhere: with "light" set and the kit now
  // dark, mode() becomes "dark". "auto" stays "auto".
  if (s.mode != QLatin1String("auto"))
    s.mode = kit::theme().is_dark() ? QStringLiteral("dark") : QStringLiteral("light");
  refresh();
}

constexpr double READABLE = 4.5;
constexpr double PILL_TINT = 0.14;

// Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted. Black
// gives 0 and white gives 1.
double luminance(const QColor& c) {
  const auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

// Drops any alpha, since contrast is only defined here for opaque colours.
QColor solid(const QString& colour) {
  const auto c = rgb(colour);
  return QColor(c[0], c[1], c[2]);
}

QString with_alpha(const QString& colour, double alpha) {
  const auto c = rgb(colour);
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c[0]).arg(c[1]).arg(c[2]).arg(alpha);
}

}  // namespace

// Allocated once and never deleted, so the reference stays valid while static objects are
// destroyed at exit.
ThemeBus& bus() {
  static ThemeBus* b = new ThemeBus();
  return *b;
}

// Freezes painting of the visible windows, switches the kit, rebinds the names and thaws, so the
// user does not see a half-restyled window. It may be called again from a listener of the change.
void apply_theme(const QString& requested) {
  State& s = state();
  s.mode = MODES.contains(requested) ? requested : QStringLiteral("auto");
  if (!s.subscribed) {
    s.subscribed = true;
    QObject::connect(&kit::theme(), &kit::Theme::changed, &bus(), &on_kit_changed);
  }
  ++s.own_switch_depth;
  // Windows frozen by an outer switch are already disabled and stay out of this list, so only the
  // outermost switch thaws them.
  QList<QPointer<QWidget>> frozen;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->updatesEnabled()) {
      w->setUpdatesEnabled(false);
      frozen.append(w);
    }
  }
  // The thaw sits in a destructor so that it also runs when a listener throws. It is declared
  // after the list it refers to and is therefore destroyed before it. The QPointers cover windows
  // that are destroyed during the restyle.
  struct Thaw {
    QList<QPointer<QWidget>>& windows;
    ~Thaw() {
      --state().own_switch_depth;
      for (const auto& w : windows) {
        if (!w) continue;
        w->setUpdatesEnabled(true);
        w->update();
      }
    }
  } thaw{frozen};
  const kit::ThemeMode kit_mode = s.mode == QLatin1String("light")  ? kit::ThemeMode::light
                                  : s.mode == QLatin1String("dark") ? kit::ThemeMode::dark
                                                                    : kit::ThemeMode::follow_system;
  // Must precede refresh(), which asks the kit whether the resulting theme is dark.
  kit::theme().set_mode(kit_mode);
  refresh();
}

void pin_shell_theme(QWidget* window) {
  if (window) window->setProperty(kit::PINNED_THEME, SHELL_MODE);
}

// saved_ copies the current names in the initialiser list, before the body rebinds them. Scopes
// must end in reverse order of their creation, or the wrong palette is put back.
ShellPalette::ShellPalette()
    : saved_{BG, SURFACE, SURFACE_2, BORDER, INPUT, TITLEBAR, TEXT, MUTED, ACCENT, GREEN, RED, AMBER},
      kit_(SHELL_MODE == QLatin1String("dark")) {
  bind(SHELL_MODE == QLatin1String("dark") ? DARK : LIGHT);
}

ShellPalette::~ShellPalette() { bind(saved_); }

// The pin is looked up on the widget's top-level window. The palette is built in place because it
// can be neither copied nor moved. Keep the result in a local variable: once it is destroyed, the
// previous colours are back.
std::optional<ShellPalette> shell_palette_for(const QWidget* widget) {
  const QWidget* window = widget ? widget->window() : nullptr;
  if (window && window->property(kit::PINNED_THEME).toString() == SHELL_MODE)
    return std::optional<ShellPalette>(std::in_place);
  return std::nullopt;
}

QString mode() { return state().mode; }
bool is_dark() { return kit::theme().is_dark(); }

// Works on a snapshot of the descendants: root itself is not restyled, nor are widgets that a
// _style call creates on the way.
int restyle_tree(QWidget* root) {
  if (!root) return 0;
  QList<QPointer<QWidget>> all;
  for (QWidget* w : root->findChildren<QWidget*>()) all.append(w);
  int count = 0;
  for (const auto& w : all) {
    if (!w) continue;  // destroyed by an earlier restyle
    const QMetaObject* mo = w->metaObject();
    // Asking the meta-object first skips plain widgets without the warning Qt prints when an
    // invoked method does not exist.
    if (mo->indexOfMethod("_style()") < 0) continue;
    if (QMetaObject::invokeMethod(w.data(), "_style", Qt::DirectConnection)) ++count;
  }
  return count;
}

// Colours a price by its last change. For one key, 100 gives TEXT, 101 GREEN, another 101 still
// GREEN, and 100.5 RED. A missing price or an unhealthy feed gives MUTED and forgets the key, so
// the next price starts at TEXT and is not compared with one from before the gap.
QString TickColour::colour(const QString& key, std::optional<double> last_price, bool healthy) {
  if (!last_price || !healthy) {
    last_.remove(key);
    held_.remove(key);
    return MUTED;
  }
  const auto prev = last_.constFind(key);
  // An equal price leaves the held colour untouched; the comparison has to happen before last_ is
  // overwritten below.
  if (prev != last_.cend() && *prev != *last_price) held_.insert(key, *last_price > *prev ? GREEN : RED);
  last_.insert(key, *last_price);
  return held_.value(key, TEXT);
}

Pill::Pill(const QString& text, const QString& colour, QWidget* parent) : QLabel(parent) { set(text, colour); }

void Pill::set(const QString& text, const QString& colour) {
  colour_ = colour.isEmpty() ? MUTED : colour;
  setText(text);
  // The text is the pill's colour made readable on its own tint, over whichever ground holds it.
  const QColor hue = solid(colour_);
  // The background is translucent, so the opaque colour it produces is worked out for each ground.
  // For #15803d on #f7fafd, red is 21 * 0.14 + 247 * 0.86 = 215, and the whole tint is #d7e9e2.
  QStringList tints;
  for (const QString& ground : {BG, SURFACE, SURFACE_2}) {
    const QColor g = solid(ground);
    const auto mix = [&](int a, int b) { return qRound(a * PILL_TINT + b * (1 - PILL_TINT)); };
    tints << QColor(mix(hue.red(), g.red()), mix(hue.green(), g.green()), mix(hue.blue(), g.blue())).name();
  }
  setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %3; border-radius: 10px;"
                               " padding: 2px 10px; font-size: 12px; font-weight: 600; }")
                    .arg(readable(colour_, tints), with_alpha(colour_, PILL_TINT), with_alpha(colour_, 0.35)));
  // An empty text hides the pill, so no bare coloured capsule remains.
  setVisible(!text.isEmpty());
}

// The radius is a third of the size in whole pixels: the default 34 gives 11.
Badge::Badge(const QString& text, const Stops& colours, int size, QWidget* parent)
    : QLabel(text, parent), colours_(colours), radius_(size / 3) {
  setFixedSize(size, size);
  setAlignment(Qt::AlignCenter);
  _style();
}

// Invokable so that restyle_tree finds it. Both ends of the gradient are darkened where needed,
// because the white letters lie across them.
void Badge::_style() {
  setStyleSheet(QStringLiteral("QLabel { color: #ffffff; font-size: 13px; font-weight: 700; border-radius: %1px;"
                               " background: %2; }")
                    .arg(radius_)
                    .arg(gradient_css(under_white(colours_.first), under_white(colours_.second), {0, 0, 1, 1})));
}

Stops broker_gradient(const QString& broker) { return BROKER_GRADIENTS.value(broker, NEUTRAL_GRADIENT); }

QString broker_colour(const QString& broker) { return broker_gradient(broker).first; }

// Splits at capitals, digits and separators: "OptionChain" gives "OC", "level2" gives "L2", and
// "NSE" gives "NS" because each capital starts a word. A single word gives its first two letters,
// and text without ASCII letters or digits gives "?".
QString initials(const QString& text) {
  static const QRegularExpression word(QStringLiteral("[A-Z][a-z]*|[a-z]+|[0-9]+"));
  QStringList words;
  for (auto it = word.globalMatch(text); it.hasNext();) words.append(it.next().captured());
  if (words.size() >= 2) return (words[0].left(1) + words[1].left(1)).toUpper();
  if (words.size() == 1) return words[0].left(2).toUpper();
  return QStringLiteral("?");
}

QString gradient_css(const QString& from, const QString& to, std::array<double, 4> d) {
  return QStringLiteral("qlineargradient(x1:%1, y1:%2, x2:%3, y2:%4, stop:0 %5, stop:1 %6)")
      .arg(d[0])
      .arg(d[1])
      .arg(d[2])
      .arg(d[3])
      .arg(from, to);
}

// For "rgb(...)" and "rgba(...)" the first three numbers are taken and alpha is ignored:
// "rgba(129, 140, 248, 0.9)" gives 129, 140, 248. Missing numbers stay 0. Other text goes through
// QColor, where an unknown colour comes out as black.
std::array<int, 3> rgb(const QString& colour) {
  const QString t = colour.trimmed();
  if (t.startsWith(QLatin1String("rgb"), Qt::CaseInsensitive)) {
    static const QRegularExpression num(QStringLiteral("[0-9.]+"));
    std::array<int, 3> out{0, 0, 0};
    int i = 0;
    for (auto it = num.globalMatch(t); it.hasNext() && i < 3; ++i) out[i] = qRound(it.next().captured().toDouble());
    return out;
  }
  const QColor c = QColor::fromString(t);
  return {c.red(), c.green(), c.blue()};
}

// The pointer is kept for the rest of the process, so name must be a variable that lives that
// long. The base is stored separately, so each rebinding starts from the original hue and not from
// an already adjusted one.
void follow_theme(QString* name, const QString& base) {
  *name = base;
  hues().emplace_back(name, base);
}

// The argument order does not matter. Black on white gives 1.05 / 0.05 = 21, and equal colours
// give 1.
double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString readable(const QString& colour, const QStringList& grounds) {
  const QStringList on = grounds.isEmpty() ? QStringList{BG, SURFACE, SURFACE_2} : grounds;
  QList<QColor> under;
  double light = 0;
  for (const QString& g : on) {
    under.append(solid(g));
    light += luminance(under.back());
  }
  // The average luminance of the grounds decides the direction for the whole search: lighter below
  // 0.25, otherwise darker.
  const bool dark_grounds = light / static_cast<double>(under.size()) < 0.25;
  QColor c = solid(colour);
  const auto reads = [&](const QColor& x) {
    return std::all_of(under.begin(), under.end(), [&](const QColor& g) { return contrast(x, g) >= READABLE; });
  };
  if (reads(c)) return colour;
  float h = 0, s = 0, l = 0, a = 1;
  c.getHslF(&h, &s, &l, &a);
  // Lightness moves by 0.01 from the original value, so 100 steps cover the whole range and the
  // loop ends even if no lightness reads on every ground; the last colour tried is then returned.
  for (int step = 0; step < 100 && !reads(c); ++step) {
    l = std::clamp(l + (dark_grounds ? 0.01F : -0.01F), 0.0F, 1.0F);
    c = QColor::fromHslF(h, s, l);
  }
  return c.name();
}

// Reaching 4.5 against white means a luminance of at most about 0.183. BUY, #0d9488, has a
// contrast of about 3.7 and is darkened; a fill that already passes is returned with its text
// unchanged.
QString under_white(const QString& fill) {
  QColor c = solid(fill);
  float h = 0, s = 0, l = 0, a = 1;
  c.getHslF(&h, &s, &l, &a);
  for (int step = 0; step < 100 && contrast(c, Qt::white) < READABLE; ++step) {
    l = std::max(0.0F, l - 0.01F);
    c = QColor::fromHslF(h, s, l);
  }
  return contrast(solid(fill), Qt::white) >= READABLE ? fill : c.name();
}

int paint_labels(QWidget* root, const QString& colour) {
  if (!root) return 0;
  const QString c = colour.isEmpty() ? TEXT : colour;
  int count = 0;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    // The mark tells labels painted here from labels with a colour of their own. Without it, a
    // second call after a theme switch would skip them, as their sheet now contains "color" too.
    const bool ours = label->property("vl_painted").toBool();
    if (!ours && label->styleSheet().contains(QLatin1String("color"), Qt::CaseInsensitive)) continue;
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(c));
    label->setProperty("vl_painted", true);
    ++count;
  }
  return count;
}

// Any kind other than "buy" or "sell" gets the exit look. Only the disabled text, MUTED, follows
// the theme.
QString action_sheet(const QString& kind, int radius) {
  struct Look {
    QString fill, hover, text, border, disabled;
  };
  Look look;
  if (kind == QLatin1String("buy")) {
    look = {under_white(BUY), under_white(BUY_HOVER), "#ffffff", "rgba(20, 184, 166, 0.4)", "rgba(13, 148, 136, 0.3)"};
  } else if (kind == QLatin1String("sell")) {
    look = {under_white(SELL), under_white(SELL_HOVER), "#ffffff", "rgba(245, 158, 11, 0.5)", "rgba(217, 119, 6, 0.3)"};
  } else {
    look = {EXIT_FILL, EXIT_HOVER, EXIT_TEXT, EXIT_BORDER, "rgba(99, 102, 241, 0.3)"};
  }
  // Each arg call fills the lowest placeholders still open, so the order matters: fill, text and
  // border take %1 to %3, the radius %4, and the last call %5 to %7.
  return QStringLiteral(
             "QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: %4px; font-weight: 700;"
             " padding: 0 2px; }"
             "QPushButton:hover, QPushButton:pressed { background: %5; border: 1px solid %2; }"
             "QPushButton:disabled { background: %6; color: %7; border: 1px solid transparent; }")
      .arg(look.fill, look.text, look.border)
      .arg(radius)
      .arg(look.hover, look.disabled, MUTED);
}

// Names without a matching button are skipped, so a result smaller than the mapping shows that
// some were not found.
int paint_actions(QWidget* root, const QList<std::pair<QString, QString>>& mapping) {
  if (!root) return 0;
  int count = 0;
  for (const auto& [name, kind] : mapping) {
    auto* button = root->findChild<QPushButton*>(name);
    if (!button) continue;
    button->setStyleSheet(action_sheet(kind));
    ++count;
  }
  return count;
}

// scope is an object name and narrows only the first rule, the ground; the other rules reach every
// matching widget below the one that gets the sheet.
QString panel_sheet(const QString& scope) {
  const QString input = INPUT.isEmpty() ? SURFACE_2 : INPUT;
  const QString ground = scope.isEmpty() ? QStringLiteral("QWidget") : QStringLiteral("#") + scope;
  return QStringLiteral(
             "%1 { background: %2; color: %3; }"
             "QFrame#vl_card { background: %4; border: 1px solid %5; border-radius: 6px; }"
             "QLineEdit { background: %6; color: %3; border: 1px solid %5; border-radius: 4px; padding: 1px 4px;"
             " selection-background-color: %7; }"
             "QComboBox { background: %6; color: %3; border: 1px solid %5; border-radius: 4px; padding: 1px 4px; }"
             "QComboBox QAbstractItemView { background: %4; color: %3; selection-background-color: %7;"
             " selection-color: #ffffff; }"
             "QHeaderView::section { background: transparent; color: %8; border: none; }"
             "QScrollArea { background: transparent; border: none; }"
             "QLabel { background: transparent; color: %3; }")
      .arg(ground, BG, TEXT, SURFACE, BORDER, input, ACCENT, MUTED);
}

// The zero-sized line parts remove the arrow buttons, and the 28px minimum keeps the handle large
// enough to grab in long lists.
QString scrollbars() {
  return QStringLiteral(
             "QScrollBar:vertical { width: 10px; background: transparent; margin: 0; }"
             "QScrollBar:horizontal { height: 10px; background: transparent; margin: 0; }"
             "QScrollBar::handle:vertical { background: %1; min-height: 28px; border-radius: 5px;"
             " border: 2px solid transparent; }"
             "QScrollBar::handle:horizontal { background: %1; min-width: 28px; border-radius: 5px;"
             " border: 2px solid transparent; }"
             "QScrollBar::handle:hover { background: %2; }"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
             "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
      .arg(BORDER, MUTED);
}

// The last rule is for the calendar that a date field pops up, whose inner widgets the field's own
// rule does not match.
QString picker_sheet() {
  return QStringLiteral(
             "QComboBox, QDateEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 4px;"
             " padding: 2px 6px; font-size: 11px; }"
             "QComboBox:hover { border: 1px solid %4; }"
             "QComboBox QAbstractItemView { background: %5; color: %2; selection-background-color: %6;"
             " border: 1px solid %3; }"
             "QCalendarWidget QWidget, QDateEdit QAbstractItemView { background: %5; color: %2; }")
      .arg(INPUT, TEXT, BORDER, ACCENT, SURFACE, SURFACE_2);
}

}  // namespace velmora::ui::theme
