#include "standalone/ui/settings_page.h"

#include "base/log.h"
#include "standalone/engine/broker_login.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/strikes.h"
#include "standalone/ui/ticket.h"
#include "ui/pintrel/layout/settingwindow_ui.h"

#include <QApplication>
#include <QPointer>
#include <QSpacerItem>

namespace velmora::standalone::ui {

using Form = velmora::ui::pintrel::layout::settingwindow_ui::Ui_Form;

SettingWindow::SettingWindow(QWidget* page, Scalper& s, std::shared_ptr<const MarketTables> market,
                             AccountFiles* files)
    : QObject(page), s_(s), market_(std::move(market)), files_(files), ui_(std::make_unique<Form>()) {
  ui_->setupUi(page);
  fill();
}

SettingWindow::~SettingWindow() = default;

QComboBox* SettingWindow::segment_box() const { return ui_->comboBox_11; }

void SettingWindow::fill() {
  auto& u = *ui_;
  const auto [mode, terminal, expiry] = s_.g.read([](const ProcessData& d) {
    return std::tuple{d.atm_setting, d.terminal_setting, d.current_expiry};
  });
  u.comboBox_strike->addItems({"Strike Prices", "ATM/OTM/ITM"});
  u.comboBox_strike->setCurrentText(QString::fromStdString(mode));
  u.order_palce_combobox->addItems({"SL", "Target", "Both", "None"});
  u.order_palce_combobox->setCurrentText(QString::fromStdString(terminal));

  // The boxes' own objects: pointers into this form, by index.
  const std::pair<const char*, std::pair<QComboBox*, QComboBox*>> rows[] = {
      {"BANKNIFTY", {u.comboBox, u.comboBox_6}},     {"NIFTY", {u.comboBox_2, u.comboBox_7}},
      {"FINNIFTY", {u.comboBox_3, u.comboBox_8}},    {"MIDCPNIFTY", {u.comboBox_5, u.comboBox_9}},
      {"SENSEX", {u.comboBox_4, u.comboBox_10}},     {"BANKEX", {u.comboBox_5x, u.comboBox_10x}}};
  for (const auto& [index, boxes] : rows) {
    auto [exp_box, under_box] = boxes;
    const std::string name = index;
    if (market_) {
      auto it = market_->expiries.find(name);
      if (it != market_->expiries.end())
        for (std::size_t i = 0; i < it->second.size() && i < 5; ++i)
          exp_box->addItem(QString::fromStdString(it->second[i]));
    }
    if (auto e = expiry.find(name); e != expiry.end()) {
      const int at = exp_box->findText(QString::fromStdString(e->second));
      if (at >= 0) exp_box->setCurrentIndex(at);
    }
    under_box->addItems({"SPOT", "Curr Month Fut", "Next Month Fut", "Far Month Fut"});
    const IndexInfo* info = nullptr;
    for (const auto& i : index_table())
      if (name == i.name) info = &i;
    if (info && market_) {
      const std::string token = s_.g.read([&](const ProcessData& d) { return d.*info->token; });
      for (const auto& [n, rec] : market_->fut_indices)
        if (n == name)
          for (std::size_t i = 0; i < rec.token.size() && i < 4; ++i)
            if (rec.token[i] == token) under_box->setCurrentIndex(static_cast<int>(i));
    }
    connect(exp_box, &QComboBox::currentTextChanged, this,
            [this, name](const QString& t) { expiry_changer(name, t); });
    connect(under_box, &QComboBox::currentIndexChanged, this, [this, name](int at) { ltp_changer(name, at); });
  }
  u.comboBox_11->addItems({"Index Options", "Index Futures", "Equity", "MCX Options", "MCX Futures"});
  u.verticalLayout_4->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
  connect(u.comboBox_strike, &QComboBox::currentTextChanged, this, [this](const QString& t) { strike_changer(t); });
  connect(u.order_palce_combobox, &QComboBox::currentTextChanged, this,
          [this](const QString& t) { order_place_changer(t); });
}

void SettingWindow::strike_changer(const QString& text) {
  const std::string mode = text.toStdString();
  s_.g.write([&](ProcessData& d) { d.atm_setting = mode; });
  const int generation = ++generation_;
  if (mode != "Strike Prices") {
    store_lists(text, strike_lists(s_, mode, true));
    return;
  }
  // The price ladders wait for prices: built on a worker, stored and saved once they are in.
  ++pending_;
  QPointer<SettingWindow> self(this);
  Scalper* s = &s_;
  const bool started = s_.spawn([self, s, text, mode, generation] {
    auto lists = strike_lists(*s, mode, true);
    QMetaObject::invokeMethod(qApp, [self, text, generation, lists = std::move(lists)]() mutable {
      if (!self) return;
      --self->pending_;
      // A view chosen since then wins: its lists and file entry are not overwritten.
      if (generation != self->generation_) return;
      self->store_lists(text, std::move(lists));
    }, Qt::QueuedConnection);
  });
  if (!started) --pending_;
}

void SettingWindow::store_lists(const QString& text, std::map<std::string, std::vector<std::string>> lists) {
  try {
    s_.g.write([&](ProcessData& d) {
      for (auto& [k, v] : lists) d.STK[k] = std::move(v);
    });
    write_account_settings(s_, files_, {{"atm_setting", text.toStdString()}});
    Q_EMIT strikes_changed(text);
  } catch (const std::exception& e) {
    VL_ERROR(MAINLOG, "strike_changer failed for '{}' {}: {}", text.toStdString(),
             india_date_time(s_.clock().wall()), e.what());
  }
}

void SettingWindow::order_place_changer(const QString& text) {
  const std::string t = text.toStdString();
  s_.g.write([&](ProcessData& d) { d.terminal_setting = t; });
}

void SettingWindow::expiry_changer(const std::string& index, const QString& expiry) {
  const std::string e = expiry.toStdString();
  s_.g.write([&](ProcessData& d) {
    d.current_expiry[index] = e;
    d.change_ltp = true;
  });
}

void SettingWindow::ltp_changer(const std::string& index, int position) {
  try {
    const IndexInfo* info = nullptr;
    for (const auto& i : index_table())
      if (index == i.name) info = &i;
    if (!info || !market_) throw std::runtime_error("no reference tokens for " + index);
    const legacy::brokerapi::FuturesRecord* rec = nullptr;
    for (const auto& [n, r] : market_->fut_indices)
      if (n == index) rec = &r;
    if (!rec || position < 0 || static_cast<std::size_t>(position) >= rec->token.size())
      throw std::out_of_range(index + " has no instrument at position " + std::to_string(position));
    const std::string token = rec->token[static_cast<std::size_t>(position)];
    s_.g.write([&](ProcessData& d) { d.*info->token = token; });
  } catch (const std::exception& e) {
    VL_ERROR(MAINLOG, "Exception occurred {}", e.what());
  }
}

}  // namespace velmora::standalone::ui
