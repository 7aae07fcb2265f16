#pragma once

// Hand-made chain views for the chain panel's tests, and a panel on its own data folder (the view
// file lives there) shown offscreen at a fixed size.

#include "data_dir_fixture.h"
#include "qt_wait.h"

#include "marketdata/option_chain.h"
#include "ui/theme.h"
#include "ui/wendrel/chain_panel.h"

#include <QApplication>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace chain_test {

using velmora::marketdata::ChainRow;
using velmora::marketdata::ChainView;
using velmora::marketdata::Date;
using velmora::marketdata::Quote;
using velmora::marketdata::Tick;

inline Date expiry_date() { return Date{std::chrono::year(2026), std::chrono::month(12), std::chrono::day(22)}; }

// A quote with a tick at that price (a tick without a price when ltp is 0).
inline Quote quote(double ltp) {
  Quote q;
  Tick t;
  t.ltp = ltp;
  t.ts = 1.0;
  q.tick = t;
  return q;
}

// Every strike listed on both sides and priced: the CE cheaper the higher the strike.
inline ChainView view_of(const std::vector<double>& strikes, double atm, const std::string& underlying = "NIFTY") {
  ChainView v;
  v.underlying = underlying;
  v.expiry = expiry_date();
  v.reference = atm + 12.35;
  v.reference_stale = false;
  v.atm = atm;
  for (double k : strikes) {
    ChainRow r;
    r.strike = k;
    r.ce = quote(std::max(1.0, 30000.0 - k) / 20.0);
    r.pe = quote(std::max(1.0, k - 18000.0) / 20.0);
    r.is_atm = k == atm;
    v.rows.push_back(std::move(r));
  }
  return v;
}

// `each_side` strikes either side of atm, step 50.
inline ChainView window(double atm, int each_side, const std::string& underlying = "NIFTY") {
  std::vector<double> strikes;
  for (int i = -each_side; i <= each_side; ++i) strikes.push_back(atm + 50.0 * i);
  return view_of(strikes, atm, underlying);
}

// Every price moved, nothing else.
inline ChainView ticked(ChainView v, double by = 0.35) {
  for (auto& r : v.rows) {
    if (r.ce && r.ce->tick && r.ce->tick->ltp > 0) r.ce->tick->ltp += by;
    if (r.pe && r.pe->tick && r.pe->tick->ltp > 0) r.pe->tick->ltp += by;
  }
  return v;
}

inline int row_of(const ChainView& v, double strike) {
  for (std::size_t i = 0; i < v.rows.size(); ++i)
    if (v.rows[i].strike == strike) return static_cast<int>(i);
  return -1;
}

// The B and S buttons of a cell, in that order.
inline std::vector<QPushButton*> buttons_at(QTableWidget* t, int row, int column) {
  QWidget* w = t->cellWidget(row, column);
  if (!w) return {};
  const auto found = w->findChildren<QPushButton*>();
  return {found.begin(), found.end()};
}

class PanelTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    velmora::ui::theme::apply_theme(velmora::ui::theme::SHELL_MODE);
  }
  std::unique_ptr<velmora::ui::wendrel::ChainPanel> make(int width = 560, int height = 700) {
    auto p = std::make_unique<velmora::ui::wendrel::ChainPanel>();
    p->resize(width, height);
    p->show();
    QApplication::processEvents();
    return p;
  }
  // Lets the deferred centring and the column sizing run.
  static void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }
};

}  // namespace chain_test
