/*
 * Exercises the application's palette switch, its link to the kit's own theme, and the helpers
 * that build colours, style sheets, pills and badges from the current colour names. A switch
 * rebinds the names first and then emits the bus's changed signal, whose handlers restyle widgets
 * from the new values. The palette belongs to the whole process and outlives a test, so tests that
 * depend on a mode apply it themselves, and several that go dark switch back to light at the end.
 */
#include "ui/theme.h"
#include "ui/kit/kit_theme.h"

#include <QFont>
#include <QFontDatabase>
#include <QLabel>
#include <QRawFont>
#include <QPushButton>
#include <QSignalSpy>
#include <QWidget>

#include <gtest/gtest.h>

namespace theme = velmora::ui::theme;
namespace kit = velmora::ui::kit;

namespace {

// A self-painting widget that counts its restyles.
class Styled : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  // Q_INVOKABLE puts the method into the meta-object, so it can be found by name through a plain
  // QWidget pointer. The background is read at call time, so seen_bg tells whether the names were
  // already rebound when the restyle ran.
  Q_INVOKABLE void _style() {
    ++styled;
    seen_bg = theme::BG;
  }
  int styled = 0;
  QString seen_bg;
};

}  // namespace

TEST(Theme, SwitchRebindsNamesAndRestylesEveryStyledDescendant) {
  QWidget root;
  auto* a = new Styled(&root);
  auto* inner = new QWidget(&root);
  auto* b = new Styled(inner);
  new QLabel(QStringLiteral("plain"), inner);  // no _style: skipped
  // The root is the context object, so the connection ends with it and a switch in a later test
  // does not reach a destroyed stack widget.
  QObject::connect(&theme::bus(), &theme::ThemeBus::changed, &root, [&] { theme::restyle_tree(&root); });

  QSignalSpy spy(&theme::bus(), &theme::ThemeBus::changed);
  theme::apply_theme(QStringLiteral("dark"));
  EXPECT_TRUE(theme::is_dark());
  EXPECT_EQ(theme::BG, "#0b1220");
  EXPECT_EQ(theme::ACCENT, "#22d3ee");
  // This widget sits below a plain QWidget that has no _style, so the walk has to pass through
  // unstyled levels to get here.
  EXPECT_EQ(b->seen_bg, "#0b1220");

  theme::apply_theme(QStringLiteral("light"));
  EXPECT_FALSE(theme::is_dark());
  EXPECT_EQ(theme::mode(), "light");
  EXPECT_EQ(theme::BG, "#dfe8f5");
  EXPECT_EQ(theme::TEXT, "#10203a");
  EXPECT_EQ(theme::AMBER, "#b45309");
  // Two switches, one restyle each: a widget visited twice per signal would show 4 here.
  EXPECT_EQ(a->styled, 2);
  EXPECT_EQ(b->styled, 2);
  EXPECT_EQ(b->seen_bg, "#dfe8f5");
  EXPECT_EQ(spy.count(), 2);
}

TEST(Theme, UnknownModeCountsAsAuto) {
  theme::apply_theme(QStringLiteral("sepia"));
  EXPECT_EQ(theme::mode(), "auto");
  EXPECT_EQ(kit::theme().mode(), kit::ThemeMode::follow_system);
  // Leaves a fixed palette behind instead of one that depends on the system, and shows that the
  // shell's mode resolves to light.
  theme::apply_theme(theme::SHELL_MODE);
  EXPECT_EQ(theme::mode(), "light");
}

TEST(Theme, NestedSwitchLeavesOuterFreezeUntilOuterEnds) {
  theme::apply_theme(QStringLiteral("light"));
  QWidget window;
  window.show();
  bool frozen_after_inner = false;
  bool inner_done = false;
  // The handler starts a second switch while the first is still emitting. That inner switch emits
  // changed again and re-enters this lambda, so the flag is set before it; otherwise the two would
  // recurse without end.
  auto c = QObject::connect(&theme::bus(), &theme::ThemeBus::changed, &window, [&] {
    if (inner_done) return;
    inner_done = true;
    EXPECT_FALSE(window.updatesEnabled());
    theme::apply_theme(QStringLiteral("dark"));
    // Read as soon as the inner switch returns, with the outer one still on the stack. Had the
    // inner switch thawed the window on its way out, this would be false.
    frozen_after_inner = !window.updatesEnabled();
  });
  theme::apply_theme(QStringLiteral("dark"));
  QObject::disconnect(c);
  EXPECT_TRUE(frozen_after_inner);
  EXPECT_TRUE(window.updatesEnabled());
  theme::apply_theme(QStringLiteral("light"));
}

TEST(Theme, ExternalKitChangeIsAdopted) {
  theme::apply_theme(QStringLiteral("light"));
  // The kit's accent is set once, from the first palette this process applied (light or dark,
  // depending on which test ran first), and stays through every later switch.
  const QColor accent = kit::theme().accent();
  EXPECT_TRUE(accent == QColor(theme::LIGHT.ACCENT) || accent == QColor(theme::DARK.ACCENT)) << accent.name().toStdString();
  QSignalSpy spy(&theme::bus(), &theme::ThemeBus::changed);
  // Goes round apply_theme altogether: the mode, the names and the bus signal must follow from the
  // kit's change alone. The count of 1 also shows that adopting it does not echo a second change.
  kit::theme().set_mode(kit::ThemeMode::dark);  // a window setting the kit's theme itself
  EXPECT_EQ(theme::mode(), "dark");
  EXPECT_EQ(theme::BG, theme::DARK.BG);
  EXPECT_EQ(spy.count(), 1);
  theme::apply_theme(QStringLiteral("light"));
  EXPECT_EQ(theme::BG, theme::LIGHT.BG);
  EXPECT_EQ(kit::theme().accent(), accent);
}

// Each key remembers its last price and colour. For "k", 100 has nothing to compare with and gives
// TEXT, 101 is a rise and gives GREEN, a repeated 101 keeps GREEN, and 99.5 gives RED. A missing
// price gives MUTED and forgets the key, so 120 counts as a first price again. Passing false does
// the same: after it 119 gives TEXT, not the RED of a fall.
TEST(Theme, TickColourFollowsTheLastMove) {
  theme::apply_theme(QStringLiteral("light"));
  theme::TickColour tc;
  EXPECT_EQ(tc.colour("k", 100.0), theme::TEXT);
  EXPECT_EQ(tc.colour("k", 101.0), theme::GREEN);
  EXPECT_EQ(tc.colour("k", 101.0), theme::GREEN);
  EXPECT_EQ(tc.colour("k", 99.5), theme::RED);
  EXPECT_EQ(tc.colour("other", 5.0), theme::TEXT);
  EXPECT_EQ(tc.colour("k", std::nullopt), theme::MUTED);
  EXPECT_EQ(tc.colour("k", 120.0), theme::TEXT);
  EXPECT_EQ(tc.colour("k", 121.0, false), theme::MUTED);
  EXPECT_EQ(tc.colour("k", 119.0), theme::TEXT);
}

TEST(Theme, InitialsGradientsAndColours) {
  // An inner capital or a blank starts a second word, so AliceBlue gives AB and "kotak neo" gives
  // KN. A single word such as Dhan gives its first two letters in capitals, and blank input gives
  // a question mark.
  const std::pair<const char*, const char*> cases[] = {
      {"AliceBlue", "AB"}, {"Dhan", "DH"}, {"NSE", "NS"}, {"", "?"}, {"  ", "?"}, {"kotak neo", "KN"}, {"x", "X"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(theme::initials(QString::fromUtf8(in)), out) << in;

  EXPECT_EQ(theme::broker_gradient("Nobody"), theme::NEUTRAL_GRADIENT);
  EXPECT_EQ(theme::broker_gradient("Dhan").second, "#2563eb");
  EXPECT_EQ(theme::broker_colour("Zerodha"), "#0f766e");
  // Hex pairs are read as 0d = 13, 94 = 148 and 88 = 136; the rgba form below loses its alpha.
  EXPECT_EQ(theme::rgb("#0d9488"), (std::array<int, 3>{13, 148, 136}));
  EXPECT_EQ(theme::rgb("rgba(99, 102, 241, 0.8)"), (std::array<int, 3>{99, 102, 241}));
  EXPECT_EQ(theme::gradient_css("#111111", "#222222"),
            "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #111111, stop:1 #222222)");
}

TEST(Theme, PillAndBadge) {
  theme::apply_theme(QStringLiteral("light"));
  theme::Pill pill;
  EXPECT_TRUE(pill.isHidden());
  pill.set(QStringLiteral("Connected"));
  EXPECT_FALSE(pill.isHidden());
  EXPECT_EQ(pill.colour(), theme::MUTED);
  // With no colour passed, the tint is the light palette's MUTED as red, green and blue with an
  // alpha of 0.14.
  EXPECT_TRUE(pill.styleSheet().contains("rgba(78, 96, 132, 0.14)")) << pill.styleSheet().toStdString();
  // Empty text hides the pill even though a colour comes with it.
  pill.set(QString(), theme::GREEN);
  EXPECT_TRUE(pill.isHidden());

  theme::Badge badge(QStringLiteral("AB"), theme::broker_gradient("AliceBlue"), 40);
  EXPECT_EQ(badge.size(), QSize(40, 40));
  EXPECT_EQ(badge.radius(), 13);
  EXPECT_TRUE(badge.styleSheet().contains("#2563eb"));
}

TEST(Theme, PaintLabelsKeepsOwnColoursAndRepaintsItsOwn) {
  theme::apply_theme(QStringLiteral("light"));
  QWidget root;
  auto* plain = new QLabel(&root);
  auto* pnl = new QLabel(&root);
  pnl->setStyleSheet(QStringLiteral("color: #15803d;"));
  // The return value counts the labels painted: the one without a sheet is taken, the one that
  // carries its own colour is left.
  EXPECT_EQ(theme::paint_labels(&root), 1);
  EXPECT_TRUE(plain->styleSheet().contains(theme::TEXT));
  EXPECT_EQ(pnl->styleSheet(), "color: #15803d;");
  theme::apply_theme(QStringLiteral("dark"));
  // By now the plain label has a sheet too, written by the first call. It must be recognised as
  // such and repainted, or the label would keep the light text colour on a dark background.
  EXPECT_EQ(theme::paint_labels(&root), 1);
  EXPECT_TRUE(plain->styleSheet().contains(theme::DARK.TEXT));
  theme::apply_theme(QStringLiteral("light"));
}

TEST(Theme, PaintActionsSkipsMissingButtons) {
  QWidget root;
  auto* buy = new QPushButton(&root);
  buy->setObjectName("buy_btn");
  auto* sell = new QPushButton(&root);
  sell->setObjectName("sell_btn");
  // Three names are asked for and two exist, so 2 comes back and the missing one is passed over
  // without an error.
  EXPECT_EQ(theme::paint_actions(&root, {{"buy_btn", "buy"}, {"missing", "act"}, {"sell_btn", "sell"}}), 2);
  EXPECT_TRUE(buy->styleSheet().contains(theme::under_white(theme::BUY)));
  EXPECT_TRUE(buy->styleSheet().contains(theme::under_white(theme::BUY_HOVER)));
  EXPECT_TRUE(sell->styleSheet().contains("rgba(217, 119, 6, 0.3)"));
  EXPECT_TRUE(theme::action_sheet("act").contains(theme::EXIT_FILL));
}

TEST(Theme, SheetsReadTheCurrentNames) {
  theme::apply_theme(QStringLiteral("dark"));
  // A sheet is a string built from the names as they stand at the call, so it has to be asked for
  // again after a switch. An object name narrows the selector to #orders; without one it is
  // QWidget.
  const QString dark_panel = theme::panel_sheet(QStringLiteral("orders"));
  EXPECT_TRUE(dark_panel.startsWith("#orders { background: #0b1220;"));
  theme::apply_theme(QStringLiteral("light"));
  EXPECT_TRUE(theme::panel_sheet().startsWith("QWidget { background: #dfe8f5;"));
  EXPECT_TRUE(theme::scrollbars().contains("#b6c7e0"));
  EXPECT_TRUE(theme::picker_sheet().contains("#ffffff"));
}

// The diary's alert marks (a siren, a warning sign) need a colour emoji font, or every alert line
// starts with a missing-glyph box.
TEST(Theme, AlertMarksHaveAFont) {
  // The siren lies beyond 16 bits, so the marks are held as char32_t and passed on as uint; a
  // single QChar could not hold it.
  for (char32_t mark : {U'\U0001F6A8', U'\u26A0'}) {
    bool found = false;
    for (const QString& family : QFontDatabase::families()) {
      if (QRawFont::fromFont(QFont(family)).supportsCharacter(static_cast<uint>(mark))) {
        found = true;
        break;
      }
    }
    EXPECT_TRUE(found) << "no installed font draws U+" << std::hex << static_cast<unsigned>(mark);
  }
}

#include "theme_test.moc"
