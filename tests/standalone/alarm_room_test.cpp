// The standing alarm's line keeps its room on every window that shows it: an alarm that comes or
// goes moves nothing under the trader's pointer (the ticket's Enter, the chain's rows, the
// TradeBook's rows, the Scalping Mode buttons), and a part fill is said once on Home.

#include "home_fixture.h"
#include "standalone/engine/alarms.h"
#include "standalone/ui/alarm_line.h"
#include "standalone/ui/home_window.h"
#include "standalone/ui/option_chain.h"
#include "standalone/ui/scalp_window.h"
#include "standalone/ui/settings_page.h"
#include "standalone/ui/ticket.h"
#include "standalone/ui/trade_window.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/layout/opt2_ui.h"
#include "ui/pintrel/layout/scalpwindow_ui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace velmora::standalone::test {
namespace {

constexpr const char* PART_FILL_ALARM =
    "!! PART FILLED - NIFTY 22500 CE 25 of 75 units filled and held with no stop while the rest works - Exit All "
    "exits them and cancels the rest !!";

TradeRecord part_filled(HomeToolsWorld& w) {
  TradeRecord r = w.option();
  r.status = STATUS_PENDING;
  r.order_type = "LMT";
  r.order_price = 95;
  r.order_id = "P1";
  r.QTY = 75;
  r.part_filled = true;
  r.held_qty = 25;
  return r;
}

// Three dangers of three kinds, three banners: a part fill, a stop of unknown fate, a cancel not
// confirmed. Returns a settling of them all.
std::function<void()> raise_three(HomeToolsWorld& w) {
  const std::size_t a = w.add(part_filled(w));
  TradeRecord stop = w.option();
  stop.sl_unknown = true;
  const std::size_t b = w.add(stop);
  TradeRecord done = w.option();
  done.status = STATUS_FINISHED;
  done.cancel_unconfirmed = "S7";
  const std::size_t c = w.add(done);
  return [&w, a, b, c] {
    w.s().dff.update(a, [](TradeRecord& r) { r.status = STATUS_FINISHED; });
    w.s().dff.update(b, [](TradeRecord& r) { r.sl_unknown = false; });
    w.s().dff.update(c, [](TradeRecord& r) { r.cancel_unconfirmed.clear(); });
  };
}

void settle_layouts() {
  for (int i = 0; i < 3; ++i) {
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QApplication::processEvents();
  }
}

// Where the trader points, on each window that shows the alarm line: the ticket's Enter, the
// chain's rows, the settings, the TradeBook's first row and the Scalping Mode B.
TEST(AlarmRoom, NothingUnderThePointerMovesWhenAlarmsComeOrGo) {
  struct View {
    const char* name;
    std::function<QWidget*(HomeToolsWorld&)> open;    // the window looked at
    std::function<QWidget*(HomeToolsWorld&)> target;  // what lies under the pointer
    std::function<ui::AlarmLine*(HomeToolsWorld&)> line;
  };
  const auto home_line = [](HomeToolsWorld& w) { return w.home->alarm_line(); };
  const View views[] = {
      {"Home", [](HomeToolsWorld& w) -> QWidget* { return w.home.get(); },
       [](HomeToolsWorld& w) -> QWidget* { return w.form().entryButton; }, home_line},
      {"the Option Chain page",
       [](HomeToolsWorld& w) -> QWidget* {
         w.home->switch_to("optionChainInterface");
         return w.home.get();
       },
       [](HomeToolsWorld& w) -> QWidget* { return w.home->option_chain()->form().SmoothScrollArea->viewport(); },
       home_line},
      {"the Settings page",
       [](HomeToolsWorld& w) -> QWidget* {
         w.home->switch_to("settingInterface");
         return w.home.get();
       },
       [](HomeToolsWorld& w) -> QWidget* { return w.home->settings()->segment_box(); }, home_line},
      {"the TradeBook",
       [](HomeToolsWorld& w) -> QWidget* {
         w.home->switch_to("tradeInterface");
         return w.tools->tradebook();
       },
       [](HomeToolsWorld& w) -> QWidget* { return w.tools->tradebook()->table()->viewport(); },
       [](HomeToolsWorld& w) { return w.tools->tradebook()->alarm_line(); }},
      {"Scalping Mode",
       [](HomeToolsWorld& w) -> QWidget* {
         w.tools->launch_scalp();
         return w.tools->scalp_window();
       },
       [](HomeToolsWorld& w) -> QWidget* { return w.tools->scalp_window()->form().ce_buy; },
       [](HomeToolsWorld& w) { return w.tools->scalp_window()->alarm_line(); }},
  };
  for (const View& v : views) {
    SCOPED_TRACE(v.name);
    HomeToolsWorld w;
    w.add(w.option());  // an open trade: the TradeBook has a row
    w.home->show();
    w.home->ticket()->tick_timer()->stop();
    QWidget* window = v.open(w);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ui::AlarmLine* line = v.line(w);
    ASSERT_NE(line, nullptr);
    const auto place = [&] {
      line->refresh();
      settle_layouts();
      QWidget* target = v.target(w);
      return QRect(target->mapTo(window, QPoint(0, 0)), target->size());
    };
    const QRect before = place();
    const QSize size = window->size();
    const auto settle = raise_three(w);
    const QRect during = place();
    for (const char* kind : {"PART FILLED", "ORDER STATUS UNKNOWN", "CANCEL NOT CONFIRMED"})
      EXPECT_TRUE(line->text().contains(QString::fromLatin1(kind))) << kind;
    EXPECT_TRUE(line->isVisible());
    // The three dangers are named in the room kept: none is cut to a tip.
    EXPECT_EQ(line->toolTip(), "") << line->font().pixelSize() << " px";
    EXPECT_EQ(during, before);
    EXPECT_EQ(window->size(), size);
    settle();
    const QRect after = place();
    EXPECT_EQ(line->text(), "");
    EXPECT_EQ(after, before);
    EXPECT_EQ(window->size(), size);
  }
}

// A part fill's banner is said on the alarm line, read live, and not again on the status line.
TEST(AlarmRoom, APartFillIsSaidOnceOnHome) {
  HomeToolsWorld w;
  w.home->show();
  ui::MainWindow* ticket = w.home->ticket();
  ticket->tick_timer()->stop();
  const std::size_t i = w.add(part_filled(w));
  const TradeRecord r = w.rec(i);
  ASSERT_EQ(entry_alarm(r), PART_FILL_ALARM);
  w.s().g.write([&](ProcessData& d) {
    d.ExitFailMsg = entry_alarm(r);
    d.ExitFailDo = true;
  });
  ticket->counter();
  w.home->alarm_line()->refresh();
  int said = 0;
  for (const QLabel* l : w.home->findChildren<QLabel*>())
    if (l->isVisible() && l->text().contains("PART FILLED")) ++said;
  EXPECT_EQ(said, 1);
  EXPECT_EQ(w.home->alarm_line()->text().toStdString(), PART_FILL_ALARM);
  EXPECT_EQ(w.form().processLabel->text().toStdString().find("PART FILLED"), std::string::npos);
}

// Home with its alarm line's room fits the 1366 x 680 a laptop's 1366 x 768 screen leaves under its
// task bar: its floor and the size it opens at, with no alarm or three standing, and its floor with
// the ticket's Advanced column shown. Home's height is what its pages need, whatever the screen.
TEST(AlarmRoom, HomeFitsALaptopsRoomWithItsAlarms) {
  const QSize laptop(1366, 680);
  for (const bool alarms : {false, true}) {
    SCOPED_TRACE(alarms ? "three alarms" : "no alarm");
    HomeToolsWorld w;
    if (alarms) raise_three(w);
    w.home->alarm_line()->refresh();
    const QSize opened = w.home->size();
    w.home->show();
    w.home->ticket()->tick_timer()->stop();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.home.get()));
    settle_layouts();
    EXPECT_EQ(w.home->size(), opened);
    EXPECT_LE(w.home->width(), laptop.width());
    EXPECT_LE(w.home->height(), laptop.height());
    EXPECT_LE(w.home->minimumHeight(), laptop.height());
    EXPECT_LE(w.home->minimumWidth(), laptop.width());
    EXPECT_GE(w.home->height(), w.home->minimumHeight());
    // The alarms stand whole in their room, and every control of the ticket is in the window.
    EXPECT_EQ(w.home->alarm_line()->toolTip(), "");
    if (alarms) {
      EXPECT_NE(w.home->alarm_line()->text().toStdString().find("PART FILLED"), std::string::npos);
    }
    const QRect inside = w.home->rect();
    for (QWidget* c : w.home->ticket()->findChildren<QWidget*>()) {
      if (!c->isVisible() ||
          !(qobject_cast<QAbstractButton*>(c) || qobject_cast<QLineEdit*>(c) || qobject_cast<QComboBox*>(c)))
        continue;
      EXPECT_TRUE(inside.contains(QRect(c->mapTo(w.home.get(), QPoint(0, 0)), c->size())))
          << c->objectName().toStdString();
    }
    w.form().advanced_btn->click();
    settle_layouts();
    EXPECT_TRUE(w.form().adv_top1->isVisible());
    EXPECT_LE(w.home->minimumWidth(), laptop.width());
    EXPECT_LE(w.home->minimumHeight(), laptop.height());
  }
}

// One standing danger of a test's book: the record, and the kind its alarm names it under.
struct Raised {
  TradeRecord r;
  const char* head;
};

// An entry on its way whose order no read can find; its exit on the record or not.
Raised unread_at(HomeToolsWorld& w, const char* strike, bool exit_asked) {
  TradeRecord r = w.option();
  r.STRIKE = Value::of(strike);
  r.status = STATUS_PENDING;
  r.order_type = "LMT";
  r.order_price = 105;
  r.order_id = std::string("E") + strike;
  r.entry_state = ENTRY_CONFIRMING;
  r.book_unread = true;
  r.sqf = exit_asked;
  return {r, "ORDER STATUS UNKNOWN"};
}

std::vector<Raised> unread_entries(HomeToolsWorld& w, int count) {
  static const char* const strikes[] = {"22500", "22550", "22600", "22650", "22700", "22750"};
  std::vector<Raised> out;
  for (int i = 0; i < count; ++i) out.push_back(unread_at(w, strikes[i], i % 3 == 2));
  return out;
}

// Every kind at once: a part fill, entries unread, a stop of unknown fate, units open with no
// stop, a cancel not confirmed and one not read yet.
std::vector<Raised> every_kind(HomeToolsWorld& w) {
  std::vector<Raised> out = unread_entries(w, 3);
  TradeRecord part = part_filled(w);
  part.STRIKE = Value::of("23000");
  out.push_back({part, "PART FILLED"});
  TradeRecord stop = w.option();
  stop.STRIKE = Value::of("23100");
  stop.sl_unknown = true;
  out.push_back({stop, "ORDER STATUS UNKNOWN"});
  TradeRecord open = w.option();
  open.STRIKE = Value::of("23200");
  open.CE_PE = "PE";
  open.open_alarm = "50 units open with no stop, the stop was refused - exit them";
  out.push_back({open, "POSITION OPEN"});
  TradeRecord done = w.option();
  done.STRIKE = Value::of("23300");
  done.status = STATUS_FINISHED;
  done.cancel_unconfirmed = "S7";
  out.push_back({done, "CANCEL NOT CONFIRMED"});
  TradeRecord taken = done;
  taken.STRIKE = Value::of("23400");
  taken.cancel_taken = true;
  out.push_back({taken, "CANCEL NOT READ YET"});
  return out;
}

// However many dangers stand, on Home, the TradeBook and Scalping Mode the alarm line names the
// kind and the contract of each in whole words at the line's own font, inside its room, and nothing
// outside the line moves; what the room cannot hold in full a click on the line lists in full,
// inside the screen.
TEST(AlarmRoom, EveryDangerIsNamedWholeOnTheLineWhateverTheCount) {
  struct Count {
    const char* name;
    std::function<std::vector<Raised>(HomeToolsWorld&)> raise;
  };
  const Count counts[] = {
      {"one unread entry", [](HomeToolsWorld& w) { return unread_entries(w, 1); }},
      {"five unread entries", [](HomeToolsWorld& w) { return unread_entries(w, 5); }},
      {"six unread entries", [](HomeToolsWorld& w) { return unread_entries(w, 6); }},
      {"every kind", every_kind},
  };
  struct View {
    const char* name;
    std::function<QWidget*(HomeToolsWorld&)> open;
    std::function<QWidget*(HomeToolsWorld&)> target;
    std::function<ui::AlarmLine*(HomeToolsWorld&)> line;
  };
  const View views[] = {
      {"Home", [](HomeToolsWorld& w) -> QWidget* { return w.home.get(); },
       [](HomeToolsWorld& w) -> QWidget* { return w.form().entryButton; },
       [](HomeToolsWorld& w) { return w.home->alarm_line(); }},
      {"the TradeBook",
       [](HomeToolsWorld& w) -> QWidget* {
         w.home->switch_to("tradeInterface");
         return w.tools->tradebook();
       },
       [](HomeToolsWorld& w) -> QWidget* { return w.tools->tradebook()->table()->viewport(); },
       [](HomeToolsWorld& w) { return w.tools->tradebook()->alarm_line(); }},
      {"Scalping Mode",
       [](HomeToolsWorld& w) -> QWidget* {
         w.tools->launch_scalp();
         return w.tools->scalp_window();
       },
       [](HomeToolsWorld& w) -> QWidget* { return w.tools->scalp_window()->form().ce_buy; },
       [](HomeToolsWorld& w) { return w.tools->scalp_window()->alarm_line(); }},
  };
  int folds = 0;
  for (const View& v : views)
    for (const Count& c : counts) {
      SCOPED_TRACE(std::string(v.name) + ", " + c.name);
      HomeToolsWorld w(false);
      w.add(w.option());
      w.home->show();
      w.home->ticket()->tick_timer()->stop();
      QWidget* window = v.open(w);
      ASSERT_NE(window, nullptr);
      ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
      ui::AlarmLine* line = v.line(w);
      line->timer()->stop();
      const auto place = [&] {
        line->refresh();
        settle_layouts();
        QWidget* target = v.target(w);
        return QRect(target->mapTo(window, QPoint(0, 0)), target->size());
      };
      const QRect before = place();
      const QSize size = window->size();
      const QRect line_at = line->geometry();
      const QFont font = line->font();
      const std::vector<Raised> raised = c.raise(w);
      for (const Raised& d : raised) w.add(d.r);
      EXPECT_EQ(place(), before);
      EXPECT_EQ(window->size(), size);
      EXPECT_EQ(line->geometry(), line_at);
      EXPECT_EQ(line->font(), font);
      EXPECT_EQ(line->toolTip(), "");
      // Drawn whole: the wrapped text fits the line's room at its font.
      const QString text = line->text();
      const QRect room = line->contentsRect();
      const QRect need =
          QFontMetrics(line->font()).boundingRect(QRect(0, 0, room.width(), 1 << 20), Qt::TextWordWrap, text);
      EXPECT_LE(need.height(), room.height()) << text.toStdString();
      EXPECT_LE(need.width(), room.width()) << text.toStdString();
      for (const Raised& d : raised) {
        const QString contract = QString::fromStdString(trade_name(d.r));
        EXPECT_TRUE(text.contains(QString::fromLatin1(d.head))) << d.head << " in " << text.toStdString();
        EXPECT_TRUE(text.contains(contract)) << contract.toStdString() << " in " << text.toStdString();
      }
      if (line->folded() == 0) continue;
      ++folds;
      // The pointer passing over opens nothing; a click lists every danger in full.
      QTest::mouseMove(line, line->rect().center());
      QApplication::processEvents();
      EXPECT_TRUE(line->full_list() == nullptr || !line->full_list()->isVisible());
      QTest::mouseClick(line, Qt::LeftButton, {}, line->rect().center());
      QFrame* list = line->full_list();
      ASSERT_NE(list, nullptr);
      ASSERT_TRUE(list->isVisible());
      EXPECT_TRUE(list->screen()->availableGeometry().contains(list->frameGeometry()));
      QString listed;
      for (const QLabel* l : list->findChildren<QLabel*>()) listed += l->text();
      for (const Raised& d : raised) {
        const QString words = QString::fromStdString(entry_alarm_words(d.r));
        EXPECT_TRUE(listed.contains(QString::fromStdString(trade_name(d.r)))) << listed.toStdString();
        EXPECT_TRUE(listed.contains(words)) << words.toStdString();
      }
      list->hide();
    }
  // Scalping Mode's narrow line holds every kind only folded.
  EXPECT_GT(folds, 0);
}

}  // namespace
}  // namespace velmora::standalone::test
