/*
 * Checks the helpers that word times, fit windows to the screen and turn a leg's contract fields
 * into a readable symbol. The size arithmetic is tested first on plain rectangles. The same rules
 * are then applied to real widgets, whose expected sizes are computed from the screen the test
 * runs on. The symbol tests compare legs that can be described in full with legs that fall back to
 * the broker's own symbol.
 */
#include "ui/screen.h"

#include "engine/model.h"

#include <QCoreApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

using velmora::ui::SymbolFields;

// Midnight and noon are decided on hour and minute, so 12:00:45 is still noon while 12:01 gets
// figures. The hour after midnight reads as 12: 0:30 becomes 12:30 am. A missing time gives empty
// text.
TEST(Screen, ClockWordsTheTimeOfDay) {
  const std::pair<QTime, const char*> cases[] = {
      {QTime(0, 0), "midnight"},  {QTime(12, 0, 45), "noon"}, {QTime(9, 15), "9:15 am"},  {QTime(15, 30), "3:30 pm"},
      {QTime(0, 30), "12:30 am"}, {QTime(10, 5), "10:05 am"}, {QTime(12, 1), "12:01 pm"}, {QTime(23, 59), "11:59 pm"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(velmora::ui::clock(t), text) << text;
  EXPECT_EQ(velmora::ui::clock(std::optional<QDateTime>{}), "");
  EXPECT_EQ(velmora::ui::clock(QDateTime(QDate(2026, 10, 5), QTime(0, 0))), "midnight");
}

TEST(Screen, FitKeepsTheWindowInsideTheScreen) {
  // 1366 x 768 with a 40 px task bar.
  const auto avail = velmora::ui::usable_size(QRect(0, 0, 1366, 728));
  // The width is kept and 48 px come off the height: 728 - 48 = 680.
  ASSERT_TRUE(avail);
  EXPECT_EQ(*avail, QSize(1366, 680));
  // The floor is cut to the screen first, 720 to 680, and the wanted size is then cut the same
  // way.
  auto fit = velmora::ui::fit_sizes(avail, QSize(1500, 900), QSize(1180, 720));
  EXPECT_EQ(fit.floor, QSize(1180, 680));
  EXPECT_EQ(fit.size, QSize(1366, 680));

  // A floor wider than the screen shrinks to 1366 and then lifts the wanted width from 1000 to
  // 1366. The height of 600 already lies between 500 and 680 and stays.
  fit = velmora::ui::fit_sizes(avail, QSize(1000, 600), QSize(1600, 500));
  EXPECT_EQ(fit.floor, QSize(1366, 500));
  EXPECT_EQ(fit.size, QSize(1366, 600));

  // With no screen size known both values pass through unchanged, even though the wanted width is
  // below the floor.
  fit = velmora::ui::fit_sizes(std::nullopt, QSize(1000, 600), QSize(1600, 500));
  EXPECT_EQ(fit.floor, QSize(1600, 500));
  EXPECT_EQ(fit.size, QSize(1000, 600));

  // An area without width gives no size at all, while a tiny but real one is raised to 320 x 240.
  EXPECT_FALSE(velmora::ui::usable_size(QRect(0, 0, 0, 700)));
  EXPECT_EQ(*velmora::ui::usable_size(QRect(0, 0, 200, 100)), QSize(320, 240));
}

TEST(Screen, FitToScreenSetsMinimumAndSize) {
  QWidget w;
  const auto avail = velmora::ui::available_size(&w);
  ASSERT_TRUE(avail);
  // The return value is the size really applied, not the one asked for. The minimum fits the
  // screen and is set unchanged.
  const QSize used = velmora::ui::fit_to_screen(&w, QSize(100000, 100000), QSize(300, 200));
  EXPECT_EQ(used, *avail);
  EXPECT_EQ(w.size(), *avail);
  EXPECT_EQ(w.minimumSize(), QSize(300, 200));
}

// A held window whose contents asked for more than the screen while it was hidden (or that was put
// past its edge) opens at the screen's usable size less its frame, the frame inside the available
// area, never below its floor.
TEST(Screen, AHeldWindowOpensInsideTheScreen) {
  QWidget w;
  w.setMinimumSize(300, 200);
  // The hold is placed before the window is made too large and shown, so the correction has to
  // happen on opening.
  velmora::ui::hold_minimum_size(&w);
  w.resize(100000, 100000);
  w.move(5000, 5000);
  w.show();
  QCoreApplication::processEvents();
  const QSize room = *velmora::ui::available_size(&w);
  const QRect area = w.screen()->availableGeometry();
  // The frame's share is the outer size less the inner one. The window gets the smaller of the
  // usable size and the area less that share.
  const QSize framing = w.frameGeometry().size() - w.size();
  EXPECT_EQ(w.size(), room.boundedTo(area.size() - framing));
  EXPECT_TRUE(area.contains(w.frameGeometry())) << w.frameGeometry().x() << "," << w.frameGeometry().y();
  EXPECT_EQ(w.minimumSize(), QSize(300, 200));
}

// Maximised where no window manager maximises it, a window larger than the screen is cut to the
// screen's available area.
TEST(Screen, AMaximisedWindowLargerThanTheScreenIsCutToIt) {
  QWidget w;
  w.resize(100000, 100000);
  w.setWindowState(Qt::WindowMaximized);
  velmora::ui::keep_inside_screen(&w);
  // The whole available area is used here, without the height that usable_size takes off.
  EXPECT_EQ(w.size(), w.screen()->availableGeometry().size());
}

// The result tells whether there was anything to undo: false for a window that is merely
// maximised, true once the minimised flag has been removed. The maximised flag has to survive both
// calls.
TEST(Screen, UnminimiseKeepsMaximised) {
  QWidget w;
  w.setWindowState(Qt::WindowMaximized);
  EXPECT_FALSE(velmora::ui::unminimise(&w));
  EXPECT_EQ(w.windowState(), Qt::WindowMaximized);
  w.setWindowState(Qt::WindowMaximized | Qt::WindowMinimized);
  EXPECT_TRUE(velmora::ui::unminimise(&w));
  EXPECT_TRUE(w.windowState() & Qt::WindowMaximized);
  EXPECT_FALSE(w.windowState() & Qt::WindowMinimized);

  w.setWindowState(Qt::WindowMaximized | Qt::WindowMinimized);
  // The widget has never been shown, so raising it must also make it visible.
  velmora::ui::raise_window(&w);
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.windowState() & Qt::WindowMaximized);
  EXPECT_FALSE(w.windowState() & Qt::WindowMinimized);
}

TEST(Screen, DisplaySymbolReadsTheContractNotTheBrokerSpelling) {
  struct Case {
    SymbolFields leg;
    const char* shown;
  };
  // The underlying is trimmed and put in capitals, a time after the expiry date is ignored, and
  // 8800.0 prints as 8800 while 22500.5 keeps its fraction. The day comes from the expiry, so
  // NIFTY26SEP becomes 29 Sep. A future needs no strike, but an option does. If the underlying, a
  // valid date or a non-zero strike is missing, the symbol is returned as it came.
  const Case cases[] = {
      {{"CRUDEOIL-15Oct2026-8800-PE", "crudeoil ", "PE", "", "2026-10-15", "8800.0"}, "CRUDEOIL 15 Oct 8800 PE"},
      {{"CRUDEOIL15OCT268800PE", "CRUDEOIL", "pe", "", "2026-10-15T00:00:00", "8800"}, "CRUDEOIL 15 Oct 8800 PE"},
      {{"CRUDEOIL15OCT26P8800", "CRUDEOIL", "PE", "", "2026-10-15", "8800"}, "CRUDEOIL 15 Oct 8800 PE"},
      {{"NIFTY26SEP22500.5CE", "NIFTY", "CE", "", "2026-09-29", "22500.5"}, "NIFTY 29 Sep 22500.5 CE"},
      {{"NIFTY26SEPFUT", "NIFTY", "FUT", "", "2026-09-29", ""}, "NIFTY 29 Sep FUT"},
      {{"NIFTY26SEPFUT", "NIFTY", "FUT", "", "", ""}, "NIFTY26SEPFUT"},
      {{"RELIANCE-EQ", "reliance", "EQ", "", "", ""}, "RELIANCE"},
      {{"RELIANCE-EQ", "RELIANCE", "", "equity", "", ""}, "RELIANCE"},
      {{"XYZ", "", "CE", "", "2026-10-15", "100"}, "XYZ"},
      {{"OPT0", "NIFTY", "CE", "", "2026-10-15", "0"}, "OPT0"},
      {{"OPTX", "NIFTY", "CE", "", "2026-10-15", "abc"}, "OPTX"},
      {{"OPTNOEXP", "NIFTY", "PE", "", "", "22000"}, "OPTNOEXP"},
      {{"BADEXP", "NIFTY", "PE", "", "2026-13-40", "22000"}, "BADEXP"},
      {{"NIFTY 50", "NIFTY", "IDX", "", "", ""}, "NIFTY 50"},
      {{"", "", "", "", "", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(velmora::ui::display_symbol(c.leg), c.shown) << c.leg.symbol;
}

TEST(Screen, DisplaySymbolOfALedgerLeg) {
  velmora::engine::Trade t;
  t.symbol = "CRUDEOIL15OCT268800PE";
  // Here the strike is a JSON number, not text, and must give the same wording.
  t.raw = {{"underlying", "CRUDEOIL"}, {"option_type", "PE"}, {"expiry", "2026-10-15"}, {"strike", 8800.0}};
  EXPECT_EQ(velmora::ui::display_symbol(t), "CRUDEOIL 15 Oct 8800 PE");
  t.raw["strike"] = nullptr;  // unreadable counts as 0: the broker's symbol
  EXPECT_EQ(velmora::ui::display_symbol(t), "CRUDEOIL15OCT268800PE");
  // Raw data that is not an object must lead to the fallback, not to an exception.
  t.raw = velmora::engine::Json::array();
  EXPECT_EQ(velmora::ui::display_symbol(t), "CRUDEOIL15OCT268800PE");
}
