#include "standalone/ui/entries.h"

#include "standalone/engine/alarms.h"
#include "standalone/engine/exits.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/trade_engine.h"
#include "ui/pintrel/layout/m2_ui.h"

#include <QLabel>
#include <QMetaObject>
#include <QThread>
#include <QVariant>

#include <algorithm>
#include <future>
#include <utility>

namespace velmora::standalone::ui {

namespace {

std::string text(const QString& s) { return s.toStdString(); }

// What an entry source fixes: option, side, order kind and the strike box it reads.
struct Source {
  const char* option;  // nullptr: the ticket's own
  const char* side;
  const char* bucket;
  int strike_box;  // 0 strike, 1 ce_stk, 2 pe_stk
};
Source source_of(int rev) {
  switch (rev) {
    case 1:
      return {"CE", "BUY", "ce_buy", 1};
    case 2:
      return {"CE", "SELL", "ce_sell", 1};
    case 3:
      return {"PE", "BUY", "pe_buy", 2};
    case 4:
      return {"PE", "SELL", "pe_sell", 2};
    case 5:
      return {"CE", "BUY", nullptr, 0};
    case 6:
      return {"CE", "SELL", nullptr, 0};
    case 7:
      return {"PE", "BUY", nullptr, 0};
    case 8:
      return {"PE", "SELL", nullptr, 0};
    default:
      return {nullptr, nullptr, nullptr, 0};
  }
}

}  // namespace

struct TicketEntries::Prepared {
  TradeRecord base;
  TicketFields f;
  std::map<std::string, Value> dict;
  std::string expiry;
  double capital = 0;
  bool option_segment = true;
  bool futures = false;
  const char* bucket = nullptr;
  double chain_price = NaN;    // the chain reads the price once, at the click
  std::shared_ptr<void> hold;  // the press's control takes no second press while this lives
  std::string first_idx;       // a chain entry's first slice, filed in its bucket at the click
};

TicketEntries::TicketEntries(Form& form, Scalper& scalper, TradeEngine& engine, EntryDeps deps, QObject* parent)
    : QObject(parent), form_(form), s_(scalper), engine_(engine), service_(scalper, engine, std::move(deps)) {}

TicketEntries::~TicketEntries() {
  closing_ = true;
  service_.close();
  join();
}

void TicketEntries::join() {
  std::vector<std::thread> ws;
  {
    std::lock_guard lock(workers_mu_);
    closing_ = true;
    for (Slot* slot : idle_) slot->cv.notify_one();
    idle_.clear();
    ws.swap(workers_);
  }
  for (auto& t : ws)
    if (t.joinable()) t.join();
}

void TicketEntries::start(std::function<void()> body) {
  std::lock_guard lock(workers_mu_);
  if (closing_) return;
  ++running_;
  if (!idle_.empty()) {
    Slot* slot = idle_.back();
    idle_.pop_back();
    slot->job = std::move(body);
    slot->cv.notify_one();
    return;
  }
  auto slot = std::make_unique<Slot>();
  slot->job = std::move(body);
  Slot* raw = slot.get();
  slots_.push_back(std::move(slot));
  workers_.emplace_back([this, raw] { work(raw); });
}

void TicketEntries::work(Slot* slot) {
  std::unique_lock lock(workers_mu_);
  for (;;) {
    if (slot->job) {
      std::function<void()> job = std::move(slot->job);
      slot->job = nullptr;
      lock.unlock();
      s_.run_guarded(job);
      job = nullptr;
      --running_;
      lock.lock();
      continue;
    }
    if (closing_) return;
    idle_.push_back(slot);
    slot->cv.wait(lock, [&] { return closing_ || static_cast<bool>(slot->job); });
  }
}

void TicketEntries::on_gui(const std::function<void()>& f) {
  if (QThread::currentThread() == thread()) {
    f();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  QMetaObject::invokeMethod(
      this,
      [f, done] {
        try {
          f();
          done->set_value();
        } catch (...) {
          done->set_exception(std::current_exception());
        }
      },
      Qt::QueuedConnection);
  while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (closing_) throw std::runtime_error("the ticket is closing");
  }
  result.get();
}

void TicketEntries::show(const std::string& t) {
  QPointer<QLabel> label = form_.processLabel;
  const QString q = QString::fromStdString(t);
  // A worker's word comes after its press: a square-off's line or a refusal shown since stands.
  QMetaObject::invokeMethod(
      this,
      [label, q] {
        if (label) show_late(label, q);
      },
      Qt::QueuedConnection);
}

void TicketEntries::show_tradebook(const std::string& t) {
  const QString q = QString::fromStdString(t);
  QMetaObject::invokeMethod(
      this,
      [this, q] {
        if (tradebook_status_) tradebook_status_(q);
      },
      Qt::QueuedConnection);
}

void TicketEntries::set_tradebook_status(std::function<void(const QString&)> show) {
  tradebook_status_ = std::move(show);
}

void TicketEntries::set_main_strike(std::function<QString()> read) { main_strike_ = std::move(read); }

EntryService::Status TicketEntries::status_line() {
  return [this](const std::string& t) { show(t); };
}

EntryService::DictReader TicketEntries::dict_reader() {
  return [this] {
    std::map<std::string, Value> d;
    on_gui([&] { d = read_dict(); });
    return d;
  };
}

bool TicketEntries::futures_segment() const {
  return s_.g.read([](const ProcessData& d) { return d.segment_setting; }).find("Futures") != std::string::npos;
}

TicketFields TicketEntries::read_fields(int rev) const {
  const Form& u = form_;
  TicketFields f;
  f.symbol = text(u.symbol->currentText());
  f.qty = text(u.qty->text());
  f.capital = u.lots_cap->isChecked();
  f.product = text(u.ordertype_dropdown->currentText());
  f.target = text(u.target->text());
  f.target_type = text(u.target_pts_mtm->currentText());
  f.sl = text(u.sl->text());
  f.sl_type = text(u.sl_pts_mtm->currentText());
  f.sl1 = text(u.sl1->text());
  f.sl1_type = text(u.sl_pts_mtm1->currentText());
  f.tsl = u.TSL->isChecked();
  f.x = text(u.xx->text());
  f.y = text(u.yy->text());
  f.tsl_type = text(u.TSL_pts_mtm->currentText());
  f.t2c = u.T2C->isChecked();
  f.t2c_value = text(u.sl_to_cost->text());
  f.t2c_type = text(u.sl_to_cost_pts_mtm->currentText());
  f.order_price = text(u.order_price->text());
  f.order_trigger = text(u.order_trigger->text());
  const Source src = source_of(rev);
  f.option = src.option ? src.option : text(u.cepe->text());
  f.side = src.side ? src.side : text(u.buysell->text());
  f.order_kind = src.option ? "MARKET" : text(u.mkt_lmt_box->currentText());
  if (src.strike_box == 0 && main_strike_) {
    f.strike = text(main_strike_());
  } else {
    const auto* box = src.strike_box == 1 ? u.ce_stk : src.strike_box == 2 ? u.pe_stk : u.strike;
    f.strike = box ? text(box->currentText()) : std::string();
  }
  return f;
}

std::map<std::string, Value> TicketEntries::read_dict() const { return build_data_dict(read_fields(0)); }

bool TicketEntries::entering(int rev) const { return rev >= 0 && rev < 9 && enter_gates_[rev].busy(); }

bool TicketEntries::chain_entering(const QObject* button) const {
  if (!button) return false;
  auto it = chain_gates_.find(button->property("ID").toStringList().join(QLatin1Char('|')));
  return it != chain_gates_.end() && it->second.busy();
}

void TicketEntries::entered(int rev) {
  if (rev < 0 || rev >= 9 || refusing_) return;
  std::shared_ptr<void> hold = enter_gates_[rev].hold();
  if (!hold) return;  // the last press's entry is still being placed
  try {
    const TicketFields f = read_fields(rev);
    if (const auto m = check_fields(f)) {
      form_.processLabel->setText(QString::fromStdString(*m));
      return;
    }
    VL_INFO(ORDERLOG, "{} clicked enter", india_date_time(s_.clock().wall()));
    s_.g.write([](ProcessData& d) { d.refresh = 0; });
    if (f.symbol.empty()) return;
    const std::int64_t count = field_whole(f.qty, "qty");
    const ProcessData g = s_.g.read([](const ProcessData& d) { return d; });
    // In capital mode the quantity is sized later; an equity's largest order still follows the field.
    const SymbolSize size = symbol_size(f.symbol, count, g);
    form_.under_symbol->setCurrentText(QString::fromStdString(size.under_symbol));
    const Spot* spot = g.spot_by_key(size.under_sym);
    const double underlying = spot && spot->has ? spot->price : NaN;
    if (f.option == "CE" || f.option == "PE") {
      if (const auto m = underlying_checks(f, f.option, underlying)) {
        form_.processLabel->setText(QString::fromStdString(*m));
        return;
      }
    }
    const bool exchange = is_exchange(f.symbol);
    if (exchange && f.strike.empty()) {
      form_.processLabel->setText("Select Script");
      return;
    }
    const bool futures = !exchange && futures_segment();
    const bool option_segment = !exchange && !futures;
    const auto dict = build_data_dict(f);
    std::vector<Prepared> prepared;
    for (const std::string& option : options_of(f.option)) {
      Prepared p;
      p.f = f;
      p.dict = dict;
      p.capital = f.capital ? static_cast<double>(count) : 0;
      p.option_segment = option_segment;
      p.futures = futures;
      p.bucket = source_of(rev).bucket;
      p.hold = hold;
      TradeRecord& r = p.base;
      r.idx = s_.new_idx();
      r.SYMBOL = f.symbol;
      if (option_segment) {
        const ResolvedStrike rs = resolve_strike(f.strike, option, f.symbol, g);
        r.STRIKE = Value::of(rs.strike);
        r.g_stk = rs.g_stk;
        r.perc1 = false;
      } else {
        r.STRIKE = Value::of(f.strike);
        r.perc1 = true;
      }
      r.CE_PE = option;
      r.QTY = size.quantity;
      r.BUY_SELL = f.side;
      r.date = s_.today();
      r.ENTRY_TIME = s_.time_text();
      r.status = STATUS_CURRENT;
      r.max_qty = size.max_qty;
      r.under_sym = size.under_sym;
      r.OrderType = ticket_product(f.product);
      form_.exitButton->setEnabled(true);
      form_.processLabel->setText("");
      const auto c = service_.find_contract(f.symbol, r.STRIKE.num(), f.strike, option, futures);
      if (!c) {
        VL_ERROR(MAINLOG, "Exception occurred entered {}: no contract for {} {} {}", india_date_time(s_.clock().wall()),
                 f.symbol, as_held(r.STRIKE), option);
        // A script the day's files do not hold is named, not passed over in silence.
        if (exchange)
          form_.processLabel->setText(QStringLiteral("Script not found: %1").arg(QString::fromStdString(f.strike)));
        break;
      }
      r.tradingsymbol = c->tradingsymbol;
      r.token = c->token;
      r.Exchange = c->exchange;
      p.expiry = c->expiry;
      prepared.push_back(std::move(p));
    }
    if (!prepared.empty()) start([this, prepared = std::move(prepared)]() mutable { run_entry(std::move(prepared)); });
  } catch (const BadField& e) {
    VL_ERROR(MAINLOG, "Exception occurred entered {}: {}", india_date_time(s_.clock().wall()), e.what());
  } catch (...) {
    VL_ERROR(MAINLOG, "Exception occurred entered {}: {}", india_date_time(s_.clock().wall()),
             describe_current_exception());
  }
}

// The worker's part of an entry, option after option: price, sizing, checks, then the slices.
void TicketEntries::run_entry(std::vector<Prepared> prepared) {
  const auto status = status_line();
  for (Prepared& p : prepared) {
    TradeRecord& r = p.base;
    const auto price = service_.wait_price(r.token, r.SYMBOL);
    if (!price) {
      if (!closing_) show(NO_PRICE_TEXT);
      return;
    }
    if (p.f.capital) {
      const ProcessData g = s_.g.read([](const ProcessData& d) { return d; });
      const std::int64_t lot = symbol_size(r.SYMBOL, 1, g).quantity;
      std::int64_t lots = 0;
      if (is_exchange(r.SYMBOL)) {
        r.QTY = shares_for(p.capital, *price);
        if (r.QTY == 0) {
          show("Auto Postion Size Qty: 0");
          return;
        }
      } else {
        if (p.futures) {
          lots = service_.span_future_lots({r.SYMBOL, p.expiry, r.BUY_SELL, "", 0, lot}, p.capital, status);
        } else if (r.BUY_SELL == "SELL") {
          lots = service_.span_option_lots({r.SYMBOL, p.expiry, r.BUY_SELL, r.CE_PE, r.STRIKE.num(), lot}, p.capital,
                                           p.f.qty, status);
        } else {
          lots = bought_lots(p.capital, *price, static_cast<double>(lot));
          if (lots == 0) show("Auto Postion Size Qty: 0");
        }
        if (lots == 0) return;
        r.QTY = symbol_size(r.SYMBOL, lots, g).quantity;
      }
    }
    if (const auto m = absolute_checks(p.f, *price)) {
      show(*m);
      return;
    }
    if (p.f.order_kind == "LIMIT" || p.f.order_kind == "BUY ABOVE/SELL BELOW" || p.f.order_kind == "UNDERLYING") {
      const std::string kind = p.f.order_kind == "LIMIT" ? "LMT" : p.f.order_kind == "UNDERLYING" ? "UNDERLYING" : "SL";
      try {
        on_gui([&] {
          carry_ = p.hold;
          if (kind == "UNDERLYING")
            pending_under_entered(r);
          else
            pending_entered(r, kind);
          carry_ = nullptr;
        });
      } catch (...) {
        VL_ERROR(MAINLOG, "Exception occurred pending entry {}: {}", india_date_time(s_.clock().wall()),
                 describe_current_exception());
      }
      continue;
    }
    if (r.QTY <= 0) return;  // no lots: nothing is placed
    if (const auto refusal = slices_refusal(r.QTY, r.max_qty)) {
      show(*refusal);
      return;
    }
    for (const std::int64_t slice : qty_list_giver(r.QTY, r.max_qty)) {
      TradeRecord one = r;
      one.QTY = slice;
      one.idx = s_.new_idx();
      const std::string idx = one.idx;
      if (p.bucket) s_.g.write([&](ProcessData& d) {
        d.quick_en[p.bucket].push_back(idx);
        d.entering.insert(idx);
      });
      const auto dict = p.dict;
      start([this, one = std::move(one), dict, status, hold = p.hold, idx, filed = p.bucket != nullptr]() mutable {
        (void)hold;
        service_.fill_slice(std::move(one), dict_reader(), dict, status);
        if (filed) s_.g.write([&](ProcessData& d) { d.entering.erase(idx); });
      });
    }
  }
}

bool TicketEntries::pending_entered(TradeRecord base, const std::string& kind) {
  try {
    base.status = STATUS_PENDING;
    base.order_type = kind;
    const auto q = s_.last_ltp.get(base.token);
    const double ltp = q ? q->price : NaN;
    const PendingPrices pp =
        pending_prices(kind, base.BUY_SELL, text(form_.order_price->text()), text(form_.order_trigger->text()), ltp);
    if (pp.bad_text)
      VL_ERROR(MAINLOG, "Exception occurred pending_entered {}: {}", india_date_time(s_.clock().wall()),
               pp.message.value_or(""));
    if (pp.message) {
      form_.processLabel->setText(QString::fromStdString(*pp.message));
      return false;
    }
    base.order_price = pp.order_price;
    if (kind == "SL") base.order_trigger = pp.order_trigger;
    if (pp.pend_check) base.pend_check = *pp.pend_check;
    if (base.data_dict.empty()) base.data_dict = read_dict();
    if (const auto refusal = slices_refusal(base.QTY, std::max<std::int64_t>(1, base.max_qty))) {
      form_.processLabel->setText(QString::fromStdString(*refusal));
      return false;
    }
    std::vector<TradeRecord> slices;
    for (const std::int64_t slice : qty_list_giver(base.QTY, std::max<std::int64_t>(1, base.max_qty))) {
      TradeRecord one = base;
      one.QTY = slice;
      one.idx = s_.new_idx();
      slices.push_back(std::move(one));
    }
    if (slices.empty()) return false;
    start([this, slices = std::move(slices), kind, status = status_line(), hold = carry_, flip = flip_guard_] {
      (void)hold;
      for (const TradeRecord& one : slices) {
        if (flip && s_.square_offs() != flip->square_offs) {
          status(FLIP_SQUARED_OFF_TEXT);
          order_log(s_, "flip re-entry cancelled by a square-off " + flip->old_idx);
          return;
        }
        service_.pending_slice(one, kind, status);
        if (flip) take_back_reentries(*flip);
      }
    });
    return true;
  } catch (...) {
    VL_ERROR(MAINLOG, "Exception occurred pending_entered {}: {}", india_date_time(s_.clock().wall()),
             describe_current_exception());
    return false;
  }
}

bool TicketEntries::pending_under_entered(TradeRecord base) {
  try {
    base.status = STATUS_UNDERLYING;
    base.order_type = "UNDERLYING";
    base.ENTRY = Value::of("");
    const UnderlyingLevel lv = underlying_level(text(form_.order_price->text()));
    if (lv.bad_text)
      VL_ERROR(MAINLOG, "Exception occurred pending_under_entered {}: {}", india_date_time(s_.clock().wall()),
               lv.message.value_or(""));
    if (lv.message) {
      form_.processLabel->setText(QString::fromStdString(*lv.message));
      return false;
    }
    base.order_price = lv.level;
    const auto q = s_.last_ltp.get(base.token);
    base.LTP = q ? hd_round(q->price) : 0;
    if (base.data_dict.empty()) {
      base.data_dict = read_dict();
      const std::string key = s_.g.read([&](const ProcessData& d) { return under_price_key(base.SYMBOL, d); });
      base.data_dict["under_sym"] = Value::of(key);
    }
    if (const auto refusal = slices_refusal(base.QTY, std::max<std::int64_t>(1, base.max_qty))) {
      form_.processLabel->setText(QString::fromStdString(*refusal));
      return false;
    }
    form_.processLabel->setText(PROCEEDED_TEXT);
    for (const std::int64_t slice : qty_list_giver(base.QTY, std::max<std::int64_t>(1, base.max_qty))) {
      TradeRecord one = base;
      one.QTY = slice;
      one.idx = s_.new_idx();
      service_.underlying_slice(std::move(one));
    }
    return true;
  } catch (...) {
    VL_ERROR(MAINLOG, "Exception occurred pending_under_entered {}: {}", india_date_time(s_.clock().wall()),
             describe_current_exception());
    return false;
  }
}

void TicketEntries::opt_entered(QObject* button) {
  try {
    if (!button || refusing_) return;
    const QStringList id = button->property("ID").toStringList();
    if (id.size() != 4) throw std::runtime_error("a chain button without its four ID texts");
    std::shared_ptr<void> hold = chain_gates_[id.join(QLatin1Char('|'))].hold();
    if (!hold) return;  // the last press's entry is still being placed
    const std::string option = text(id[0]), side = text(id[1]), strike_text = text(id[2]), bucket = text(id[3]);
    TicketFields f = read_fields(0);
    f.option = option;
    f.side = side;
    if (const auto m = check_fields(f)) {
      form_.processLabel->setText(QString::fromStdString(*m));
      return;
    }
    VL_INFO(ORDERLOG, "{} clicked enter", india_date_time(s_.clock().wall()));
    if (f.symbol.empty()) return;
    const std::int64_t count = field_whole(f.qty, "qty");
    const ProcessData g = s_.g.read([](const ProcessData& d) { return d; });
    // In capital mode the quantity is sized later; an equity's largest order still follows the field.
    const SymbolSize size = symbol_size(f.symbol, count, g);
    form_.under_symbol->setCurrentText(QString::fromStdString(size.under_symbol));
    Prepared p;
    p.f = f;
    p.dict = build_data_dict(f);
    p.capital = f.capital ? static_cast<double>(count) : 0;
    p.hold = hold;
    TradeRecord& r = p.base;
    r.SYMBOL = f.symbol;
    r.STRIKE = Value::of(strike_number(strike_text));
    r.CE_PE = option;
    r.BUY_SELL = side;
    r.QTY = size.quantity;
    r.date = s_.today();
    r.ENTRY_TIME = s_.time_text();
    r.status = STATUS_CURRENT;
    r.max_qty = size.max_qty;
    r.under_sym = size.under_sym;
    r.OrderType = chain_product(f.product);
    r.perc1 = futures_segment();
    form_.exitButton->setEnabled(true);
    form_.processLabel->setText("");
    const auto c = service_.find_contract(f.symbol, r.STRIKE.num(), strike_text, option, false);
    if (!c) {
      VL_ERROR(MAINLOG, "Exception occurred opt_entered {}: no contract for {} {} {}",
               india_date_time(s_.clock().wall()), f.symbol, strike_text, option);
      return;
    }
    r.tradingsymbol = c->tradingsymbol;
    r.token = c->token;
    r.Exchange = c->exchange;
    p.expiry = c->expiry;
    const auto q = s_.last_ltp.get(r.token);
    if (!q || !(q->price > 0)) {
      VL_ERROR(MAINLOG, "Exception occurred opt_entered {}: no price for {}", india_date_time(s_.clock().wall()),
               r.token);
      return;
    }
    p.chain_price = q->price;
    // Filed in its bucket at the click, as the ticket files its slices: an E pressed before the
    // worker has sized the entry finds it, and its exit waits for the record the entry makes.
    p.first_idx = s_.new_idx();
    s_.g.write([&](ProcessData& d) {
      d.quick_en[bucket].push_back(p.first_idx);
      d.entering.insert(p.first_idx);
    });
    start([this, p = std::move(p), bucket]() mutable { run_chain(std::move(p), bucket); });
  } catch (...) {
    VL_ERROR(MAINLOG, "Exception occurred opt_entered {}: {}", india_date_time(s_.clock().wall()),
             describe_current_exception());
  }
}

// The chain's slices, one after another on this worker.
void TicketEntries::run_chain(Prepared p, std::string bucket) {
  // An entry that ends before its first slice takes its id back: no record will carry it.
  struct Unfile {
    Scalper& s;
    const std::string& bucket;
    std::string idx;
    ~Unfile() {
      if (idx.empty()) return;
      s.g.write([&](ProcessData& d) {
        auto& ids = d.quick_en[bucket];
        ids.erase(std::remove(ids.begin(), ids.end(), idx), ids.end());
        d.entering.erase(idx);
      });
    }
  } unfile{s_, bucket, p.first_idx};
  const auto status = status_line();
  TradeRecord& r = p.base;
  if (p.f.capital) {
    const ProcessData g = s_.g.read([](const ProcessData& d) { return d; });
    const std::int64_t lot = symbol_size(r.SYMBOL, 1, g).quantity;
    std::int64_t lots = 0;
    if (r.BUY_SELL == "SELL") {
      lots = service_.span_option_lots({r.SYMBOL, p.expiry, r.BUY_SELL, r.CE_PE, r.STRIKE.num(), lot}, p.capital,
                                       p.f.qty, status);
    } else {
      lots = bought_lots(p.capital, p.chain_price, static_cast<double>(lot));
      if (lots == 0) show("Auto Postion Size Qty: 0");
    }
    if (lots == 0) return;
    r.QTY = symbol_size(r.SYMBOL, lots, g).quantity;
  }
  if (const auto m = absolute_checks(p.f, p.chain_price)) {
    show(*m);
    return;
  }
  if (r.QTY <= 0) return;
  if (const auto refusal = slices_refusal(r.QTY, r.max_qty)) {
    show(*refusal);
    return;
  }
  for (const std::int64_t slice : qty_list_giver(r.QTY, r.max_qty)) {
    TradeRecord one = r;
    one.QTY = slice;
    if (!unfile.idx.empty()) {
      one.idx = std::exchange(unfile.idx, std::string());
    } else {
      one.idx = s_.new_idx();
      s_.g.write([&](ProcessData& d) {
        d.quick_en[bucket].push_back(one.idx);
        d.entering.insert(one.idx);
      });
    }
    const std::string idx = one.idx;
    service_.fill_slice(std::move(one), dict_reader(), p.dict, status);
    // The slice's record (if it made one) is in the book: an E still waiting finds it from now.
    s_.g.write([&](ProcessData& d) { d.entering.erase(idx); });
    if (closing_) return;
  }
}

std::shared_ptr<void> TicketEntries::flip_job() {
  ++flips_running_;
  return std::shared_ptr<void>(new char(0), [this](char* p) {
    delete p;
    --flips_running_;
  });
}

void TicketEntries::flip(const std::string& idx, bool option_flip, bool from_tradebook, std::shared_ptr<void> hold) {
  if (refusing_) return;
  // The square-offs counted at the press: one that comes before a re-entry's worker starts drops it.
  const std::uint64_t square_offs = s_.square_offs();
  try {
    std::optional<std::size_t> index;
    for (std::size_t i = s_.dff.size(); i-- > 0;) {
      if (s_.dff.read(i, [&](const TradeRecord& r) { return r.idx == idx; })) {
        index = i;
        break;
      }
    }
    if (!index) throw std::runtime_error("no trade " + idx + " to flip");
    const TradeRecord old = s_.dff.update(*index, [](TradeRecord& r) {
      if (r.status == STATUS_CURRENT) {
        r.checkbox = false;
        r.sqf = true;
      } else if (entry_part_filled(r)) {
        if (r.cancel_by.empty()) r.cancel_by = CANCEL_BY_FLIP;
        ask_square_off(r, SquareOff::cancel_rest, "");
      }
      return r;
    });
    // A part-filled entry's held units flip too: its exit was asked with the press.
    if (old.status != STATUS_CURRENT && !entry_part_filled(old)) return;
    const auto [atm_setting, atm] = s_.g.read([&](const ProcessData& d) {
      return std::pair{d.atm_setting, atm_text(old.SYMBOL, d)};
    });
    FlipContext c{option_flip ? FlipKind::option : FlipKind::side,
                  from_tradebook,
                  atm_setting,
                  atm,
                  s_.new_idx(),
                  s_.time_text()};
    const auto fresh = flipped_record(old, c);
    const std::size_t old_index = *index;
    const std::string label = option_flip ? "CE/PE Flipped" : "B/S Flipped";
    // The row reads as flipped only once the old trade has closed: an exit that failed leaves it
    // open, and it must still read (and exit) as an open trade.
    start([this, old_index, label, hold, counted = flip_job()] {
      (void)hold;
      (void)counted;
      const auto open = [&] {
        return s_.dff.read(old_index, [](const TradeRecord& o) {
          return o.status == STATUS_CURRENT || o.status == STATUS_PENDING || o.status == STATUS_UNDERLYING;
        });
      };
      const std::int64_t give_up_ns = s_.mono_ns() + std::chrono::nanoseconds(FLIP_WAIT_LIMIT).count();
      while (open() && s_.mono_ns() < give_up_ns)
        if (service_.closing() || !s_.sleeper().sleep_for(std::chrono::milliseconds(200))) return;
      if (s_.dff.read(old_index, [](const TradeRecord& o) { return o.status == STATUS_FINISHED; }))
        service_.message_changer(old_index, label);
    });
    if (!fresh) return;
    EntryService::Status status =
        from_tradebook ? EntryService::Status([this](const std::string& t) { show_tradebook(t); }) : status_line();
    if (fresh->order_type == "LMT" || fresh->order_type == "SL" || fresh->order_type == "UNDERLYING") {
      start([this, r = *fresh, old_idx = old.idx, square_offs, from_tradebook, hold,
             counted = flip_job()]() mutable {
        (void)counted;
        const std::string kind = r.order_type;
        flip_pending(std::move(r), kind, old_idx, square_offs, from_tradebook, hold);
      });
    } else {
      start([this, r = *fresh, old_index, from_tradebook, status, hold, square_offs,
             counted = flip_job()]() mutable {
        (void)hold;
        (void)counted;
        service_.trade_placer(std::move(r), old_index, from_tradebook, status, square_offs);
      });
    }
  } catch (...) {
    VL_ERROR(MAINLOG, "Exception occurred Flip Trade{} {}: {}", option_flip ? " CE/PE" : "",
             india_date_time(s_.clock().wall()), describe_current_exception());
  }
}

// A pending re-entry: its contract and first price on this worker, then the ticket's own
// waiting-entry routine on the GUI thread with the ticket's price fields as they are now.
void TicketEntries::flip_pending(TradeRecord r, std::string kind, std::string old_idx, std::uint64_t square_offs,
                                 bool tradebook, std::shared_ptr<void> hold) {
  const auto say = [&](const char* line) {
    if (tradebook)
      show_tradebook(line);
    else
      show(line);
  };
  // A square-off since the press (Exit All, the account-wide exits) drops this re-entry.
  const auto squared_off = [&] {
    if (s_.square_offs() == square_offs) return false;
    say(FLIP_SQUARED_OFF_TEXT);
    order_log(s_, "flip re-entry cancelled by a square-off " + old_idx);
    return true;
  };
  if (squared_off()) return;
  const bool futures = futures_segment() && !is_exchange(r.SYMBOL);
  const std::string strike_text = as_held(r.STRIKE);
  const auto c = service_.find_contract(r.SYMBOL, r.STRIKE.num(), strike_text, r.CE_PE, futures);
  if (!c) throw std::runtime_error("no contract for " + r.SYMBOL + " " + strike_text + " " + r.CE_PE);
  r.tradingsymbol = c->tradingsymbol;
  r.token = c->token;
  r.Exchange = c->exchange;
  if (!service_.wait_price(r.token, r.SYMBOL)) {
    if (closing_) return;
    say(NO_PRICE_TEXT);
    return;
  }
  on_gui([&] {
    if (squared_off()) return;
    // One re-entry per flipped trade: a second flip of it is ignored; a refused one (a price
    // field left empty) lets the next flip try again.
    if (!s_.claim_reentry(old_idx)) return;
    carry_ = hold;
    flip_guard_ = FlipGuard{old_idx, square_offs};
    const bool placed = kind == "UNDERLYING" ? pending_under_entered(r) : pending_entered(r, kind);
    flip_guard_.reset();
    carry_ = nullptr;
    if (!placed) s_.release_reentry(old_idx);
  });
  // A level's slices are booked on the GUI thread, beside an Exit All on its own worker.
  if (kind == "UNDERLYING") take_back_reentries({old_idx, square_offs});
}

void TicketEntries::take_back_reentries(const FlipGuard& flip) {
  if (s_.square_offs() == flip.square_offs) return;
  standalone::take_back_reentries(s_, "after a square-off",
                                  [&](const TradeRecord& r) { return r.reentry_of == flip.old_idx; });
}

}  // namespace velmora::standalone::ui
