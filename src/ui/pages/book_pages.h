#pragma once

// The shell's Order Book and Position Book: today's orders and positions of every tool from the one
// ledger file, both books side by side, only the signed-in user's accounts. Read-only. The ledger
// is read on a worker, one read at a time; the GUI thread only draws.

#include "engine/clock.h"
#include "shell/workers.h"
#include "ui/page.h"
#include "ui/wendrel/row_fill.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QTableWidget;
class QTimer;

namespace velmora::ui {

namespace kit {
class ComboBox;
class BodyLabel;
}  // namespace kit

inline constexpr int BOOK_REFRESH_MS = 3000;
inline constexpr int BOOK_ROW_LIMIT = 5000;

// (key, label); an empty key means "every".
using Choice = std::pair<QString, QString>;
extern const std::vector<Choice> APPS;
extern const std::vector<Choice> MODES;
extern const QStringList ORDER_HEADERS;
extern const QStringList POSITION_HEADERS;
// "Wendrel" for wendrel, ...; any other id as it is; "--" for none.
QString app_label(const std::string& app_id);

// What one read of a book page needs, copied off the GUI thread.
struct BookQuery {
  std::filesystem::path ledger;
  std::vector<std::string> account_keys;  // the signed-in user's; empty: no rows
  std::string app;                        // empty: every tool
  std::string mode;                       // empty: both books
  engine::TimePoint now;
};

// Parsed ledger documents kept between one page's reads: a stored document is parsed again only
// when its text changed, and one no read met any more is let go. Any thread; locked.
class BookDocs;
std::shared_ptr<BookDocs> make_book_docs();

// The rows of each page for a query; any thread. A stored row that does not read is skipped with a
// log line; an unreadable ledger throws. With `docs`, unchanged documents are not parsed again.
std::vector<wendrel::RowContent> read_order_rows(const BookQuery& q);
std::vector<wendrel::RowContent> read_order_rows(const BookQuery& q, BookDocs& docs);
std::vector<wendrel::RowContent> read_position_rows(const BookQuery& q);
std::vector<wendrel::RowContent> read_position_rows(const BookQuery& q, BookDocs& docs);

class BookPage : public Page {
  Q_OBJECT
 public:
  using Reader = std::function<std::vector<wendrel::RowContent>(const BookQuery&)>;
  using LedgerPath = std::function<std::filesystem::path()>;

  // clock: "now" for the day's start and the expiry check; ledger_path: the ledger file (the data
  // folder's by default).
  BookPage(shell::AppContext* ctx, const QString& object_name, const QString& title, const QString& blurb,
           const QStringList& headers, const QString& empty_text, Reader reader, QWidget* parent = nullptr,
           engine::Clock clock = {}, LedgerPath ledger_path = {});
  ~BookPage() override;

  // Asks for a fresh read; one read runs at a time, asks meanwhile make one more read.
  void refresh();
  void on_show();
  void shutdown();
  Q_INVOKABLE void _style();

  kit::ComboBox* app_box = nullptr;
  kit::ComboBox* mode_box = nullptr;
  kit::BodyLabel* count = nullptr;
  QTableWidget* table = nullptr;
  QLabel* empty = nullptr;
  QTimer* timer = nullptr;

  bool reading() const { return in_flight_; }
  int reads_started() const { return reads_started_; }
  // Rows rewritten by the last drawing (0 when nothing changed).
  int last_rewritten() const { return last_rewritten_; }
  // The rows the table shows, as one unchanging snapshot a worker may compare a fresh read with.
  using Drawn = std::shared_ptr<const std::vector<wendrel::RowContent>>;
  struct Reply {
    std::vector<wendrel::RowContent> rows;  // empty when unchanged
    Drawn compared;                         // the snapshot the rows were compared with
    bool unchanged = false;                 // the rows equal that snapshot
  };
  // A worker's part of a refresh: the read, then the comparison with what the table shows, so an
  // unchanged refresh costs the GUI thread nothing.
  static Reply read_reply(const Reader& reader, const BookQuery& query, Drawn drawn);
  // The GUI thread's part of a refresh (the benchmarks time it alone).
  void take_reply(Reply reply);
  Drawn drawn() const { return drawn_; }
  // Draws rows as a finished read would.
  void draw(const std::vector<wendrel::RowContent>& rows);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  std::pair<QString, QString> filters() const;
  void start_read();

  Reader reader_;
  engine::Clock clock_;
  LedgerPath ledger_path_;
  shell::WorkerHandle worker_;
  bool in_flight_ = false;  // until the read's reply or failure is delivered
  bool pending_ = false;
  bool shut_down_ = false;
  int reads_started_ = 0;
  int last_rewritten_ = 0;
  std::vector<wendrel::RowContent> shown_;  // the rows the table shows
  Drawn drawn_;                             // a snapshot of shown_ for the workers
};

class OrdersPage : public BookPage {
  Q_OBJECT
 public:
  explicit OrdersPage(shell::AppContext* ctx, QWidget* parent = nullptr, engine::Clock clock = {},
                      LedgerPath ledger_path = {});
};

class PositionsPage : public BookPage {
  Q_OBJECT
 public:
  explicit PositionsPage(shell::AppContext* ctx, QWidget* parent = nullptr, engine::Clock clock = {},
                         LedgerPath ledger_path = {});
};

// Registers "orders", "positions" and "analytics" in the main window's page registry.
void register_book_pages();

}  // namespace velmora::ui
