#pragma once

// The Scalping Mode pop-out: the ticket's CE / PE scalping grid in a window of its own, with the
// Recent Trade strip below. B and S trade the strike their side's box shows, resolved at the
// press (the ticket's armed strikes are never read); the E buttons exit the newest matching leg,
// "T2C Now" trails the running leg to cost. Every broker call runs on a worker holding the
// service; its outcome comes back to the GUI thread and is dropped once the pop-out is gone. While
// a side's entry call is out its button is off and further presses of it do nothing.

#include "runtime/pintrel_service.h"

#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QComboBox;

namespace velmora::ui::pintrel::layout::scalpwindow_ui {
class Ui_Form;
}

namespace velmora::ui::kit {
class InfoBar;
}

namespace velmora::ui::pintrel {

class Sounds;
class RecentRiskStrip;
class VerdictWatch;

class ScalpPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr int ACTION_MIN_H = 35;
  static constexpr int ACTION_GAP = 4;
  static constexpr int STRIP_PX = 12;
  // A list asked to open this soon after it closed stays closed (the press that closed it).
  static constexpr double REOPEN_GUARD_S = 0.25;
  static constexpr int TOAST_MS = 4000;

  using FormProvider = std::function<runtime::ScalpForm()>;

  ScalpPanel(std::shared_ptr<runtime::PintrelService> service, std::shared_ptr<Sounds> sounds, QWidget* owner,
             FormProvider form_provider = {});
  ~ScalpPanel() override;

  layout::scalpwindow_ui::Ui_Form& ui() const { return *ui_; }

  void set_strikes(const std::vector<double>& strikes);
  // Shows a strike picked on the ticket in that side's box, arming nothing.
  void show_strike(const QString& side, const QString& text);
  void reopen();
  void refresh();
  void set_prices(std::optional<double> ce, std::optional<double> pe);
  void set_running(std::optional<double> entry, std::optional<double> last, std::optional<double> pnl);
  static void tame_dropdown(QComboBox* box);

  void enter(const std::string& side, const std::string& direction);
  void exit_side(const std::string& side, const std::string& direction);
  void trail_to_cost();
  Q_INVOKABLE void _style();

  int calls_in_flight() const { return in_flight_; }
  RecentRiskStrip* strip() const { return strip_; }
  std::optional<QSize> remembered_size() const { return normal_size_; }

 Q_SIGNALS:
  void failed(const QString& text);
  void acted(const QString& text);
  void order_placed(const QString& side, const QString& direction);
  // The trader picked a strike in a side's box ("CE" or "PE", the box's text).
  void strike_picked(const QString& side, const QString& text);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void arm(const std::string& side, const QString& text);
  // The contract the side's box shows (or `text` would show), resolved without arming.
  std::optional<runtime::ScalpTarget> box_target(const std::string& side, const QString& text) const;
  std::optional<runtime::ScalpTarget> box_target(const std::string& side) const;
  void fit_to_screen();
  template <class Fn, class Done>
  void call(Fn fn, Done done, std::function<void()> always = {});
  // Toasted on the pop-out and emitted: a success as `acted`, anything else as `failed`.
  void say(const QString& text, bool ok);

  std::shared_ptr<runtime::PintrelService> svc_;
  std::shared_ptr<Sounds> sounds_;
  FormProvider form_provider_;
  std::unique_ptr<layout::scalpwindow_ui::Ui_Form> ui_;
  RecentRiskStrip* strip_ = nullptr;
  std::optional<QSize> normal_size_;
  int in_flight_ = 0;
  std::set<std::string> entering_;  // "side|direction" of the entry buttons whose call is out
  VerdictWatch* verdicts_ = nullptr;
  QPointer<kit::InfoBar> toast_;  // the pop-out's latest outcome on screen
};

}  // namespace velmora::ui::pintrel
