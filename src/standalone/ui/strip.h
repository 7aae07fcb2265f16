#pragma once

// The Home ticket's "Recent Trade" strip: the newest open trade's entry, P&L and last price, and
// its target and stop loss in two boxes with steppers. A value applied there goes into the record
// and, in Live mode, to the resting order at the broker (on a worker).

#include <QObject>
#include <QString>

#include <memory>
#include <string>

namespace velmora::ui::pintrel::layout::M2_ui {
class Ui_Form;
}

namespace velmora::standalone {
class Scalper;
class TradeEngine;
class Player;
}  // namespace velmora::standalone

namespace velmora::standalone::ui {

class RecentTradeStrip : public QObject {
  Q_OBJECT
 public:
  using Form = velmora::ui::pintrel::layout::M2_ui::Ui_Form;
  RecentTradeStrip(Form& form, Scalper& scalper, TradeEngine& engine, std::shared_ptr<Player> player,
                   QObject* parent = nullptr);

  // One refresh (the ticket's 500 ms timer); does nothing while the user is editing a box.
  void pass();
  // `which` is "Target" or "Stop Loss".
  void rt_add(const QString& which);
  void rt_sub(const QString& which);
  void rt_tr_update();
  void rt_sl_update();
  bool refreshing() const { return refreshing_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void step(const QString& which, int direction);
  void apply(bool target, const QString& text);

  Form& f_;
  Scalper& s_;
  TradeEngine& engine_;
  std::shared_ptr<Player> player_;
  bool refreshing_ = true;  // stopped by an edit, started again when the edit ends
  // The trade the boxes show; frozen with them while the user types, so a level typed goes to it.
  std::string shown_idx_;
};

}  // namespace velmora::standalone::ui
