#include "standalone/engine/entry_service.h"

#include "base/http_session.h"
#include "brokers/connect.h"
#include "marketdata/span_margin.h"
#include "standalone/engine/alarms.h"
#include "standalone/engine/book_file.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/player.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/trade_engine.h"

#include <algorithm>
#include <cmath>

namespace velmora::standalone {

using namespace std::chrono_literals;

namespace {

Args entry_order(const TradeRecord& r, const std::string& type, const std::string& advance, double price,
                 const std::string& trigger) {
  return Args{{"OrderSide", r.BUY_SELL.substr(0, 1)},
              {"Symbol", r.tradingsymbol},
              {"Token", r.token},
              {"Exchange", r.Exchange},
              {"OrderType", type},
              {"ProductType", r.OrderType},
              {"Variety", "DAY"},
              {"Advance", advance},
              {"Price", as_held(price)},
              {"Trigger", trigger},
              {"Target", ""},
              {"Stoploss", ""},
              {"TrailingSL", ""},
              {"Quantity", std::to_string(r.QTY)},
              {"DisclosedQTY", "0"},
              {"Amo", "NO"},
              {"Tag", "na"}};
}

std::string record_text(const TradeRecord& r) { return encode_book({r}); }

}  // namespace

SpanAsk span_over_https(std::string ca_file) {
  auto http = std::make_shared<base::HttpSession>("Mozilla/5.0");
  if (!ca_file.empty()) http->set_ca_file(std::move(ca_file));
  const std::string url = brokers::broker_origin(marketdata::span::HOST) + marketdata::span::PATH;
  return [http, url](const std::string& body) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    const auto limit = std::chrono::milliseconds(static_cast<long>(marketdata::span::TIMEOUT_S * 1000));
    req.connect_timeout = limit;
    req.reply_timeout = limit;
    const base::HttpResponse res = http->perform(req);
    if (res.status != 200) throw std::runtime_error("SPAN calculator answered " + std::to_string(res.status));
    return res.body;
  };
}

EntryService::EntryService(Scalper& scalper, TradeEngine& engine, EntryDeps deps)
    : s_(scalper), engine_(engine), deps_(std::move(deps)) {}

bool EntryService::paper() const { return s_.paperTrade(); }

bool EntryService::pause(std::chrono::milliseconds d) {
  if (closing_) return false;
  return s_.sleeper().sleep_for(d) && !closing_;
}

void EntryService::orderlog(const std::string& line) const {
  VL_INFO(ORDERLOG, "{} {}", india_date_time(s_.clock().wall()), line);
}

void EntryService::sound() {
  if (deps_.player) deps_.player->play();
}

std::optional<Contract> EntryService::find_contract(const std::string& symbol, double strike,
                                                    const std::string& strike_text, const std::string& option,
                                                    bool futures_segment) const {
  const auto market = deps_.market ? deps_.market() : nullptr;
  if (!market) return std::nullopt;
  if (is_exchange(symbol)) {
    for (const auto& e : market->all_scripts) {
      if (e.key != symbol) continue;
      for (const auto& [name, rec] : e.scrips)
        if (name == strike_text) return Contract{rec.symbol, rec.token, rec.exchange, ""};
    }
    return std::nullopt;
  }
  if (futures_segment) {
    for (const auto& [name, f] : market->fut_indices) {
      if (name != symbol) continue;
      for (std::size_t i = 0; i < f.symbol.size(); ++i) {
        if (f.symbol[i] != strike_text) continue;
        if (i >= f.token.size() || i >= f.exchange.size()) return std::nullopt;
        return Contract{f.symbol[i], f.token[i], f.exchange[i], i < f.expiry.size() ? f.expiry[i] : ""};
      }
    }
    return std::nullopt;
  }
  // The expiry chosen on Settings, which the ticket's prices show; the day's nearest until one is.
  std::string expiry = s_.g.read([&](const ProcessData& d) {
    auto e = d.current_expiry.find(symbol);
    return e == d.current_expiry.end() ? std::string() : e->second;
  });
  if (expiry.empty()) {
    auto ex = market->current_expiry.find(symbol);
    if (ex == market->current_expiry.end()) return std::nullopt;
    expiry = ex->second;
  }
  for (const auto& e : market->all_scripts) {
    if (e.key != symbol) continue;
    for (const auto& row : e.options)
      if (row.expiry == expiry && row.type == option && std::abs(row.strike - strike) < 1e-6)
        return Contract{row.record.symbol, row.record.token, row.record.exchange, row.expiry};
  }
  return std::nullopt;
}

std::optional<double> EntryService::wait_price(const std::string& token, const std::string& symbol) {
  for (int read = 0; read < PRICE_READS; ++read) {
    if (deps_.subscribe) deps_.subscribe(token, symbol);
    if (const auto q = s_.last_ltp.get(token); q && std::isfinite(q->price) && q->price > 0) return q->price;
    if (read + 1 < PRICE_READS && !pause(PRICE_READ_GAP)) return std::nullopt;
  }
  return std::nullopt;
}

std::int64_t EntryService::span_option_lots(const SpanPosition& p, double capital, const std::string& capital_text,
                                            const Status& status) {
  try {
    if (!deps_.span) throw std::runtime_error("no SPAN calculator");
    const std::string reply = deps_.span(span_body(p));
    const double margin = span_margin(reply);
    const auto j = nlohmann::json::parse(reply);
    const auto& m = j.at("totalPositionMargin");
    const std::string given = m.is_string() ? m.get<std::string>() : as_held(margin);
    const SpanLots lots = span_lots_option(margin, given, capital, capital_text);
    if (lots.message) status(*lots.message);
    return lots.lots;
  } catch (...) {
    VL_ERROR(MAINLOG, "Exception occurred get_qty_based_on_cap_opt {}: {}", india_date_time(s_.clock().wall()),
             describe_current_exception());
    return 0;
  }
}

std::int64_t EntryService::span_future_lots(const SpanPosition& p, double capital, const Status& status) {
  try {
    if (!deps_.span) throw std::runtime_error("no SPAN calculator");
    const double margin = span_margin(deps_.span(span_body(p)));
    const SpanLots lots = span_lots_future(margin, capital);
    if (lots.message) status(*lots.message);
    return lots.lots;
  } catch (...) {
    VL_ERROR(MAINLOG, "Exception occurred get_qty_based_on_cap_fut {}: {}", india_date_time(s_.clock().wall()),
             describe_current_exception());
    return 0;
  }
}

std::size_t EntryService::settle(const std::optional<std::size_t>& at, TradeRecord r) {
  if (!at) return s_.dff.append(std::move(r));
  r.entry_state.clear();
  s_.dff.update(*at, [&](TradeRecord& rec) { rec = std::move(r); });
  return *at;
}

std::size_t EntryService::book_sending(TradeRecord r, const std::string& order_type, double order_price, Args& order) {
  // In the book before the order leaves: a save meanwhile keeps the slice, and a restart finds an
  // order of unknown fate to look up (by its own tag where the broker's book can be searched)
  // instead of one to place again.
  r.status = STATUS_PENDING;
  r.order_type = order_type;
  r.order_price = order_price;
  r.entry_state = ENTRY_SENDING;
  if (deps_.broker && deps_.broker->finds_by_tag()) {
    r.order_tag = deps_.broker->tag_of(s_.new_idx());
    r.order_sent_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(s_.clock().wall().time_since_epoch()).count();
    order["Tag"] = r.order_tag;
  }
  return s_.dff.append(std::move(r));
}

void EntryService::book_placed(std::size_t at, const std::string& order_no) {
  s_.dff.update(at, [&](TradeRecord& rec) {
    rec.order_id = order_no;
    rec.entry_state = ENTRY_CONFIRMING;
    rec.order_tag.clear();
    rec.order_sent_ns = 0;
  });
}

void EntryService::book_fill(std::size_t at, TradeRecord r) {
  s_.dff.update(at, [&](TradeRecord& rec) {
    // An exit or a cancel asked for while the order was out applies to the trade it became; a cancel
    // asked with an account-wide exit goes out as that exit.
    const bool asked = rec.sqf || (rec.cancel_pending && !rec.update_clicked);
    r.order_id = rec.order_id;
    // The entry's order stays listed on its trade with the fill its read showed, booked once.
    r.orders = rec.orders;
    if (OrderRead* o = order_of(r, r.order_id, ROLE_ENTRY); o && r.ENTRY.is_number()) {
      o->state = "COMPLETE";
      o->filled = r.QTY;
      o->avg = r.ENTRY.num();
      o->booked = r.QTY;
      o->booked_avg = r.ENTRY.num();
    }
    r.status = STATUS_CURRENT;
    r.entry_state.clear();
    r.book_unread = false;
    r.cancel_pending = false;
    if (asked) r.sqf = true;
    if (rec.cancel_pending) r.filled_before_cancel = true;
    // An account-wide exit's request keeps its reason.
    if (rec.update_clicked) {
      r.update_clicked = true;
      r.update_msg = rec.update_msg;
    }
    rec = std::move(r);
  });
}

std::size_t EntryService::append_refused(const std::optional<std::size_t>& at, TradeRecord r) {
  r.ENTRY_TIME = s_.time_text();
  r.EXIT_TYPE = "REJECTED";
  r.status = STATUS_REJECTED;
  return settle(at, std::move(r));
}

void EntryService::check_broker(const std::optional<std::size_t>& at, TradeRecord r, const std::string& what,
                                const std::string& error) {
  r.ENTRY_TIME = s_.time_text();
  r.EXIT_TYPE = "Check Broker";
  r.status = STATUS_FINISHED;
  VL_ERROR(MAINLOG, "{} for {} ({} units, record {}) may exist at the broker: its outcome is unknown ({})", what,
           r.tradingsymbol, r.QTY, r.idx, error);
  const std::string banner = entry_alarm(r);
  if (at) {
    // The record in the book keeps what it learnt of its order (its number, its tag).
    s_.dff.update(*at, [&](TradeRecord& rec) {
      rec.ENTRY_TIME = r.ENTRY_TIME;
      rec.EXIT_TYPE = r.EXIT_TYPE;
      rec.status = r.status;
      rec.entry_state.clear();
    });
  } else {
    settle(at, std::move(r));
  }
  s_.g.write([&](ProcessData& d) {
    d.ExitFailMsg = banner;
    d.ExitFailDo = true;
  });
  sound();
}

void EntryService::unknown_entry(std::size_t at, const std::string& error) {
  // The order may be at the broker: its record stays as it was sent (its tag with it) and is
  // watched. Where the broker's book can be searched it is looked up by its tag; elsewhere the
  // banner stays up until the trader clears the record.
  const TradeRecord r = s_.dff.copy(at);
  VL_ERROR(MAINLOG, "entry order for {} ({} units, record {}) may exist at the broker: its outcome is unknown ({})",
           r.tradingsymbol, r.QTY, r.idx, error);
  orderlog("entry order of unknown outcome " + r.idx + (r.order_tag.empty() ? "" : " looked up by its tag " + r.order_tag));
  engine_.start_pending(at);
}

void EntryService::not_sent(const std::optional<std::size_t>& at, TradeRecord r, const std::string& error) {
  // Nothing reached the broker: the slice is closed as cancelled so its id still finds a record.
  VL_ERROR(MAINLOG, "entry order of record {} not sent: {}", r.idx, error);
  orderlog("entry order not sent " + r.idx);
  end_unfilled(r, "Cancelled", STATUS_FINISHED, s_.time_text());
  settle(at, std::move(r));
}

EntryService::Live EntryService::live_entry(TradeRecord& r, std::optional<std::size_t>& at, const DictReader& read_dict,
                                            const std::map<std::string, Value>& fallback, const Status& status,
                                            bool flip, bool tradebook) {
  if (!deps_.broker) {
    not_sent(std::nullopt, r, "no broker is signed in");
    return Live::ended;
  }
  const double price = r.LTP;
  const double limit = entry_limit_price(r.BUY_SELL, r.perc1, price);
  // Held until the outcome is in the book: a close waits for it before the book is written.
  std::optional<Scalper::BrokerCall> call(std::in_place, s_);
  Args order = entry_order(r, "LIMIT", "REGULAR", limit, "0");
  {
    TradeRecord waiting = r;
    if (waiting.data_dict.empty()) {
      try {
        waiting.data_dict = read_dict ? read_dict() : fallback;
      } catch (...) {
        waiting.data_dict = fallback;
      }
    }
    waiting.market_entry = true;
    at = book_sending(std::move(waiting), "LMT", limit, order);
  }
  if (!s_.save_now()) {
    not_sent(at, r, "the book could not be saved before the order");
    return Live::ended;
  }
  const Placement pl = place_once(*deps_.broker, order, deps_.headers);
  VL_INFO(MAINLOG, "ZZOrder Details: {} |||| {}", pl.reply.dump(), record_text(r));
  const std::string rejected_line = flip && tradebook ? "entry order rejected " : "entry order rejected";
  switch (pl.outcome) {
    case Placed::refused:
      append_refused(at, r);
      status(REJECTED_TEXT);
      orderlog(rejected_line);
      return Live::ended;
    case Placed::unknown:
      unknown_entry(*at, pl.error.empty() ? pl.reply.dump() : pl.error);
      return Live::ended;
    case Placed::not_sent:
      not_sent(at, r, pl.error);
      call.reset();
      pause(1s);
      return Live::ended;
    case Placed::accepted:
      break;
  }
  book_placed(*at, pl.order_no);
  s_.save_now();
  call.reset();
  orderlog("entry order placed " + pl.order_no);
  // A fill that cannot be read may have happened with no stop: from the first failed read the
  // entry is of unknown outcome, until a read finds the order (an order still working is found).
  bool unread_told = false;
  bool cancel_wanted = false;
  for (int poll = 0; poll < FILL_POLLS; ++poll) {
    // A cancel asked for ends the fill polls at once: the entry's pending monitor sends it at its
    // first pass and reads after it whether the order died or filled first.
    cancel_wanted = s_.dff.read(*at, [](const TradeRecord& rec) { return rec.cancel_pending; });
    if (cancel_wanted) break;
    VL_INFO(MAINLOG, "SINGLEORDER");
    nlohmann::json reply;
    try {
      reply = deps_.broker->single_order_history(Args{{"OrderNO", pl.order_no}}, deps_.headers);
    } catch (...) {
      VL_ERROR(MAINLOG, "Exception occurred {}: {}", india_date_time(s_.clock().wall()), describe_current_exception());
      engine_.entry_unreadable(*at, unread_told);
      if (!pause(flip ? 5000ms : 1500ms)) break;
      continue;
    }
    const bool found = order_found(reply);
    if (found) {
      engine_.entry_read(*at);
    } else {
      engine_.entry_unreadable(*at, unread_told);
    }
    engine_.entry_working_read(*at, reply);
    if (const auto avg = confirmed_fill(reply)) {
      r.ENTRY_TIME = s_.time_text();
      r.ENTRY = Value::of(*avg);
      status(PROCEEDED_TEXT);
      orderlog("entry order filled " + pl.order_no);
      return Live::filled;
    }
    if (dead_order(reply)) {
      if (const auto part = part_fill(reply)) {
        if (part->units > 0 && part->avg > 0) {
          // Ended after a part filled: those units are the trade, at the broker's average for them.
          orderlog("entry order " + pl.order_no + " " + reply_text(reply, "status") + " after " +
                   std::to_string(part->units) + " of " + std::to_string(r.QTY) + " filled: those units are the trade");
          r.QTY = std::min(part->units, r.QTY);
          r.ENTRY_TIME = s_.time_text();
          r.ENTRY = Value::of(part->avg);
          status(PROCEEDED_TEXT);
          return Live::filled;
        }
        check_broker(at, r, "entry order " + pl.order_no + " (" + reply_text(reply, "status") + " with a price)",
                     reply.dump());
        return Live::ended;
      }
      append_refused(at, r);
      status(REJECTED_TEXT);
      orderlog(flip && !tradebook ? std::string("entry order rejected") : "entry order rejected " + pl.order_no);
      return Live::ended;
    }
    if (!pause(flip && !found ? 3000ms : 1000ms)) break;
  }
  // Not confirmed: the order may still work at the broker, so its monitor watches it: as a limit
  // entry the TradeBook can cancel, or, its fill unread, as an entry of unknown outcome.
  if (!cancel_wanted) pause(1s);
  engine_.entry_unconfirmed(*at, pl.order_no);
  engine_.start_pending(*at);
  if (!cancel_wanted) sound();
  return Live::ended;
}

void EntryService::fill_slice(TradeRecord r, const DictReader& read_dict, const std::map<std::string, Value>& fallback,
                              const Status& status) {
  try {
    const auto q = s_.last_ltp.get(r.token);
    if (!q || !std::isfinite(q->price) || !(q->price > 0)) {
      VL_ERROR(MAINLOG, "Exception occurred entered_02 {}: no price for {}", india_date_time(s_.clock().wall()),
               r.token);
      return;
    }
    r.LTP = q->price;
    std::optional<std::size_t> at;
    if (paper()) {
      r.ENTRY = Value::of(hd_round(q->price));
      status(PROCEEDED_TEXT);
    } else if (live_entry(r, at, read_dict, fallback, status, false, false) != Live::filled) {
      return;
    }
    try {
      r.data_dict = read_dict ? read_dict() : fallback;
    } catch (...) {
      VL_ERROR(MAINLOG, "ticket fields unreadable at the fill of {}, the entry's are kept: {}", r.idx,
               describe_current_exception());
      r.data_dict = fallback;
    }
    ticket_levels(r);
    std::size_t index = 0;
    if (at) {
      book_fill(*at, std::move(r));
      index = *at;
    } else {
      index = s_.dff.append(std::move(r));
    }
    engine_.start_monitor(index);
    sound();
  } catch (...) {
    VL_ERROR(MAINLOG, "Exception occurred entered_02 {}: {}", india_date_time(s_.clock().wall()),
             describe_current_exception());
  }
}

void EntryService::pending_slice(TradeRecord r, const std::string& kind, const Status& status) {
  try {
    const auto q = s_.last_ltp.get(r.token);
    r.LTP = q ? hd_round(q->price) : 0;
    if (paper()) {
      status(PROCEEDED_TEXT);
      const std::size_t index = s_.dff.append(std::move(r));
      engine_.start_pending(index);
      return;
    }
    if (!deps_.broker) throw std::logic_error("no broker is signed in");
    const bool stop = kind == "SL";
    std::optional<Scalper::BrokerCall> call(std::in_place, s_);
    Args order = entry_order(r, stop ? "STOPLIMIT" : "LIMIT", stop ? "STOPLOSS" : "REGULAR", r.order_price,
                             stop ? as_held(r.order_trigger) : "0");
    const std::optional<std::size_t> at = book_sending(r, r.order_type, r.order_price, order);
    if (!s_.save_now()) {
      not_sent(at, r, "the book could not be saved before the order");
      return;
    }
    const Placement pl = place_once(*deps_.broker, order, deps_.headers);
    switch (pl.outcome) {
      case Placed::refused:
        append_refused(at, r);
        status(REJECTED_TEXT);
        return;
      case Placed::unknown:
        unknown_entry(*at, pl.error.empty() ? pl.reply.dump() : pl.error);
        return;
      case Placed::not_sent:
        not_sent(at, r, pl.error);
        call.reset();
        pause(1s);
        return;
      case Placed::accepted:
        break;
    }
    s_.dff.update(*at, [&](TradeRecord& rec) {
      rec.order_id = pl.order_no;
      rec.entry_state.clear();
      rec.order_tag.clear();
      rec.order_sent_ns = 0;
    });
    s_.save_now();
    call.reset();
    status(PROCEEDED_TEXT);
    orderlog("entry order placed " + pl.order_no);
    engine_.start_pending(*at);
  } catch (...) {
    VL_ERROR(MAINLOG, "Exception occurred pending_entered_02 {}: {}", india_date_time(s_.clock().wall()),
             describe_current_exception());
  }
}

void EntryService::underlying_slice(TradeRecord r) {
  const std::size_t index = s_.dff.append(std::move(r));
  engine_.start_underlying(index);
}

void EntryService::message_changer(std::size_t index, const std::string& text) {
  if (!pause(2s)) return;
  s_.dff.update(index, [&](TradeRecord& r) { r.EXIT_TYPE = text; });
}

void EntryService::trade_placer(TradeRecord r, std::size_t old_index, bool tradebook, const Status& status,
                                std::uint64_t square_offs) {
  try {
    const std::string old_idx = s_.dff.read(old_index, [](const TradeRecord& o) { return o.idx; });
    if (!s_.claim_reentry(old_idx)) return;
    // A dead or given-up exit keeps the old trade "Current": never re-enter beside it. A part-filled
    // entry is waited for until its held units have become a trade and been exited.
    const std::int64_t give_up_ns = s_.mono_ns() + std::chrono::nanoseconds(FLIP_WAIT_LIMIT).count();
    const auto in_play = [](const TradeRecord& o) {
      return o.status == STATUS_CURRENT || o.status == STATUS_PENDING || o.status == STATUS_UNDERLYING;
    };
    while (s_.dff.read(old_index, in_play)) {
      if (s_.mono_ns() >= give_up_ns) {
        status(FLIP_CANCELLED_TEXT);
        orderlog("flip cancelled: old trade still open " +
                 s_.dff.read(old_index, [](const TradeRecord& o) { return o.idx; }));
        return;
      }
      if (!pause(1s)) return;
    }
    // The re-entry mirrors what was exited: nothing when the old entry never became a trade, never
    // more units than it held.
    const TradeRecord was = s_.dff.copy(old_index);
    const bool ended_unfilled = was.status == STATUS_REJECTED || was.EXIT_TYPE == "Cancelled" ||
                                was.EXIT_TYPE == "REJECTED" || was.EXIT_TYPE == "Check Broker";
    if (ended_unfilled) {
      status(FLIP_NOTHING_TEXT);
      orderlog("flip cancelled: no trade was exited " + was.idx);
      return;
    }
    if (was.QTY < r.QTY) r.QTY = was.QTY;
    const auto squared_off = [&] {
      if (s_.square_offs() == square_offs) return false;
      status(FLIP_SQUARED_OFF_TEXT);
      orderlog("flip re-entry cancelled by a square-off " + old_idx);
      return true;
    };
    if (squared_off()) return;
    const bool futures =
        s_.g.read([](const ProcessData& d) { return d.segment_setting; }).find("Futures") != std::string::npos;
    const std::string strike_text = as_held(r.STRIKE);
    const auto c = find_contract(r.SYMBOL, r.STRIKE.num(), strike_text, r.CE_PE, futures && !is_exchange(r.SYMBOL));
    if (!c) throw std::runtime_error("no contract for " + r.SYMBOL + " " + strike_text + " " + r.CE_PE);
    r.tradingsymbol = c->tradingsymbol;
    r.token = c->token;
    r.Exchange = c->exchange;
    const auto price = wait_price(r.token, r.SYMBOL);
    if (!price) {
      if (!closing_) status(NO_PRICE_TEXT);
      return;
    }
    r.LTP = *price;
    if (squared_off()) return;
    std::optional<std::size_t> at;
    if (paper()) {
      r.ENTRY = Value::of(hd_round(*price));
      status(PROCEEDED_TEXT);
    } else if (live_entry(r, at, nullptr, r.data_dict, status, true, tradebook) != Live::filled) {
      return;
    }
    flip_levels(r);
    std::size_t index = 0;
    if (at) {
      book_fill(*at, std::move(r));
      index = *at;
    } else {
      index = s_.dff.append(std::move(r));
    }
    engine_.start_monitor(index);
  } catch (...) {
    s_.log_uncaught("trade_placer: " + describe_current_exception());
  }
}

}  // namespace velmora::standalone
