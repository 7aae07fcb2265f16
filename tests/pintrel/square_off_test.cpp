// The scalper's answers to what the engine settles for it: Exit All over legs whose earlier order
// may still land (one question for those, the rest gone already), and a cancel of an entry part of
// which filled (the rest off, or plainly still working).

#include "pages_fixture.h"

#include "box_answers.h"
#include "held_leg.h"

#include "ui/held_exit.h"
#include "ui/pintrel/book_panel.h"
#include "ui/screen.h"

#include <QPushButton>

namespace velmora::pintrel_test {
namespace {

using ui::pintrel::BookPanel;
using ui_test::BoxAnswers;
using ui_test::hold_for_position_check;

class PintrelSquareOff : public PagesFixture {
 protected:
  void SetUp() override {
    PagesFixture::SetUp();
    svc->set_selected_keys({DHAN});
    book = host_page(new BookPanel(svc, [this](const QString& e) { sounds << e; }));
    QObject::connect(book, &BookPanel::acted, [this](const QString& t) { said.acted << t; });
    QObject::connect(book, &BookPanel::failed, [this](const QString& t) { said.failed << t; });
  }
  int row_of(const std::string& id) const {
    const auto& k = book->keys();
    const auto it = std::find(k.begin(), k.end(), id);
    return it == k.end() ? -1 : static_cast<int>(it - k.begin());
  }
  void idle() { VL_TRY_VERIFY(book->running() == 0); }
  int exits_of(const engine::Trade& leg) {
    int n = 0;
    for (const auto& s : log.copy()) n += s.token == leg.token && s.direction == "sell";
    return n;
  }
  fakes::ScriptedAdapter::BrokerOrder at_broker(const engine::Trade& leg) {
    for (const auto& o : adapter(DHAN)->orders())
      if (o.request.contract.token == leg.token && o.request.direction == "buy") return o;
    ADD_FAILURE() << "no entry of " << leg.symbol << " at the broker";
    return {};
  }

  BookPanel* book = nullptr;
  Said said;
  QStringList sounds;
};

// Exit All over a held leg and a free one: the free one goes at once, one question names the held
// one and its order; Yes exits it confirmed, No sends nothing and names it.
TEST_F(PintrelSquareOff, ExitAllAsksOnceForTheHeldLegsAfterTheRestWent) {
  svc->set_mode("live");
  for (const bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "Yes" : "No");
    // Strikes of their own each round: the broker's log counts exits by contract.
    const auto free = enter(yes ? 25'000 : 25'100, "CE")[0];
    const auto held = enter(yes ? 25'050 : 25'150, "CE")[0];
    hold_for_position_check(svc->ledger(), held.id, yes ? "VL-LOST-Y" : "VL-LOST-N");
    book->refresh();
    said = {};
    BoxAnswers answers(yes);
    // The free leg is out before the question is answered.
    answers.meanwhile = [&] { EXPECT_FALSE(svc->trade(free.id)->is_open()); };
    book->exit_all_btn->click();
    idle();
    ASSERT_EQ(answers.texts.size(), 1);
    // The leg by its contract and its account: the order book to look in is that account's.
    EXPECT_TRUE(answers.texts[0].contains(ui::display_symbol(held) + " on " + QString::fromStdString(held.broker) +
                                          " " + QString::fromStdString(held.client_id)))
        << answers.texts[0].toStdString();
    EXPECT_TRUE(answers.texts[0].contains(yes ? "VL-LOST-Y" : "VL-LOST-N")) << answers.texts[0].toStdString();
    EXPECT_FALSE(answers.texts[0].contains(ui::display_symbol(free))) << answers.texts[0].toStdString();
    EXPECT_EQ(exits_of(free), 1);
    if (yes) {
      EXPECT_FALSE(svc->trade(held.id)->is_open());
      EXPECT_EQ(exits_of(held), 1);
      EXPECT_EQ(said.acted, (QStringList{"Exit All sent for 1 position(s).", "Exit All sent for 1 position(s)."}));
      EXPECT_TRUE(said.failed.isEmpty()) << said.failed.join("|").toStdString();
    } else {
      EXPECT_TRUE(svc->trade(held.id)->is_open());
      EXPECT_EQ(exits_of(held), 0);
      EXPECT_EQ(said.acted, QStringList{"Exit All sent for 1 position(s)."});
      EXPECT_EQ(said.failed, QStringList{ui::held_exit_declined({{ui::display_symbol(held), {}, {}}})});
      ASSERT_TRUE(svc->engine().exit(held.id, std::nullopt, "MANUAL_EXIT", std::nullopt, true).ok);
    }
  }
}

// A cancel of a resting entry part of which filled: with the rest's cancel confirmed the screen says
// the position is open with what filled; while the broker still shows the rest working it says
// nothing was cancelled yet. Neither says the entry filled.
TEST_F(PintrelSquareOff, ACancelOfAPartFilledEntrySaysWhatBecameOfTheRest) {
  svc->set_mode("live");
  for (const bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "still working");
    adapter(DHAN)->fill_at_once = false;
    const auto leg = enter(confirmed ? 25'000 : 25'050, "CE")[0];
    book->refresh();
    ASSERT_EQ(book->button_at(row_of(leg.id), BookPanel::FIRST_ACTION)->text(), "Cancel");
    const auto entry = at_broker(leg);
    const std::int64_t part = entry.request.quantity / 3;
    ASSERT_GT(part, 0);
    adapter(DHAN)->fill(entry.id, 100.0, part);
    adapter(DHAN)->cancel_later = !confirmed;
    said = {};
    book->button_at(row_of(leg.id), BookPanel::FIRST_ACTION)->click();
    idle();
    const auto now = svc->trade(leg.id);
    ASSERT_TRUE(now);
    const QStringList lines = said.acted + said.failed;
    ASSERT_EQ(lines.size(), 1) << lines.join("|").toStdString();
    EXPECT_FALSE(lines[0].contains("filled")) << lines[0].toStdString();
    if (confirmed) {
      EXPECT_EQ(said.acted,
                QStringList{QStringLiteral("The rest of the entry was cancelled; the position is open with %1.").arg(part)});
      EXPECT_EQ(at_broker(leg).status, "cancelled");
      EXPECT_TRUE(now->is_open());
      EXPECT_EQ(now->open_quantity, part);
    } else {
      ASSERT_EQ(said.failed.size(), 1);
      EXPECT_TRUE(said.failed[0].startsWith("Nothing was cancelled yet")) << said.failed[0].toStdString();
      EXPECT_EQ(at_broker(leg).status, "open");
    }
    EXPECT_TRUE(sounds.isEmpty());
    adapter(DHAN)->cancel_later = false;
    adapter(DHAN)->carry_out_cancels();
    adapter(DHAN)->fill_at_once = true;
  }
}

}  // namespace
}  // namespace velmora::pintrel_test
