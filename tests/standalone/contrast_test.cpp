// Every text of the scalper's windows reads against what is painted behind it, in both themes: the
// windows are rendered offscreen and each shown text's box is measured in the picture.
#include "home_fixture.h"
#include "standalone/ui/option_chain.h"
#include "standalone/ui/scalp_window.h"
#include "standalone/ui/strip.h"
#include "standalone/ui/trade_window.h"
#include "ui/kit/kit_theme.h"
#include "ui/pintrel/layout/opt2_ui.h"
#include "ui/pintrel/layout/scalpwindow_ui.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>

#include <cmath>
#include <map>
#include <sstream>
#include <vector>

namespace velmora::standalone::test {
namespace {

namespace kit = velmora::ui::kit;

constexpr double LEAST_CONTRAST = 4.5;

double luminance(QRgb c) {
  const auto channel = [](int v) {
    const double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double contrast(QRgb a, QRgb b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString text_of(const QWidget* w) {
  if (const auto* l = qobject_cast<const QLabel*>(w)) return l->pixmap().isNull() ? l->text() : QString();
  if (const auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
  if (const auto* e = qobject_cast<const QLineEdit*>(w)) return e->text();
  if (const auto* c = qobject_cast<const QComboBox*>(w)) return c->isEditable() ? QString() : c->currentText();
  return {};
}

// The colour most of `box` in `shot` shows (the background) and the strongest contrast any pixel
// of the box makes against it (the text or icon drawn there).
std::pair<QRgb, double> measure(const QImage& shot, QRect box) {
  std::map<QRgb, int> counts;
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x) ++counts[shot.pixel(x, y) & 0xFFFFFF];
  QRgb back = 0;
  int most = -1;
  for (const auto& [c, n] : counts)
    if (n > most) most = n, back = c;
  double best = 1;
  for (const auto& [c, n] : counts) best = std::max(best, contrast(c, back));
  return {back, best};
}

// `w`'s shown part in the picture of its window.
QRect box_of(QWidget* w, QWidget* window, const QImage& shot) {
  QRect box = w->visibleRegion().boundingRect();
  if (box.isEmpty()) return {};
  box.moveTopLeft(w->mapTo(window, box.topLeft()));
  const qreal ratio = shot.devicePixelRatio();
  return QRect(box.topLeft() * ratio, box.size() * ratio).intersected(shot.rect());
}

// The shown, enabled texts of `window` whose colour, as painted, stands out less than the least
// contrast from the colour most of their box shows (the background behind the text).
std::vector<std::string> low_contrast(QWidget* window) {
  const QImage shot = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  std::vector<std::string> out;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window) || !w->isEnabled() || w->window() != window) continue;
    const QString text = text_of(w).trimmed();
    if (text.isEmpty()) continue;
    const QRect box = box_of(w, window, shot);
    if (box.width() < 2 || box.height() < 2) continue;
    const auto [back, best] = measure(shot, box);
    if (best < LEAST_CONTRAST) {
      std::ostringstream line;
      line << w->metaObject()->className() << " '" << w->objectName().toStdString() << "' \"" << text.toStdString()
           << "\": " << best << ":1 on #" << std::hex << back;
      out.push_back(line.str());
    }
  }
  return out;
}

struct ThemeRestore {
  kit::ThemeMode mode = kit::theme().mode();
  ~ThemeRestore() { kit::theme().set_mode(mode); }
};

void settle(ui::Window& w) {
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.backgroundColor() == w.normalBackgroundColor(); },
                              ui::Window::BACKGROUND_ANIMATION_MS * 10));
  QCoreApplication::processEvents();
}

TEST(Contrast, EveryTextReadsInBothThemes) {
  ThemeRestore restore;
  HomeToolsWorld w;
  LadderTable prices = *w.s().GSTRIKE.get(GS_PRICES);  // the chain's rows
  prices["NIFTY"] = {"22400", "22450", "22500", "22550", "22600"};
  w.s().GSTRIKE.replace(GS_PRICES, prices);
  w.home->resize(w.home->sizeHint());
  w.home->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.home.get()));
  w.form().qty->setText("1");
  QTest::mouseClick(w.form().entryButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.with_status(STATUS_CURRENT).empty(); }, 10000));
  w.home->ticket()->counter();

  for (const auto mode : {kit::ThemeMode::light, kit::ThemeMode::dark}) {
    const char* theme = mode == kit::ThemeMode::dark ? "dark" : "light";
    kit::theme().set_mode(mode);
    for (const char* page :
         {"homeInterface", "optionChainInterface", "settingInterface", "ProfileInterface", "HelpInterface"}) {
      w.home->switch_to(page);
      if (std::string(page) == "optionChainInterface") w.home->option_chain()->update_opt_chain_ltp();
      settle(*w.home);
      for (const auto& low : low_contrast(w.home.get())) ADD_FAILURE() << theme << " " << page << ": " << low;
    }
    w.home->switch_to("homeInterface");

    w.form().quick_checkbox->setChecked(true);
    QTest::mouseClick(w.form().scalp_launch, Qt::LeftButton);
    ui::ScalpWindow* scalp = w.tools->scalp_window();
    ASSERT_NE(scalp, nullptr);
    scalp->recent_trade_upder();
    settle(*scalp);
    for (const auto& low : low_contrast(scalp)) ADD_FAILURE() << theme << " Scalping Mode: " << low;
    scalp->close();

    w.tools->open_tradebook();
    ui::TradeWindow* book = w.tools->tradebook();
    ASSERT_NE(book, nullptr);
    book->trade_updater();
    settle(*book);
    for (const auto& low : low_contrast(book)) ADD_FAILURE() << theme << " TradeBook: " << low;
    book->close();
    QTest::qWait(1);
  }
}

// A drop-down, a text field or a tick box that cannot be used looks it in either theme: its text
// stands out a third less than while it can, and a box's fill changes.
TEST(Contrast, AControlThatCannotBeUsedLooksGreyed) {
  ThemeRestore restore;
  for (const auto mode : {kit::ThemeMode::light, kit::ThemeMode::dark}) {
    const char* theme = mode == kit::ThemeMode::dark ? "dark" : "light";
    kit::theme().set_mode(mode);
    HomeToolsWorld w;
    LadderTable prices = *w.s().GSTRIKE.get(GS_PRICES);  // typed strikes: editable boxes
    prices["NIFTY"] = {"22400", "22450", "22500"};
    w.s().GSTRIKE.replace(GS_PRICES, prices);
    w.s().g.write([](ProcessData& d) { d.atm_setting = "Strike Prices"; });
    w.home->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.home.get()));
    ui::MainWindow& ticket = *w.home->ticket();
    ticket.load_strikes("NIFTY");
    w.form().order_price->setText("101.5");
    struct Case {
      const char* what;
      QWidget* control;
      bool box;  // drawn with a fill of its own
    };
    const Case cases[] = {{"typed strike box", ticket.strike_box(), true},
                          {"scalping strike box", ticket.ce_box(), true},
                          {"order type", w.form().mkt_lmt_box, true},
                          {"price field", w.form().order_price, true},
                          {"Scalping Mode tick box", w.form().quick_checkbox, false}};
    for (const auto& c : cases) {
      ASSERT_NE(c.control, nullptr) << c.what;
      const auto shown = [&](bool enabled) {
        c.control->setEnabled(enabled);
        settle(*w.home);
        const QImage shot = w.home->grab().toImage().convertToFormat(QImage::Format_RGB32);
        return measure(shot, box_of(c.control, w.home.get(), shot));
      };
      const auto [on_back, on] = shown(true);
      const auto [off_back, off] = shown(false);
      EXPECT_LT(off - 1, (on - 1) * 2 / 3)
          << theme << " " << c.what << ": " << on << ":1 enabled, " << off << ":1 disabled";
      if (c.box) {
        EXPECT_NE(on_back, off_back) << theme << " " << c.what << ": the same fill";
      }
    }
  }
}

// The scroll bars of the chain and of the TradeBook, and the table's corner, take the theme's
// colours: in the dark theme neither is a light strip across the window.
TEST(Contrast, ScrollBarsAndTheTablesCornerFollowTheTheme) {
  ThemeRestore restore;
  HomeToolsWorld w;
  LadderTable prices = *w.s().GSTRIKE.get(GS_PRICES);
  prices["NIFTY"] = {"22000", "22050", "22100", "22150", "22200", "22250", "22300", "22350", "22400", "22450",
                     "22500", "22550", "22600", "22650", "22700", "22750", "22800", "22850", "22900"};
  w.s().GSTRIKE.replace(GS_PRICES, prices);
  w.home->resize(w.home->sizeHint());
  w.home->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.home.get()));
  w.form().qty->setText("1");
  QTest::mouseClick(w.form().entryButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.with_status(STATUS_CURRENT).empty(); }, 10000));
  w.home->switch_to("optionChainInterface");
  w.home->option_chain()->form().strike_no->setCurrentText("20");
  w.tools->open_tradebook();
  ui::TradeWindow* book = w.tools->tradebook();
  ASSERT_NE(book, nullptr);
  book->trade_updater();
  book->resize(book->minimumSize());
  // On a laptop's screen the book's columns fit its width: one is widened past it to show its bar.
  book->table()->setColumnWidth(0, 3 * book->width());

  for (const auto mode : {kit::ThemeMode::light, kit::ThemeMode::dark}) {
    const char* theme = mode == kit::ThemeMode::dark ? "dark" : "light";
    kit::theme().set_mode(mode);
    settle(*w.home);
    settle(*book);
    QTableWidget* table = book->table();
    struct Case {
      const char* what;
      ui::Window* window;
      QWidget* part;
      QRect box;  // in `part`
    };
    QScrollBar* chain_bar = w.home->option_chain()->form().SmoothScrollArea->verticalScrollBar();
    QScrollBar* book_bar = table->horizontalScrollBar();
    std::vector<Case> cases = {{"chain's scroll bar", w.home.get(), chain_bar, chain_bar->rect()},
                               {"TradeBook's scroll bar", book, book_bar, book_bar->rect()}};
    // The corner shows only beside the rows' numbers; a book without them has none to draw.
    if (table->verticalHeader()->isVisible())
      cases.push_back({"TradeBook's corner", book, table,
                       QRect(table->frameWidth(), table->frameWidth(), table->verticalHeader()->width(),
                             table->horizontalHeader()->height())});
    for (const auto& c : cases) {
      ASSERT_TRUE(c.part->isVisibleTo(c.window)) << c.what;
      const QImage shot = c.window->grab().toImage().convertToFormat(QImage::Format_RGB32);
      const QRect box(c.part->mapTo(c.window, c.box.topLeft()), c.box.size());
      const QRgb back = measure(shot, box.intersected(shot.rect())).first;
      EXPECT_LT(contrast(back, c.window->normalBackgroundColor().rgb()), 1.6)
          << theme << " " << c.what << ": #" << std::hex << back;
    }
  }
}

// The steppers' arrows, plus and minus follow a change of theme made while the windows are open:
// each stands out as a control's graphic must (3:1) in the theme switched to.
TEST(Contrast, SteppersFollowAThemeSwitch) {
  ThemeRestore restore;
  kit::theme().set_mode(kit::ThemeMode::dark);
  HomeToolsWorld w;
  w.home->resize(w.home->sizeHint());
  w.home->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.home.get()));
  w.form().qty->setText("1");
  QTest::mouseClick(w.form().entryButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.with_status(STATUS_CURRENT).empty(); }, 10000));
  w.tools->strip().pass();
  for (const auto mode : {kit::ThemeMode::light, kit::ThemeMode::dark}) {
    const char* theme = mode == kit::ThemeMode::dark ? "dark" : "light";
    kit::theme().set_mode(mode);
    struct Case {
      const char* page;
      QAbstractButton* stepper;
    };
    const Case cases[] = {{"homeInterface", w.form().qty_up},
                          {"homeInterface", w.form().tr_dw},
                          {"homeInterface", w.form().rt_tr_p},
                          {"optionChainInterface", w.home->option_chain()->form().qty_up}};
    for (const auto& c : cases) {
      w.home->switch_to(c.page);
      settle(*w.home);
      ASSERT_TRUE(c.stepper->isEnabled()) << c.stepper->objectName().toStdString();
      const QImage shot = w.home->grab().toImage().convertToFormat(QImage::Format_RGB32);
      const double shown = measure(shot, box_of(c.stepper, w.home.get(), shot)).second;
      EXPECT_GE(shown, 3.0) << theme << " " << c.page << " " << c.stepper->objectName().toStdString();
    }
  }
}

// A stepper that cannot act looks it: in either theme its icon stands out far less than an enabled
// one's, which stands out as a control's graphic must (3:1).
TEST(Contrast, ScalpingModesStepperThatCannotActLooksGreyed) {
  ThemeRestore restore;
  for (const auto mode : {kit::ThemeMode::light, kit::ThemeMode::dark}) {
    SCOPED_TRACE(mode == kit::ThemeMode::dark ? "dark" : "light");
    kit::theme().set_mode(mode);
    HomeToolsWorld w;
    w.home->show();
    w.form().quick_checkbox->setChecked(true);
    QTest::mouseClick(w.form().scalp_launch, Qt::LeftButton);
    ui::ScalpWindow* scalp = w.tools->scalp_window();
    ASSERT_NE(scalp, nullptr);
    settle(*scalp);
    QAbstractButton* plus = scalp->form().rt_sl_p;
    const auto shown = [&] {
      const QImage shot = scalp->grab().toImage().convertToFormat(QImage::Format_RGB32);
      return measure(shot, box_of(plus, scalp, shot)).second;
    };
    plus->setEnabled(true);
    const double on = shown();
    plus->setEnabled(false);
    const double off = shown();
    EXPECT_GE(on, 3.0);  // a control's graphic
    EXPECT_LT(off - 1, (on - 1) / 2) << on << ":1 enabled, " << off << ":1 disabled";
  }
}

}  // namespace
}  // namespace velmora::standalone::test
