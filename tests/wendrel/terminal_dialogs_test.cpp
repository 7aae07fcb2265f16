// The terminal's small dialogs and the wrong-side guard: numbers are read strictly with digit
// groups allowed, Exited Manually confirms only with a price on every row, and a level that would
// fire at once is refused with the sentence the trader sees.

#include "engine/model.h"
#include "ui/screen.h"
#include "ui/wendrel/terminal_dialogs.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

#include "qt_wait.h"

using namespace velmora;
using namespace velmora::ui::wendrel;

namespace {

// A shown, active window for dialogs that take the focus.
struct Window {
  // Shows the window and waits until it is active. An assertion that returns cannot be used in a
  // constructor, so the outcome is kept in active for the test to check.
  Window() {
    w.resize(800, 600);
    w.show();
    QApplication::setActiveWindow(&w);
    w.activateWindow();
    active = QTest::qWaitForWindowActive(&w);
  }
  QWidget w;
  bool active = false;
};

// Builds an open row. A negative net is a sold position, and an empty ltp means no last price is
// known. The row carries no trades; a test that needs the leg's own name adds one.
runtime::PositionRow row(const std::string& symbol, const std::string& client_id, std::int64_t net,
                         std::optional<double> ltp) {
  runtime::PositionRow r;
  r.symbol = symbol;
  r.client_id = client_id;
  r.net = net;
  r.ltp = ltp;
  r.open = true;
  return r;
}

// Collects the texts in the order the labels are found, so comparing the lists checks the order of
// the rows as well as their words.
QStringList texts_of(const QWidget& root, const QString& object_name) {
  QStringList out;
  for (const QLabel* l : root.findChildren<QLabel*>(object_name)) out << l->text();
  return out;
}

}  // namespace

TEST(WrongSide, RefusesLevelsThatWouldFireAtOnce) {
  // Each of the four sentences is for a level exactly equal to the price: touching it already
  // counts as the wrong side.
  const QString buy_sl = QStringLiteral(
      "SL 100.00 is at/above the current price 100.00 — it would exit immediately. A BUY leg's SL must be below the "
      "price.");
  const QString buy_target = QStringLiteral(
      "Target 100.00 is at/below the current price 100.00 — it would exit immediately. A BUY leg's target must be "
      "above the price.");
  const QString sell_sl = QStringLiteral(
      "SL 100.00 is at/below the current price 100.00 — it would exit immediately. A SELL leg's SL must be above the "
      "price.");
  const QString sell_target = QStringLiteral(
      "Target 100.00 is at/above the current price 100.00 — it would exit immediately. A SELL leg's target must be "
      "below the price.");
  struct Case {
    const char* direction;
    // An empty last means the price is unknown; an empty stop or target means that level is not
    // set.
    std::optional<double> last, stop, target;
    QString want;
  };
  // For a BUY at 100.00 a stop of 99.95 and a target of 100.05 pass, and for a SELL the same two
  // numbers swap places. With a stop of 100 and a target of 90 both are wrong, yet only the stop's
  // sentence comes back.
  const Case cases[] = {
      {"buy", 100.0, 100.0, std::nullopt, buy_sl},
      {"buy", 100.0, 99.95, 100.0, buy_target},
      {"buy", 100.0, 99.95, 100.05, {}},
      {"buy", 100.0, 100.0, 90.0, buy_sl},  // the stop is tested first
      {"BUY", 100.0, 100.0, std::nullopt, buy_sl},
      {"buy", 100.0, std::nullopt, std::nullopt, {}},
      {"sell", 100.0, 100.0, std::nullopt, sell_sl},
      {"sell", 100.0, std::nullopt, 100.0, sell_target},
      {"sell", 100.0, 100.05, 99.95, {}},
      {"buy", std::nullopt, 500.0, 1.0, {}},  // no last price: nothing is checked
      {"sell", std::nullopt, 1.0, 500.0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wrong_side(c.direction, c.last, c.stop, c.target), c.want)
        << c.direction << " stop " << c.stop.value_or(-1) << " target " << c.target.value_or(-1);

  // Prices with two decimals and no thousands separators.
  EXPECT_TRUE(wrong_side("buy", 24567.5, 24600.0, std::nullopt).startsWith(QStringLiteral("SL 24600.00 is at/above "
                                                                                         "the current price 24567.50")));
}

TEST(QtyDialog, ReadsLotsWithDigitGroupsAndRefusesTheRest) {
  QtyDialog dlg(QStringLiteral("Exit lots from this leg"));
  EXPECT_EQ(dlg.subtitle->text(), "Exit lots from this leg");
  EXPECT_EQ(dlg.edit->placeholderText(), "lots");
  EXPECT_EQ(dlg.yes_button()->text(), "OK");
  EXPECT_EQ(dlg.cancel_button()->text(), "Cancel");
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // The lowest number accepted by default is 1, so 0.5 is refused while 2.9 is returned whole, not
  // cut to 2. Blanks around the number are dropped. A comma counts only as a proper group of
  // three: "1,000" reads as 1000, "1,00" is refused.
  const Case cases[] = {
      {"2", 2.0},          {" 2.9 ", 2.9},       {"1,000", 1000.0},      {"1", 1.0},
      {"0", std::nullopt}, {"0.5", std::nullopt}, {"-3", std::nullopt}, {"", std::nullopt},
      {"abc", std::nullopt}, {"1k", std::nullopt}, {"1,00", std::nullopt}, {"2 lots", std::nullopt},
  };
  for (const auto& c : cases) {
    dlg.edit->setText(QString::fromLatin1(c.text));
    EXPECT_EQ(dlg.value(), c.want) << '"' << c.text << '"';
  }

  // The last argument lowers the smallest accepted value to 0, so the "0" refused above now reads
  // as 0.0, which is different from no value.
  QtyDialog zero_ok(QStringLiteral("t"), QStringLiteral("qty"), nullptr, 0.0);
  zero_ok.edit->setText(QStringLiteral("0"));
  EXPECT_EQ(zero_ok.value(), 0.0);
  EXPECT_EQ(zero_ok.edit->placeholderText(), "qty");
}

TEST(QtyDialog, OpensWithTheEditFocusedAndReturnPressesOk) {
  Window win;
  // Without an active window the edit could not get the focus, and the wait below would fail for a
  // reason that has nothing to do with the dialog.
  ASSERT_TRUE(win.active);
  // Declared after win, so it is destroyed before the window it was opened on.
  QtyDialog dlg(QStringLiteral("Add lots to this leg"), QStringLiteral("lots"), &win.w);
  QSignalSpy finished(&dlg, &ui::kit::MessageBoxBase::finished);
  dlg.open();
  VL_TRY_VERIFY(dlg.edit->hasFocus());
  QTest::keyClicks(dlg.edit, QStringLiteral("3"));
  QTest::keyClick(dlg.edit, Qt::Key_Return);
  // Exactly one signal: a Return answered by both the edit and the OK button would finish the
  // dialog twice. Its only argument is the answer, true for OK.
  ASSERT_EQ(finished.size(), 1);
  EXPECT_TRUE(finished.at(0).at(0).toBool());
  // The typed number can still be read after the dialog has finished, which is when a caller needs
  // it.
  EXPECT_EQ(dlg.value(), 3.0);

  // Esc in the edit cancels the question.
  QtyDialog second(QStringLiteral("Exit lots from every open leg"), QStringLiteral("lots"), &win.w);
  QSignalSpy cancelled(&second, &ui::kit::MessageBoxBase::finished);
  second.open();
  VL_TRY_VERIFY(second.edit->hasFocus());
  QTest::keyClick(second.edit, Qt::Key_Escape);
  ASSERT_EQ(cancelled.size(), 1);
  EXPECT_FALSE(cancelled.at(0).at(0).toBool());
}

TEST(SlTargetDialog, PrefillsSetLevelsClearsOnEmptyOrZeroAndRefusesTyposByName) {
  SlTargetDialog dlg(QStringLiteral("NIFTY 30 Jan 24500 CE"), 105.5, 0.0);
  EXPECT_EQ(dlg.subtitle->text(), "Stop loss and target — NIFTY 30 Jan 24500 CE");
  EXPECT_EQ(dlg.sl_edit->text(), "105.50");
  EXPECT_EQ(dlg.target_edit->text(), "");  // a level of 0 is no level
  EXPECT_EQ(dlg.sl_edit->placeholderText(), "--");

  // The level is shown without a digit group, although "1,050.5" is accepted when typed.
  SlTargetDialog none(QStringLiteral("X"), std::nullopt, 2500.0);
  EXPECT_EQ(none.sl_edit->text(), "");
  EXPECT_EQ(none.target_edit->text(), "2500.00");

  struct Case {
    const char* sl;
    const char* target;
    std::optional<double> want_sl, want_target;
    // An empty field and a mistyped one both read as no level, so only this sentence tells them
    // apart. A caller that skipped it would take "9O" as a request to clear the stop.
    const char* refusal;  // empty: the levels read
  };
  // The fields are read separately: with "9O" (a letter O) as the stop, the target of 120 is still
  // returned. A negative number is well formed, so it gets a sentence of its own.
  const Case cases[] = {
      {"", "0", std::nullopt, std::nullopt, ""},
      {"1,050.5", " 99.95 ", 1050.5, 99.95, ""},
      {"9O", "120", std::nullopt, 120.0, "Stop loss: \"9O\" is not a number."},
      {"90", "1e", 90.0, std::nullopt, "Target: \"1e\" is not a number."},
      {"-5", "", std::nullopt, std::nullopt,
       "Stop loss: \"-5\" is below 0. Leave the field empty or type 0 for no level."},
  };
  for (const auto& c : cases) {
    dlg.sl_edit->setText(QString::fromLatin1(c.sl));
    dlg.target_edit->setText(QString::fromLatin1(c.target));
    const auto [sl, target] = dlg.values();
    EXPECT_EQ(sl, c.want_sl) << c.sl;
    EXPECT_EQ(target, c.want_target) << c.target;
    EXPECT_EQ(dlg.refusal(), QString::fromUtf8(c.refusal)) << c.sl << " / " << c.target;
  }
}

TEST(SlTargetDialog, ReturnInEitherEditPressesOk) {
  // A finished dialog cannot show the second edit's effect, so each edit gets a new one.
  for (int which = 0; which < 2; ++which) {
    SlTargetDialog dlg(QStringLiteral("X"), std::nullopt, std::nullopt);
    QSignalSpy finished(&dlg, &ui::kit::MessageBoxBase::finished);
    dlg.open();
    QLineEdit* edit = which == 0 ? dlg.sl_edit : dlg.target_edit;
    // The signal is emitted directly, so this needs neither focus nor an active window, unlike a
    // real key press.
    Q_EMIT edit->returnPressed();
    ASSERT_EQ(finished.size(), 1) << which;
    EXPECT_TRUE(finished.at(0).at(0).toBool());
  }
}

TEST(ManualExitDialog, RecordExitNeedsAPriceAboveZeroOnEveryRow) {
  ManualExitDialog dlg({row("NIFTY30JAN24500CE", "ZR1234", -50, 101.25), row("BANKNIFTY", "", 15, std::nullopt)});
  QPushButton* record = dlg.yes_button();
  EXPECT_EQ(record->text(), "Record Exit");
  ASSERT_EQ(dlg.edits.size(), 2u);
  // The first row has a last price of 101.25, but that does not count as a typed exit price.
  EXPECT_FALSE(record->isEnabled());

  dlg.edits[0]->setText(QStringLiteral("100"));
  EXPECT_FALSE(record->isEnabled()) << "one of two prices typed";
  // prices() keeps one place per row, empty where nothing readable is typed; items() leaves such
  // rows out and pairs each remaining row with its price.
  EXPECT_EQ(dlg.prices(), (std::vector<std::optional<double>>{100.0, std::nullopt}));
  ASSERT_EQ(dlg.items().size(), 1u);
  EXPECT_EQ(dlg.items()[0].first.symbol, "NIFTY30JAN24500CE");

  // The first edit holds a valid 100 throughout, so the second alone decides the button's state.
  for (const char* bad : {"0", "abc", "-1", "1k", ""}) {
    dlg.edits[1]->setText(QString::fromLatin1(bad));
    EXPECT_FALSE(record->isEnabled()) << bad;
  }
  dlg.edits[1]->setText(QStringLiteral("1,250.5"));
  EXPECT_TRUE(record->isEnabled());
  const auto items = dlg.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].first.symbol, "BANKNIFTY");
  EXPECT_EQ(items[1].second, 1250.5);

  dlg.edits[0]->clear();
  EXPECT_FALSE(record->isEnabled()) << "re-evaluated on every change";

  // With no rows, "every row has a price" would be true of nothing, so the empty list has to be
  // refused as a case of its own.
  ManualExitDialog none({});
  EXPECT_FALSE(none.yes_button()->isEnabled());
}

TEST(ManualExitDialog, ReturnConfirmsOnlyWhileRecordExitIsEnabled) {
  ManualExitDialog dlg({row("A", "C1", 50, 10.0)});
  QSignalSpy finished(&dlg, &ui::kit::MessageBoxBase::finished);
  dlg.open();
  // Return in the edit does not pass through the button, so the disabled state must be respected
  // here too: nothing finishes and the dialog stays open.
  Q_EMIT dlg.edits[0]->returnPressed();
  EXPECT_EQ(finished.size(), 0);
  EXPECT_TRUE(dlg.is_open());
  dlg.edits[0]->setText(QStringLiteral("9.5"));
  Q_EMIT dlg.edits[0]->returnPressed();
  ASSERT_EQ(finished.size(), 1);
  EXPECT_TRUE(finished.at(0).at(0).toBool());
}

TEST(ManualExitDialog, LinesNameTheLegAndShowQuantityAndLastPrice) {
  auto leg = std::make_shared<engine::Trade>();
  leg->symbol = "NIFTY30JAN24500CE";
  // Shown as -1,800 and 101.25: the quantity keeps its sign and gets a digit group, and the price
  // has two decimals.
  auto with_leg = row("NIFTY30JAN24500CE", "ZR1234", -1800, 101.255);
  with_leg.trades.push_back(leg);
  ManualExitDialog dlg({with_leg, row("GOLD", "", 15, std::nullopt)});

  // A row with a trade is named by display_symbol of that trade; the GOLD row has none and falls
  // back to its own symbol.
  EXPECT_EQ(texts_of(dlg, QStringLiteral("manual_exit_name")),
            (QStringList{ui::display_symbol(*leg), QStringLiteral("GOLD")}));
  // An empty client id becomes "--", whereas a missing last price drops the whole LTP part.
  EXPECT_EQ(texts_of(dlg, QStringLiteral("manual_exit_detail")),
            (QStringList{QStringLiteral("ZR1234 · Qty -1,800 · LTP 101.25"), QStringLiteral("-- · Qty 15")}));
  for (const QLineEdit* e : dlg.edits) {
    EXPECT_TRUE(e->text().isEmpty()) << "the last price is never prefilled";
    EXPECT_EQ(e->placeholderText(), "Exit price");
    EXPECT_EQ(e->size(), QSize(120, 36));
  }
}
