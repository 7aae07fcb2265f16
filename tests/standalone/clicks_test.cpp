// Clicks on the Home window's Enter and Exit as a mouse delivers them, each event with the time
// the window system stamped it: a press is an action only when it is no part of a fast series.
#include "home_fixture.h"
#include "standalone/ui/entries.h"
#include "standalone/ui/exits.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyleHints>
#include <QTest>

#include <algorithm>

namespace velmora::standalone::test {
namespace {

struct Click {
  QEvent::Type type;  // a press as Qt hands it over: a plain press or a double-click event
  double at;          // in double-click intervals from the series' start
};

void send(QWidget* button, QEvent::Type type, quint64 at) {
  const QPointF pos = QRectF(button->rect()).center();
  const bool down = type != QEvent::MouseButtonRelease;
  QMouseEvent e(type, pos, button->mapToGlobal(pos), Qt::LeftButton, down ? Qt::LeftButton : Qt::NoButton,
                Qt::NoModifier);
  e.setTimestamp(at);
  QApplication::sendEvent(button, &e);
}

TEST(Clicks, EveryClickWithinTheIntervalOfTheOneBeforeIsNoPress) {
  const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
  ASSERT_GT(interval, 0);
  ASSERT_LT(interval, 1000);
  const double second = 1000.0 / interval;
  constexpr auto press = QEvent::MouseButtonPress;
  constexpr auto dbl = QEvent::MouseButtonDblClick;
  struct Case {
    const char* name;
    std::vector<Click> clicks;
    std::size_t presses;
  };
  const Case cases[] = {
      {"a triple click", {{press, 0}, {dbl, 0.4}, {press, 0.8}}, 1},
      {"four quick clicks", {{press, 0}, {dbl, 0.3}, {press, 0.6}, {dbl, 0.9}}, 1},
      {"each inside the interval of the one before", {{press, 0}, {press, 0.7}, {press, 1.4}, {press, 2.1}}, 1},
      {"a double click, then a press a second later", {{press, 0}, {dbl, 0.4}, {press, 0.4 + second}}, 2},
      {"two presses a second apart", {{press, 0}, {press, second}}, 2},
  };
  for (const bool exit : {false, true}) {
    HomeToolsWorld w;
    w.home->show();
    w.form().qty->setText("1");
    auto& entries = w.tools->entries();
    QPushButton* button = exit ? w.form().exitButton : w.form().entryButton;
    const auto open = [&] { return w.with_status(STATUS_CURRENT); };
    // Done once the press's entry is in the book, or its exit has closed the trade.
    const auto settled = [&] {
      const auto now = open();
      return entries.idle() && !entries.entering(0) && !w.tools->exits().exiting(0) &&
             std::none_of(now.begin(), now.end(), [](const TradeRecord& r) { return r.sqf; });
    };
    if (exit) {
      // Enough trades for every press to exit one.
      for (int i = 0; i < 8; ++i) {
        QTest::mouseClick(w.form().entryButton, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return settled() && open().size() == std::size_t(i + 1); }, 10000));
      }
    }
    quint64 start = 10'000'000;  // past any click the test library stamped
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(exit ? "Exit: " : "Enter: ") + c.name);
      const std::size_t before = open().size();
      for (const Click& k : c.clicks) {
        const auto at = start + static_cast<quint64>(k.at * interval);
        send(button, k.type, at);
        send(button, QEvent::MouseButtonRelease, at + 30);
        // Each press's action has run to its end before the next click comes.
        ASSERT_TRUE(QTest::qWaitFor(settled, 10000));
      }
      const std::size_t after = open().size();
      EXPECT_EQ(exit ? before - after : after - before, c.presses);
      start += 100'000;
    }
  }
}

}  // namespace
}  // namespace velmora::standalone::test
