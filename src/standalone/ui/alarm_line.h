#pragma once

// The standing alarm's own line, above every page of the main window, the TradeBook and the
// Scalping Mode window: what the book shows to be unsettled at the broker (`standing_alarm`), read
// live from the book on its own timer and shown while its danger holds. No page's note covers it.
// Its room is kept whether an alarm stands or not, so nothing under the pointer moves when one comes
// or goes. The alarm is always drawn at the line's own font: dangers of one kind are said once with
// their count and contracts, and when more stand than the room holds, the first ones are said whole
// and one closing part names the kind and contract of every other; a click on the line then lists
// them all in full.

#include "ui/kit/widgets.h"

class QFrame;
class QLabel;
class QTimer;

namespace velmora::standalone {
class Scalper;
}

namespace velmora::standalone::ui {

class AlarmLine : public velmora::ui::kit::StrongBodyLabel {
  Q_OBJECT
 public:
  static constexpr int REFRESH_MS = 500;
  // The lines of room kept on a wide window; a narrow one keeps more.
  static constexpr int LINES = 3;
  explicit AlarmLine(const Scalper& s, QWidget* parent = nullptr, int lines = LINES);

  // Reads the alarm from the book now.
  void refresh();
  QTimer* timer() const { return timer_; }
  // How many dangers the line names without their words (0 when every one is said whole).
  int folded() const { return folded_; }
  // The list of every danger in full that a click on a folded line opens; null until opened.
  QFrame* full_list() const { return list_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void lay_out();
  void open_list();

  const Scalper& s_;
  QTimer* timer_ = nullptr;
  int lines_;
  QString alarm_;  // as the book says it
  QStringList names_;  // the contracts of the book, as the alarm names them
  int folded_ = 0;
  QString full_;  // every danger in full, one kind a paragraph
  QFrame* list_ = nullptr;
  QLabel* list_text_ = nullptr;
};

}  // namespace velmora::standalone::ui
