/*
 * Checks the activity log view against an in-memory source: what it lists under each filter, what
 * it copies, when it polls and how it restyles. Each test fills the source, builds a hidden view
 * through the fixture, sets off a read or copy, and waits for it to finish before looking at the
 * table, subtitle or clipboard. That wait matters because results arrive after the triggering call
 * returns. The source's lines and failure switch can be changed between steps, which is how stale
 * and failed reads are staged.
 */
#include "ui/wendrel/logs_view.h"
#include "ui/kit/widgets.h"
#include "ui/theme.h"
#include "ui/wendrel/common.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QTableWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "machine_zone.h"
#include "qt_wait.h"

using namespace velmora;
using namespace velmora::ui::wendrel;
using velmora::base::ActivityRecord;

namespace {

// Serves today's lines the way the diary does: newest first, one severity when asked, at most 500.
class FakeSource : public ActivitySource {
 public:
  // The lock covers the whole pass, so a test swapping the lines never changes them under a
  // running read. Rows keep the order they were given; nothing is sorted here.
  std::vector<ActivityRecord> activity_rows(std::optional<std::string> severity) override {
    ++calls;
    std::lock_guard g(mu);
    if (fail) throw std::runtime_error("diary is locked");
    std::vector<ActivityRecord> out;
    for (const auto& r : lines) {
      if (severity && r.severity != *severity) continue;
      // Checked after the severity test, so the 500 counts matching rows only: an error older than
      // 500 info lines is still returned when errors are asked for.
      if (out.size() == 500) break;
      out.push_back(r);
    }
    return out;
  }
  void set(std::vector<ActivityRecord> rows) {
    std::lock_guard g(mu);
    lines = std::move(rows);
  }

  std::mutex mu;
  std::vector<ActivityRecord> lines;
  std::atomic<bool> fail{false};
  std::atomic<int> calls{0};
};

// A mode of nullopt makes a platform-wide line, which the view lists with a blank book column.
ActivityRecord line(const char* at, std::optional<std::string> mode, const char* severity, const char* message,
                    const char* scope = "app") {
  ActivityRecord r;
  r.at = at;
  r.app_type = "wendrel";
  r.mode = std::move(mode);
  r.scope = scope;
  r.severity = severity;
  r.message = message;
  return r;
}

// The order and mix matter, since tests address rows by index: two live, one paper and two without
// a mode, with the errors first and last.
std::vector<ActivityRecord> day() {
  return {line("2026-12-14T11:02:03", "live", "error", "\U0001F6A8 Exit rejected by broker"),
          line("2026-12-14T10:40:00", std::nullopt, "info", "Dhan C1 connected", "platform"),
          line("2026-12-14T10:30:10", "paper", "warning", "\u26A0\uFE0F Stop loss moved"),
          line("2026-12-14T10:00:00", "live", "info", "Bought 75 NIFTY 18 Dec 24000 CE"),
          line("2026-12-14T09:59:00", std::nullopt, "error", "\U0001F6A8 Zerodha Z9 dropped", "platform")};
}

class LogsViewTest : public ::testing::Test {
 protected:
  // The lines' times read as stored on a machine that runs on India's clock.
  velmora::test::MachineZone india_{velmora::test::INDIA_ZONE};
  void SetUp() override {
    ui::theme::apply_theme(ui::theme::SHELL_MODE);
    source = std::make_shared<FakeSource>();
  }
  std::unique_ptr<LogsView> make() {
    auto v = std::make_unique<LogsView>(source);
    v->resize(900, 500);
    return v;
  }
  // Waits only for work already in flight; with none begun it returns at once. A timeout records a
  // failure but lets the test go on.
  void settle(LogsView* v) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !v->reading() && !v->copying(); }, 5000));
    QCoreApplication::processEvents();
  }
  // Taking the count before the refresh makes the wait demand a new read, not just an idle view
  // that has yet to start one.
  void read(LogsView* v) {
    const int before = v->reads_started();
    v->refresh();
    EXPECT_TRUE(QTest::qWaitFor([&] { return v->reads_started() > before && !v->reading(); }, 5000));
  }
  // Every cell needs an item, even a blank one, because the item is dereferenced unchecked.
  QStringList column(LogsView* v, int c) {
    QStringList out;
    for (int r = 0; r < v->table->rowCount(); ++r) out << v->table->item(r, c)->text();
    return out;
  }

  std::shared_ptr<FakeSource> source;
};

}  // namespace

TEST_F(LogsViewTest, FiltersNarrowTheLines) {
  source->set(day());
  auto v = make();
  EXPECT_EQ(v->title_label->text(), "Activity Logs");
  EXPECT_EQ(v->panel->title->text(), "Today");
  read(v.get());
  EXPECT_EQ(v->panel->subtitle->text(), "5 line(s)");
  EXPECT_EQ(column(v.get(), 0), (QStringList{"11:02:03", "10:40:00", "10:30:10", "10:00:00", "09:59:00"}));
  EXPECT_EQ(column(v.get(), 1), (QStringList{"LIVE", "", "FWD", "LIVE", ""}));
  // Severity colours the message: row 0 is an error, row 2 a warning, row 3 plain info.
  EXPECT_EQ(v->table->item(0, 2)->foreground().color(), QColor(ROSE));
  EXPECT_EQ(v->table->item(2, 2)->foreground().color(), QColor(AMBER_TXT));
  EXPECT_EQ(v->table->item(3, 2)->foreground().color(), QColor(ui::theme::TEXT));
  EXPECT_EQ(v->table->item(0, 1)->foreground().color(), QColor(INDIGO));

  // Goes through the filter control rather than set_filter, so its link to the view is tested too.
  v->filters->set_current_item(QStringLiteral("live"));
  settle(v.get());
  EXPECT_EQ(column(v.get(), 2), (QStringList{"\U0001F6A8 Exit rejected by broker", "Bought 75 NIFTY 18 Dec 24000 CE"}));
  v->filters->set_current_item(QStringLiteral("paper"));
  settle(v.get());
  EXPECT_EQ(column(v.get(), 1), (QStringList{"FWD"}));
  // Problems: errors of both books and platform-wide, no warnings.
  v->filters->set_current_item(QStringLiteral("error"));
  settle(v.get());
  EXPECT_EQ(column(v.get(), 0), (QStringList{"11:02:03", "09:59:00"}));

  // Coming back to the view shows All again.
  v->on_show();
  settle(v.get());
  EXPECT_EQ(v->filter(), "all");
  EXPECT_EQ(v->filters->current_item(), "all");
  EXPECT_EQ(v->table->rowCount(), 5);
}

TEST_F(LogsViewTest, TheLimitAppliesBeforeTheBookFilter) {
  std::vector<ActivityRecord> lines;
  lines.push_back(line("2026-12-14T12:00:00", "live", "info", "newest live"));
  // Of 551 lines the source returns the first 500: one live and 499 paper. The 30 older live lines
  // fall past the cap, so the live filter is left with one row.
  for (int i = 0; i < 520; ++i) lines.push_back(line("2026-12-14T11:00:00", "paper", "info", "paper"));
  for (int i = 0; i < 30; ++i) lines.push_back(line("2026-12-14T09:00:00", "live", "info", "older live"));
  source->set(lines);
  auto v = make();
  v->set_filter(QStringLiteral("live"));
  settle(v.get());
  EXPECT_EQ(column(v.get(), 2), (QStringList{"newest live"}));
}

TEST_F(LogsViewTest, EmptyDayAndAFailedReadLeaveSensibleScreens) {
  auto v = make();
  read(v.get());
  EXPECT_FALSE(v->empty->isHidden());
  EXPECT_TRUE(v->table->isHidden());
  EXPECT_EQ(v->empty->text(), "Nothing has happened yet today.");
  EXPECT_EQ(v->panel->subtitle->text(), "0 line(s)");

  source->set(day());
  read(v.get());
  EXPECT_EQ(v->table->rowCount(), 5);
  // The read now throws, yet it must still end, and the five rows already listed must stay.
  source->fail = true;
  read(v.get());
  EXPECT_EQ(v->table->rowCount(), 5);
  EXPECT_EQ(v->panel->subtitle->text(), "5 line(s)");
}

TEST_F(LogsViewTest, CopyTakesTheFilteredLinesAfresh) {
  source->set(day());
  auto v = make();
  v->set_filter(QStringLiteral("paper"));
  settle(v.get());
  v->copy();
  settle(v.get());
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("10:30:10  \u26A0\uFE0F Stop loss moved"));
  EXPECT_EQ(v->panel->subtitle->text(), "1 line(s) copied");

  v->set_filter(QStringLiteral("all"));
  settle(v.get());
  v->copy();
  settle(v.get());
  // Five lines joined by newlines split into five parts; a trailing newline would make six.
  EXPECT_EQ(QApplication::clipboard()->text().split('\n').size(), 5);
  EXPECT_FALSE(QApplication::clipboard()->text().endsWith('\n'));

  // No refresh follows, so an empty clipboard shows that copying asks the source again instead of
  // using the listed rows.
  source->set({});
  v->copy();
  settle(v.get());
  EXPECT_EQ(QApplication::clipboard()->text(), "");
  EXPECT_EQ(v->panel->subtitle->text(), "0 line(s) copied");

  // A failed read leaves the clipboard and the subtitle alone.
  QApplication::clipboard()->setText(QStringLiteral("kept"));
  source->fail = true;
  v->copy();
  settle(v.get());
  EXPECT_EQ(QApplication::clipboard()->text(), "kept");
  EXPECT_EQ(v->panel->subtitle->text(), "0 line(s) copied");
}

TEST_F(LogsViewTest, ReadsOnlyWhileShown) {
  auto v = make();
  EXPECT_FALSE(v->timer->isActive());
  EXPECT_EQ(v->reads_started(), 0);
  v->show();
  EXPECT_TRUE(v->timer->isActive());
  EXPECT_EQ(v->timer->interval(), 2000);
  EXPECT_EQ(v->reads_started(), 1);  // showing reads at once
  v->hide();
  EXPECT_FALSE(v->timer->isActive());
  settle(v.get());
  v->show();
  // Unlike the hide above, this stops the timer while the view is still shown.
  v->shutdown();
  EXPECT_FALSE(v->timer->isActive());
  settle(v.get());
}

TEST_F(LogsViewTest, RestyleKeepsTheEmptyLabelMuted) {
  auto v = make();
  ui::theme::apply_theme(QStringLiteral("dark"));
  v->_style();
  EXPECT_TRUE(v->empty->styleSheet().contains(ui::theme::MUTED));
  EXPECT_TRUE(v->header->styleSheet().contains(ui::theme::SURFACE));
  // A second pass in the same theme must keep the muted colour as well.
  v->_style();
  EXPECT_TRUE(v->empty->styleSheet().contains(ui::theme::MUTED));
  // The theme is shared by the whole process, so the shell's own is put back for later tests.
  ui::theme::apply_theme(ui::theme::SHELL_MODE);
}
