// One hand movement, one action, over the terminal's window: the second click of a double click on
// a leg's "+" or "-" is no press, and the chain's index and expiry boxes never take the wheel.

#include "page_fixture.h"

#include "shell/workers.h"
#include "ui/kit/widgets.h"
#include "ui/wendrel/adjust_panel.h"
#include "ui/wendrel/chain_panel.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <initializer_list>

namespace velmora::wendrel_test {
namespace {

// Clicks of one hand at a button's place, the first well after any earlier click (the test library's
// clock moves past a double click after each release) and each further one `gaps_ms` after the one
// before on the event clock, as the window system delivers them (Qt makes the second a double click inside the platform's
// interval, and the third a plain press again). Each click's call is let finish before the next, as
// a quick broker does.
void clicks(QWidget* button, std::initializer_list<int> gaps_ms, const std::function<bool()>& settled) {
  QWindow* window = button->window()->windowHandle();
  ASSERT_TRUE(window);
  const QPoint at = window->mapFromGlobal(button->mapToGlobal(button->rect().center()));
  QTest::mouseClick(window, Qt::LeftButton, {}, at);
  ASSERT_TRUE(QTest::qWaitFor(settled, 10000));
  for (const int gap : gaps_ms) {
    // The test library moves its clock past a double click after each release: take that back.
    QTest::lastMouseTimestamp -= QTest::mouseDoubleClickInterval;
    QTest::mouseClick(window, Qt::LeftButton, {}, at, gap);
    ASSERT_TRUE(QTest::qWaitFor(settled, 10000));
  }
}

using Presses = PageFixture;

// A leg's "+" adds one lot a press and its "-" exits one: a double click at a person's pace (200 ms,
// inside the interval) sends one order, and so does a chain of five clicks 150 ms apart (longer in
// all than the interval); two clicks further apart send two.
TEST_F(Presses, ADoubleClickOnALegsPlusOrMinusIsOnePress) {
  using P = ui::wendrel::AdjustmentsPanel;
  const int inside = 200;
  const int pace = 150;
  const int outside = QApplication::doubleClickInterval() + 100;
  ASSERT_LT(inside, QApplication::doubleClickInterval());
  ASSERT_GT(4 * pace, QApplication::doubleClickInterval());
  window->resize(1920, 1080);
  ASSERT_EQ(open_live().size(), 2u);
  page->refresh_books();
  QCoreApplication::processEvents();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  const std::string id = page->adjust->rows()[0].trade->id;
  const auto lots = [&] { return svc->trade(id)->open_quantity / svc->trade(id)->lot_size(); };
  const auto settled = [&] {
    QCoreApplication::processEvents();
    const auto workers = page->worker_handles();
    return std::none_of(workers.begin(), workers.end(), [](const auto& h) { return shell::alive(h); });
  };
  const auto button = [&](const char* name) {
    QWidget* cell = page->adjust->table->cellWidget(0, P::QTY_COL);
    return cell ? cell->findChild<QPushButton*>(QString::fromLatin1(name)) : nullptr;
  };
  ASSERT_EQ(lots(), 1);

  struct Case {
    const char* name;
    const char* button;
    int step;
  };
  for (const Case& c : {Case{"+", "qtyMore", +1}, Case{"-", "qtyLess", -1}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(page->adjust->rows()[0].trade->id, id);
    QPushButton* b = button(c.button);
    ASSERT_TRUE(b && b->isVisible() && b->isEnabled());
    const auto start = lots();
    clear_sends();
    clicks(b, {inside}, settled);
    EXPECT_EQ(sends(), 1u);
    VL_TRY_COMPARE(lots(), start + c.step);
    page->refresh_books();
    QCoreApplication::processEvents();
    clicks(button(c.button), {pace, pace, pace, pace}, settled);
    EXPECT_EQ(sends(), 2u);
    VL_TRY_COMPARE(lots(), start + 2 * c.step);
    page->refresh_books();
    QCoreApplication::processEvents();
    clicks(button(c.button), {outside}, settled);
    EXPECT_EQ(sends(), 4u);
    VL_TRY_COMPARE(lots(), start + 4 * c.step);
    page->refresh_books();
    QCoreApplication::processEvents();
  }
}

// Three notches over the chain's index or expiry box that holds the focus (after Config, Save,
// Space, Tab) leave the chain where it was; a key still changes it.
TEST_F(Presses, TheChainsIndexAndExpiryBoxesIgnoreTheWheelEvenWithTheFocus) {
  auto* chain = page->chain;
  for (QComboBox* box : {static_cast<QComboBox*>(chain->symbol), static_cast<QComboBox*>(chain->expiry),
                         static_cast<QComboBox*>(chain->strikes)}) {
    SCOPED_TRACE(box->objectName().toStdString());
    ASSERT_TRUE(box->isVisible());
    ASSERT_GT(box->count(), 1);
    box->setFocus();
    ASSERT_TRUE(box->hasFocus());
    const QString before = box->currentText();
    const auto chosen = chain->current();
    for (int i = 0; i < 3; ++i) {
      const QPointF at(box->width() / 2.0, box->height() / 2.0);
      QWheelEvent wheel(at, box->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                        Qt::NoScrollPhase, false);
      QSpontaneKeyEvent::setSpontaneous(&wheel);
      qApp->notify(box, &wheel);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(box->currentText(), before);
    EXPECT_EQ(chain->current().symbol, chosen.symbol);
    EXPECT_EQ(chain->current().expiry, chosen.expiry);
    EXPECT_EQ(chain->current().strikes, chosen.strikes);
  }
  // A key is still a choice.
  QComboBox* strikes = chain->strikes;
  strikes->setFocus();
  const QString before = strikes->currentText();
  QTest::keyClick(strikes, strikes->currentIndex() + 1 < strikes->count() ? Qt::Key_Down : Qt::Key_Up);
  EXPECT_NE(strikes->currentText(), before);
}

}  // namespace
}  // namespace velmora::wendrel_test
