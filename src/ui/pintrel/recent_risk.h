#pragma once

// What the scalper's three trading screens share (the Home ticket, the option chain page and the
// Scalping Mode pop-out): the newest-leg rule of the E buttons, the Recent Trade strip (target and
// stop boxes of the running leg with their minus and plus buttons), and Up / Down stepping of the
// focused field.
//
// A strip's widgets are found on its panel by name: prefix + "_tr_inp", "_sl_inp", "_tr_m",
// "_tr_p", "_sl_m", "_sl_p". Level changes go to the engine on a worker (it re-syncs protective
// orders at the broker); one change per leg is in flight at a time, and an apply made meanwhile is
// sent when it returns, with the box's latest value.

#include "engine/model.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QComboBox;
class QKeyEvent;
class QLineEdit;
class QAbstractButton;
class QWidget;

namespace velmora::runtime {
class PintrelService;
}

namespace velmora::ui::pintrel {

using Say = std::function<void(const QString&)>;

// One open leg as the engine lists it.
struct OpenLeg {
  std::string trade_id, account_key, direction, option_type;
  double strike = 0.0;
};

// The newest open leg of the tool in the service's current book matching what is given (a strike
// within 0.0001), over every account, leaving out the trade ids in `skip` (legs whose exit is
// already out); none when nothing matches.
std::optional<OpenLeg> newest_leg(runtime::PintrelService& service,
                                  const std::optional<std::string>& option_type = std::nullopt,
                                  const std::optional<std::string>& direction = std::nullopt,
                                  std::optional<double> strike = std::nullopt, const std::set<std::string>& skip = {});

// Whether the leg's level for "sl" or "tr" is an index level rather than a premium.
bool is_underlying_level(const engine::Trade& leg, const std::string& key);

// Number texts: shortest exact form (24850.35, 100) and general form with six significant digits.
QString exact_text(double value);
QString general_text(double value);
// A field's number plus the direction, never below 0, written back in general form.
void step_field(QLineEdit* field, int direction);

class RecentRiskStrip : public QObject {
  Q_OBJECT
 public:
  // Connects each box's Return and end of editing and both of its buttons to `apply`. Connect a
  // button's own step before making the strip, so a press steps first and then applies.
  RecentRiskStrip(QWidget* panel, std::shared_ptr<runtime::PintrelService> service, QString prefix, Say say);

  // Shows the running leg's levels. Writes a box only when the leg's level changed since the last
  // write or send (a value being typed stays), never while that box's change is in flight.
  void refresh(const std::optional<engine::Trade>& leg);
  // Sends the box of "sl" or "tr" to the leg the last refresh showed.
  void apply(const QString& key);

  QLineEdit* box(const QString& key) const;
  QAbstractButton* button(const QString& key, bool plus) const;
  const QString& prefix() const { return prefix_; }
  // Level changes out on workers (tests, the bench).
  int in_flight() const { return static_cast<int>(running_.size()); }
  int sent() const { return sent_; }
  // Widget writes made by refreshes (the bench checks an unchanged leg writes none).
  int writes() const { return writes_; }

  // The strip made on a panel with that prefix, if any.
  static RecentRiskStrip* of(QWidget* panel, const QString& prefix = QStringLiteral("rt"));

 private:
  struct Flight {
    std::set<QString> pending;  // keys applied while the change was out
  };
  void send(const engine::Trade& leg, const QString& key);
  bool busy(const QString& key) const;

  QWidget* panel_;
  std::shared_ptr<runtime::PintrelService> svc_;
  QString prefix_;
  Say say_;
  std::map<QString, QLineEdit*> boxes_;
  std::map<QString, std::pair<QAbstractButton*, QAbstractButton*>> buttons_;
  // What a refresh last wrote or an apply last sent, per key, and the leg it was for.
  std::map<QString, QString> shown_;
  std::string shown_id_;
  std::map<QString, bool> locked_;
  std::map<std::string, Flight> running_;  // by trade id
  int sent_ = 0;
  int writes_ = 0;
};

// Up (+1) and Down (-1) without a modifier for the panel's focused field: a Recent Trade box
// presses its own button (a locked box swallows the arrow); a combo box moves one item and
// reports it as the trader's pick; a number field moves by 1, never below 0. True when used.
bool arrow_key_step(QWidget* panel, QKeyEvent* event);
bool step_recent_risk(QWidget* panel, QWidget* focused, int direction);
bool step_focused(QWidget* focused, int direction);
// Hands arrows pressed on the boxes to `arrow_key_step` of the panel before the boxes see them.
void route_arrows(QWidget* panel, const std::vector<QWidget*>& boxes);
// Opens the box's list with its current item in the middle of the visible part.
void open_on_the_chosen_strike(QComboBox* box);

}  // namespace velmora::ui::pintrel
