#include "ui/wendrel/analytics_view.h"
#include "analytics/analytics_fixture.h"
#include "data_dir_fixture.h"
#include "shell/app_context.h"
#include "ui/pages/analytics_page.h"
#include "ui/theme.h"
#include "ui/wendrel/common.h"

#include <QComboBox>
#include <QDateEdit>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "contrast.h"
#include "fakes/zone_guard.h"
#include "machine_zone.h"
#include "qt_wait.h"

using namespace velmora;
using namespace velmora::ui::wendrel;
using analytics::ClosedTrade;
using analytics::DayStat;

namespace {

engine::TimePoint local_noon(int y, int mo, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

ClosedTrade closed(const std::string& day, double pnl, const std::string& time = "10:15:30",
                   const std::string& symbol = "NIFTY", const std::string& direction = "buy") {
  ClosedTrade t;
  t.day = day;
  t.pnl = pnl;
  t.symbol = symbol;
  t.direction = direction;
  t.broker = "Dhan";
  t.client_id = "C1";
  t.closed_at = day + "T" + time + ".000";
  t.quantity = 75;
  t.entry_price = 100.0;
  t.exit_price = 100.0 + pnl / 75.0;
  t.exit_reason = "SL_HIT";
  return t;
}

// One day's trades as the store would roll them up.
DayStat day_of(const std::string& day, const std::vector<ClosedTrade>& trades) {
  DayStat r;
  r.day = day;
  r.symbol = trades.empty() ? "" : trades.front().symbol;
  r.broker = "Dhan";
  for (const auto& t : trades) r.add(t);
  return r;
}

// Builds the summary of a window from rows and detail through the metric functions themselves.
analytics::Summary summary_of(const std::vector<DayStat>& rows, const std::vector<ClosedTrade>& trades,
                              const AnalyticsQuery& q) {
  analytics::Summary s;
  s.metrics = analytics::compute_metrics(rows, trades);
  s.equity = analytics::equity_curve(rows);
  s.daily = analytics::daily_pnl(rows);
  s.by_symbol = analytics::breakdown(rows, analytics::BreakdownField::symbol);
  s.by_broker = analytics::breakdown(rows, analytics::BreakdownField::broker);
  s.trades = trades;
  s.start = q.start;
  s.end = q.end;
  return s;
}

// The worked example: +500 and -200 one day, -100 the next.
struct Served {
  std::vector<DayStat> rows;
  std::vector<ClosedTrade> trades;
};
Served worked_example() {
  const auto a = closed("2027-03-09", 500), b = closed("2027-03-09", -200, "11:00:00"), c = closed("2027-03-10", -100);
  return {{day_of("2027-03-09", {a, b}), day_of("2027-03-10", {c})}, {c, b, a}};
}

// Serves summaries from what a test gives it; records every ask; can hold each reply until released.
class FakeSource : public AnalyticsSource {
 public:
  explicit FakeSource(std::optional<std::string> app = std::string("wendrel")) : app_(std::move(app)) {}

  std::optional<std::string> app_type() const override { return app_; }

  analytics::Summary analytics_summary(const AnalyticsQuery& q) override {
    std::unique_lock lock(mu);
    asked.push_back(q);
    if (gated) {
      cv.wait(lock, [&] { return released > 0; });
      --released;
    }
    if (fail) throw std::runtime_error("database is locked");
    const Served& s = by_mode.count(q.mode.value_or("")) ? by_mode.at(q.mode.value_or("")) : serve;
    return summary_of(s.rows, s.trades, q);
  }
  std::vector<std::string> analytics_symbols() override {
    std::lock_guard g(mu);
    return symbols;
  }

  void release() {
    {
      std::lock_guard g(mu);
      ++released;
    }
    cv.notify_all();
  }
  std::size_t asks() {
    std::lock_guard g(mu);
    return asked.size();
  }
  AnalyticsQuery last() {
    std::lock_guard g(mu);
    return asked.back();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool gated = false;
  int released = 0;
  std::atomic<bool> fail{false};
  Served serve = worked_example();
  std::map<std::string, Served> by_mode;
  std::vector<std::string> symbols{"BANKNIFTY", "NIFTY"};
  std::vector<AnalyticsQuery> asked;

 private:
  std::optional<std::string> app_;
};

QStringList row_texts(const QTableWidget* t, int r) {
  QStringList out;
  for (int c = 0; c < t->columnCount(); ++c) out << (t->item(r, c) ? t->item(r, c)->text() : QString());
  return out;
}

class AnalyticsViewTest : public ::testing::Test {
 protected:
  // Closing times read as stored on a machine that runs on India's clock.
  velmora::test::MachineZone india_{velmora::test::INDIA_ZONE};
  void SetUp() override {
    ui::theme::apply_theme(ui::theme::SHELL_MODE);
    source = std::make_shared<FakeSource>();
  }
  std::unique_ptr<AnalyticsView> make(engine::TimePoint today = local_noon(2027, 3, 10)) {
    auto v = std::make_unique<AnalyticsView>(source, nullptr, [today] { return today; });
    v->resize(1100, 900);
    return v;
  }
  MetricCard* card(AnalyticsView& v, const char* key) {
    for (std::size_t i = 0; i < AnalyticsView::CARDS.size(); ++i)
      if (std::string(AnalyticsView::CARDS[i].key) == key) return v.cards[i];
    return nullptr;
  }
  // Shows the view's first read and waits for it to be drawn.
  void first_draw(AnalyticsView& v) {
    v.on_show();
    VL_TRY_COMPARE(v.draws(), 1);
  }

  std::shared_ptr<FakeSource> source;
};

TEST_F(AnalyticsViewTest, EachRangeAsksTheDaysEndingTodayOfTheInjectedClock) {
  struct Case {
    const char* range;
    const char* start;
  };
  // "Last 30 days" is chosen at first: it comes last so that each choice is a change.
  const Case cases[] = {{"Last 7 days", "2027-03-04"},
                        {"Last 90 days", "2026-12-11"},
                        {"Last year", "2026-03-11"},
                        {"Last 30 days", "2027-02-09"}};
  auto v = make();
  std::size_t asks = 0;
  for (const auto& c : cases) {
    v->range_box->setCurrentText(QString::fromUtf8(c.range));
    ++asks;
    VL_TRY_VERIFY(source->asks() == asks && !v->reading());
    EXPECT_EQ(source->last().start, c.start) << c.range;
    EXPECT_EQ(source->last().end, "2027-03-10") << c.range;
    EXPECT_EQ(v->performance->subtitle->text(), QString::fromUtf8(c.start) + " to 2027-03-10") << c.range;
  }
  EXPECT_FALSE(v->from_date->isVisibleTo(v.get()));
  EXPECT_EQ(v->product_box, nullptr);  // a source of one tool offers no product picker
}

// 19:00 UTC on 14 Dec is already 15 Dec in India: the window ends on India's day whatever the
// machine's zone, and the date boxes reach it.
TEST_F(AnalyticsViewTest, TodayIsIndiasDayOnAnyMachineClock) {
  const auto instant = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours{19};
  for (const char* zone : {"UTC0", "XST5", "IST-5:30", "JST-9"}) {
    SCOPED_TRACE(zone);
    fakes::ZoneGuard guard(zone);
    auto v = make(instant);
    const std::size_t before = source->asks();
    v->range_box->setCurrentText(QStringLiteral("Last 7 days"));
    VL_TRY_VERIFY(source->asks() == before + 1 && !v->reading());
    EXPECT_EQ(source->last().start, "2026-12-09");
    EXPECT_EQ(source->last().end, "2026-12-15");
    EXPECT_EQ(v->to_date->maximumDate(), QDate(2026, 12, 15));
  }
}

TEST_F(AnalyticsViewTest, TheDateBoxThatMovedWinsAndTheOtherFollows) {
  auto v = make();
  v->range_box->setCurrentText(QStringLiteral("Custom dates\u2026"));
  VL_TRY_VERIFY(!v->reading() && source->asks() == 1);
  EXPECT_TRUE(v->from_date->isVisibleTo(v.get()));
  EXPECT_EQ(source->last().start, "2027-02-09");
  EXPECT_EQ(source->last().end, "2027-03-10");
  EXPECT_EQ(v->to_date->maximumDate(), QDate(2027, 3, 10));

  int from_changes = 0, to_changes = 0;
  QObject::connect(v->from_date, &QDateEdit::dateChanged, [&] { ++from_changes; });
  QObject::connect(v->to_date, &QDateEdit::dateChanged, [&] { ++to_changes; });

  struct Case {
    const char* name;
    bool move_from;
    QDate set;
    QDate from, to;
  };
  const Case cases[] = {
      {"to earlier, still after from", false, QDate(2027, 3, 1), QDate(2027, 2, 9), QDate(2027, 3, 1)},
      {"from past to drags to", true, QDate(2027, 3, 5), QDate(2027, 3, 5), QDate(2027, 3, 5)},
      {"to before from drags from", false, QDate(2027, 2, 20), QDate(2027, 2, 20), QDate(2027, 2, 20)},
      {"to past the last day stops there", false, QDate(2027, 4, 1), QDate(2027, 2, 20), QDate(2027, 3, 10)},
  };
  for (const auto& c : cases) {
    from_changes = to_changes = 0;
    (c.move_from ? v->from_date : v->to_date)->setDate(c.set);
    VL_TRY_VERIFY(!v->reading());
    EXPECT_EQ(v->from_date->date(), c.from) << c.name;
    EXPECT_EQ(v->to_date->date(), c.to) << c.name;
    // The box that followed raised no change of its own.
    EXPECT_EQ(c.move_from ? to_changes : from_changes, 0) << c.name;
    EXPECT_EQ(source->last().start, c.from.toString(Qt::ISODate).toStdString()) << c.name;
    EXPECT_EQ(source->last().end, c.to.toString(Qt::ISODate).toStdString()) << c.name;
  }
}

TEST(CardText, EachKindReadsAndColoursItsValue) {
  struct Case {
    CardKind kind;
    std::optional<double> value;
    const char* text;
    QString color;
  };
  const Case cases[] = {
      {CardKind::ratio, std::nullopt, "--", "MUTED"},  // a profit factor without any losing trade
      {CardKind::ratio, 0.8, "0.80", ROSE},
      {CardKind::ratio, 1.0, "1.00", EMERALD},
      {CardKind::ratio, 0.0, "0.00", "TEXT"},
      {CardKind::minutes, 59.6, "60m", "TEXT"},
      {CardKind::minutes, 60.0, "1.0h", "TEXT"},
      {CardKind::minutes, 135.0, "2.2h", "TEXT"},
      {CardKind::minutes, 0.0, "0m", "TEXT"},
      {CardKind::percent, 100.0 / 3.0, "33.3%", "TEXT"},
      {CardKind::whole, 12345.9, "12,345", "TEXT"},
      {CardKind::decimal, 1.5, "1.50", "TEXT"},
      {CardKind::money, -150.0, "-150.00", "TEXT"},
      {CardKind::money_signed, -200.0, "-200.00", ROSE},
      {CardKind::money_signed, 0.0, "0.00", EMERALD},
      {CardKind::money_signed, std::numeric_limits<double>::quiet_NaN(), "--", "MUTED"},
  };
  for (const auto& c : cases) {
    const auto [text, color] = card_text(c.kind, c.value);
    EXPECT_EQ(text, QString::fromUtf8(c.text)) << c.text;
    EXPECT_EQ(color, c.color) << c.text;
  }
}

TEST_F(AnalyticsViewTest, TheWorkedExampleFillsCardsTablesAndNote) {
  auto v = make();
  for (MetricCard* c : v->cards) EXPECT_EQ(c->value->text(), "--");  // nothing is read at construction
  EXPECT_EQ(source->asks(), 0u);
  first_draw(*v);
  struct Expect {
    const char* key;
    const char* text;
    QString color;
  };
  const Expect expected[] = {
      {"total_pnl", "200.00", EMERALD},  {"total_trades", "3", "TEXT"},    {"win_rate", "33.3%", "TEXT"},
      {"avg_win", "500.00", "TEXT"},     {"avg_loss", "150.00", "TEXT"},   {"profit_factor", "1.67", EMERALD},
      {"expectancy", "66.67", EMERALD},  {"worst_trade", "-200.00", ROSE}, {"max_drawdown", "300.00", "TEXT"},
      {"recovery_factor", "0.67", ROSE}, {"sharpe_like", "0.35", ROSE},    {"avg_trades_per_day", "1.50", "TEXT"},
      {"positive_days", "1", "TEXT"},    {"negative_days", "1", "TEXT"},   {"max_consecutive_losses", "2", "TEXT"},
  };
  for (const auto& e : expected) {
    MetricCard* c = card(*v, e.key);
    ASSERT_NE(c, nullptr) << e.key;
    EXPECT_EQ(c->value->text(), e.text) << e.key;
    EXPECT_EQ(c->value_color, e.color) << e.key;
  }
  ASSERT_EQ(v->trades->rowCount(), 3);
  EXPECT_EQ(row_texts(v->trades, 0),
            (QStringList{"2027-03-10 10:15:30", "NIFTY", "C1", "BUY", "75", "100.00", "98.67", "-100.00", "Sl Hit"}));
  ASSERT_EQ(v->by_broker->rowCount(), 1);
  EXPECT_EQ(row_texts(v->by_broker, 0), (QStringList{"Dhan", "3", "1", "2", "200.00"}));
  EXPECT_TRUE(v->detail_note->text().startsWith("3 closed trade(s) listed. Per-trade rows are kept for 90 days"));
  EXPECT_FALSE(v->detail_note->text().contains("streaks"));
  EXPECT_EQ(v->symbol_box->count(), 3);
  EXPECT_EQ(v->symbol_box->itemText(2), "NIFTY");

  // Choosing a symbol asks for it; a symbol list that no longer holds it falls back to all.
  v->symbol_box->setCurrentText("NIFTY");
  VL_TRY_VERIFY(source->asks() == 2 && !v->reading());
  EXPECT_EQ(source->last().symbol, "NIFTY");
  {
    std::lock_guard g(source->mu);
    source->symbols = {"BANKNIFTY"};
  }
  v->refresh_btn->click();
  VL_TRY_VERIFY(source->asks() == 3 && !v->reading());
  EXPECT_EQ(v->symbol_box->count(), 2);
  EXPECT_EQ(v->symbol_box->currentIndex(), 0);
  EXPECT_EQ(source->asks(), 3u);  // rebuilding the list raised no read of its own
}

// Counts the separate runs of `colour` along one row of an image.
int runs_on_row(const QImage& img, int y, const QColor& colour) {
  int runs = 0;
  bool in = false;
  for (int x = 0; x < img.width(); ++x) {
    const bool hit = img.pixelColor(x, y).rgb() == colour.rgb();
    if (hit && !in) ++runs;
    in = hit;
  }
  return runs;
}

TEST_F(AnalyticsViewTest, OneDayGivesTheCurvesEmptyTextAndOneBar) {
  source->serve = {{day_of("2027-03-10", {closed("2027-03-10", 250)})}, {closed("2027-03-10", 250)}};
  auto v = make();
  first_draw(*v);
  const QImage curve = v->equity->grab().toImage();
  const QImage bars = v->bars->grab().toImage();
  // Only the centred text is drawn: nothing by the left edge, where a curve's axis figures go.
  int drawn = 0, by_axis = 0;
  const QRgb surface = QColor(ui::theme::SURFACE).rgb();
  for (int y = 0; y < curve.height(); ++y)
    for (int x = 0; x < curve.width(); ++x) {
      if (curve.pixelColor(x, y).rgb() == surface) continue;
      ++drawn;
      by_axis += x < 40;
    }
  EXPECT_GT(drawn, 0);
  EXPECT_EQ(by_axis, 0);
  EXPECT_EQ(runs_on_row(bars, bars.height() / 2 - 2, QColor(EMERALD)), 1);
  // Trades there are, on one day: the text says the curve is per day rather than "not enough trades".
  EXPECT_EQ(v->equity->empty_text(), ui::wendrel::EquityChart::ONE_DAY_TEXT);
  v->equity->set_points({});
  EXPECT_EQ(v->equity->empty_text(), ui::wendrel::EquityChart::EMPTY_TEXT);
}

TEST_F(AnalyticsViewTest, FiftyFiveDaysGiveTheLastFortyBars) {
  std::vector<DayStat> rows;
  QDate d(2027, 1, 15);
  for (int i = 0; i < 55; ++i, d = d.addDays(1)) {
    const std::string day = d.toString(Qt::ISODate).toStdString();
    rows.push_back(day_of(day, {closed(day, 100.0 + i)}));
  }
  source->serve = {rows, {}};
  auto v = make();
  first_draw(*v);
  ASSERT_EQ(v->bars->days().size(), 40u);
  EXPECT_EQ(v->bars->days().front().first, rows[15].day);
  const QImage bars = v->bars->grab().toImage();
  ASSERT_GE(bars.width(), 16 + 40 * 3);  // slots of 3 px or more keep the bars apart
  EXPECT_EQ(runs_on_row(bars, bars.height() / 2 - 2, QColor(EMERALD)), 40);
}

TEST_F(AnalyticsViewTest, DrawdownShadingStartsFromTheFirstPoint) {
  // A first day's loss, a rise, then a fall from the higher point.
  std::vector<analytics::EquityPoint> points{
      {"2027-03-08", -100, -100, -100}, {"2027-03-09", 300, 200, 0}, {"2027-03-10", -150, 50, -150}};
  EquityChart chart;
  chart.resize(462, 200);  // plot 62..452 wide, 10..180 high; -100..200 over 170 px
  chart.set_points(points);
  const QImage img = chart.grab().toImage();
  const QColor surface(ui::theme::SURFACE);
  const auto tinted = [&](int x, int y) {
    const QColor c = img.pixelColor(x, y);
    return c.rgb() != surface.rgb() && c.red() > c.green();
  };
  // Left of the rise, between the first point and zero: no peak above it yet.
  EXPECT_FALSE(tinted(70, 150));
  // Under the second point's peak, above the fall that follows it.
  EXPECT_TRUE(tinted(400, 40));
}

TEST_F(AnalyticsViewTest, AReplyForFiltersThatHaveSinceChangedIsNotDrawn) {
  Served live = worked_example();
  source->by_mode["live"] = live;
  source->serve = {{day_of("2027-03-10", {closed("2027-03-10", 9000)})}, {closed("2027-03-10", 9000)}};
  source->gated = true;
  auto v = make();
  v->on_show();
  VL_TRY_COMPARE(source->asks(), 1u);   // the older read, for both books, is held
  v->mode_box->setCurrentText("Live");  // a newer ask while it runs
  v->refresh_btn->click();              // and another: both coalesce into one more read
  EXPECT_EQ(source->asks(), 1u);
  source->release();  // the older reply arrives after the newer ask
  VL_TRY_COMPARE(source->asks(), 2u);
  EXPECT_EQ(v->draws(), 0);
  EXPECT_EQ(card(*v, "total_pnl")->value->text(), "--");
  EXPECT_EQ(source->last().mode, std::optional<std::string>("live"));
  source->release();
  VL_TRY_COMPARE(v->draws(), 1);
  EXPECT_EQ(card(*v, "total_pnl")->value->text(), "200.00");
  VL_TRY_VERIFY(!v->reading());
  EXPECT_EQ(source->asks(), 2u);
}

TEST_F(AnalyticsViewTest, AFailingSourceChangesNothing) {
  auto v = make();
  first_draw(*v);
  const auto snapshot = [&] {
    QStringList s;
    for (MetricCard* c : v->cards) s << c->value->text() + c->value_color;
    for (QTableWidget* t : {v->trades, v->by_symbol, v->by_broker})
      for (int r = 0; r < t->rowCount(); ++r) s << row_texts(t, r);
    s << v->performance->subtitle->text() << v->detail_note->text() << QString::number(v->symbol_box->count());
    s << QString::number(v->equity->points().size()) << QString::number(v->bars->days().size());
    return s;
  };
  const QStringList before = snapshot();
  source->fail = true;
  {
    std::lock_guard g(source->mu);
    source->symbols = {"CRUDEOIL"};
  }
  source->serve = {};
  v->range_box->setCurrentText("Last 7 days");
  VL_TRY_VERIFY(source->asks() == 2 && !v->reading());
  EXPECT_EQ(v->draws(), 1);
  EXPECT_EQ(snapshot(), before);
  // The next good read draws again.
  source->fail = false;
  v->refresh_btn->click();
  VL_TRY_COMPARE(v->draws(), 2);
  EXPECT_EQ(card(*v, "total_trades")->value->text(), "0");
}

TEST_F(AnalyticsViewTest, ARestyleRepaintsTheFrameAndTheCardsAtOnceAndTheRowsAtTheNextRefresh) {
  auto v = make();
  first_draw(*v);
  using ui::theme::DARK;
  using ui::theme::LIGHT;
  MetricCard* trades_card = card(*v, "total_trades");
  ASSERT_TRUE(trades_card->value->styleSheet().contains(LIGHT.TEXT));
  ASSERT_EQ(v->trades->item(0, 1)->foreground().color(), QColor(LIGHT.TEXT));
  const QString trades_text = trades_card->value->text();

  ui::theme::apply_theme("dark");
  v->_style();
  EXPECT_TRUE(v->header->styleSheet().contains(DARK.SURFACE));
  EXPECT_TRUE(v->title_label->styleSheet().contains(DARK.TEXT));
  EXPECT_TRUE(v->daily_caption->styleSheet().contains(DARK.MUTED));
  EXPECT_TRUE(trades_card->styleSheet().contains(DARK.SURFACE_2));
  // The cards' figures take the new colours at once; rows already written keep theirs until the
  // next refresh.
  EXPECT_TRUE(trades_card->value->styleSheet().contains(DARK.TEXT));
  EXPECT_EQ(trades_card->value->text(), trades_text);
  EXPECT_EQ(v->trades->item(0, 1)->foreground().color(), QColor(LIGHT.TEXT));

  v->refresh();
  VL_TRY_COMPARE(v->draws(), 2);
  EXPECT_TRUE(trades_card->value->styleSheet().contains(DARK.TEXT));
  EXPECT_EQ(v->trades->item(0, 1)->foreground().color(), QColor(DARK.TEXT));
  EXPECT_EQ(v->trades->item(0, 7)->foreground().color(), QColor(ROSE));
  ui::theme::apply_theme(ui::theme::SHELL_MODE);
}

// On the shell's Analytics page every text reads on the shell's grounds whichever theme a tool
// switched to, figures drawn after the switch included.
TEST_F(AnalyticsViewTest, OnAShellPageEveryTextReadsWhateverTheToolsTheme) {
  QWidget host;  // a ground like the shell's window
  host.setObjectName(QStringLiteral("main_window"));
  host.setStyleSheet(QStringLiteral("QWidget#main_window { background: %1; }").arg(ui::theme::LIGHT.BG));
  ui::theme::pin_shell_theme(&host);
  auto v = make();
  (new QVBoxLayout(&host))->addWidget(v.get());
  host.resize(1300, 1000);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  first_draw(*v);
  int draws = 1;
  for (const char* mode : {"dark", "light"}) {
    ui::theme::apply_theme(QString::fromLatin1(mode));
    {
      const ui::theme::ShellPalette shell;  // as the shell's window restyles its pages
      ui::theme::restyle_tree(&host);
    }
    v->refresh();
    ++draws;
    VL_TRY_COMPARE(v->draws(), draws);
    QCoreApplication::processEvents();
    const auto low = contrast::low_contrast(v.get());
    EXPECT_TRUE(low.empty()) << mode << ":\n" << contrast::describe(low).toStdString();
  }
  ui::theme::apply_theme(ui::theme::SHELL_MODE);
}

TEST_F(AnalyticsViewTest, ClosingTheViewMidReadLeavesTheSourceToTheWorker) {
  source->gated = true;
  auto v = make();
  v->on_show();
  VL_TRY_COMPARE(source->asks(), 1u);
  std::weak_ptr<FakeSource> alive = source;
  v.reset();                      // the window closes while the read waits
  source.reset();                 // and its host lets the source go
  ASSERT_FALSE(alive.expired());  // the worker still holds it
  alive.lock()->release();
  VL_TRY_VERIFY(alive.expired());  // the read ran to its end and let it go; nothing was drawn anywhere
}

TEST_F(AnalyticsViewTest, OnlyASourceOfEveryToolOffersTheProductPicker) {
  source = std::make_shared<FakeSource>(std::nullopt);
  auto v = make();
  ASSERT_NE(v->product_box, nullptr);
  QStringList labels;
  for (int i = 0; i < v->product_box->count(); ++i) labels << v->product_box->itemText(i);
  EXPECT_EQ(labels, (QStringList{"All products", "Wendrel", "Pintrel"}));
  v->on_show();
  VL_TRY_VERIFY(source->asks() == 1 && !v->reading());
  EXPECT_EQ(source->last().app_type, std::nullopt);
  v->product_box->setCurrentText("Pintrel");
  VL_TRY_VERIFY(source->asks() == 2 && !v->reading());
  EXPECT_EQ(source->last().app_type, std::optional<std::string>("pintrel"));
}

// ---- the shell's page over a real ledger --------------------------------------------------------

class AnalyticsPageTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    ui::theme::apply_theme(ui::theme::SHELL_MODE);
    platform_api::LoginResult login;
    platform_api::BrokerAccount a;
    a.broker = "Dhan";
    a.client_id = "C1";
    login.broker_accounts.push_back(a);
    ctx_ = shell::AppContext::create(std::move(login));
  }
  std::shared_ptr<shell::AppContext> ctx_;
};

TEST_F(AnalyticsPageTest, AHeldWriteLockNeverStopsTheGuiThreadAndTheFiguresArriveAfterIt) {
  analytics::testing::TempLedger db;
  using analytics::testing::Leg;
  db.add(Leg("w1").closed("2027-03-09T10:00:00.000").gain(500).book("live"));
  db.add(Leg("w2").closed("2027-03-09T11:00:00.000").gain(-200));
  db.add(Leg("p1").closed("2027-03-10T10:00:00.000").gain(-100).app("pintrel"));
  db.add(Leg("x1").closed("2027-03-10T10:00:00.000").gain(7000).account("Zerodha:Z9").sym("SENSEX"));  // not ours
  const std::filesystem::path path = db.ledger().path();

  std::mutex mu;
  std::condition_variable cv;
  bool locked = false, let_go = false;
  std::thread holder([&] {
    SQLite::Database conn(path.string(), SQLite::OPEN_READWRITE);
    conn.exec("BEGIN IMMEDIATE");
    {
      std::lock_guard g(mu);
      locked = true;
    }
    cv.notify_all();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return let_go; });
    conn.exec("ROLLBACK");
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return locked; });
  }

  int ticks = 0;
  QTimer beat;
  beat.setInterval(50);
  QObject::connect(&beat, &QTimer::timeout, [&] { ++ticks; });
  beat.start();

  const auto today = local_noon(2027, 3, 10);
  ui::AnalyticsPage page(
      ctx_.get(), nullptr, [today] { return today; }, [path] { return path; });
  page.resize(1200, 900);
  page.show();  // showing the page asks for the last 30 days at once
  VL_TRY_VERIFY(ticks >= 10);
  EXPECT_TRUE(page.analytics->reading());
  EXPECT_EQ(page.analytics->draws(), 0);
  {
    std::lock_guard g(mu);
    let_go = true;
  }
  cv.notify_all();
  holder.join();

  VL_TRY_COMPARE_WITH_TIMEOUT(page.analytics->draws(), 1, 15000);
  const auto text_of = [&](const char* key) {
    for (std::size_t i = 0; i < AnalyticsView::CARDS.size(); ++i)
      if (std::string(AnalyticsView::CARDS[i].key) == key) return page.analytics->cards[i]->value->text();
    return QString();
  };
  EXPECT_EQ(text_of("total_trades"), "3");  // both tools and books, never the other user's account
  EXPECT_EQ(text_of("total_pnl"), "200.00");
  EXPECT_EQ(page.analytics->performance->subtitle->text(), "2027-02-09 to 2027-03-10");
  EXPECT_EQ(page.analytics->trades->rowCount(), 3);
  ASSERT_EQ(page.analytics->symbol_box->count(), 2);  // the other user's symbol is not offered
  EXPECT_EQ(page.analytics->symbol_box->itemText(1), "NIFTY24D1924000CE");

  // One tool narrows every figure.
  page.analytics->product_box->setCurrentText("Pintrel");
  VL_TRY_COMPARE_WITH_TIMEOUT(page.analytics->draws(), 2, 15000);
  EXPECT_EQ(text_of("total_trades"), "1");
  EXPECT_EQ(text_of("total_pnl"), "-100.00");
  page.shutdown();
}

}  // namespace
