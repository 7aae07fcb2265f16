#pragma once

// The Settings tab: segment, strike view, which exit orders rest at the broker, the expiry of each
// index's options and the instrument each index's reference price follows.

#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <vector>
#include <string>

class QComboBox;
class QWidget;

namespace velmora::ui::pintrel::layout::settingwindow_ui {
class Ui_Form;
}

namespace velmora::standalone {
class Scalper;
class AccountFiles;
struct MarketTables;
}  // namespace velmora::standalone

namespace velmora::standalone::ui {

class SettingWindow : public QObject {
  Q_OBJECT
 public:
  // Builds the controls on `page` (which owns this object), fills and preselects them.
  SettingWindow(QWidget* page, Scalper& s, std::shared_ptr<const MarketTables> market, AccountFiles* files);
  ~SettingWindow() override;

  velmora::ui::pintrel::layout::settingwindow_ui::Ui_Form& form() { return *ui_; }
  QComboBox* segment_box() const;

  void strike_changer(const QString& text);
  void order_place_changer(const QString& text);
  void expiry_changer(const std::string& index, const QString& expiry);
  void ltp_changer(const std::string& index, int position);
  // Strike lists being built on a worker (tests).
  int pending() const { return pending_; }

 Q_SIGNALS:
  // The strike view's lists are in and the account file holds the view.
  void strikes_changed(const QString& mode);

 private:
  void fill();
  void store_lists(const QString& text, std::map<std::string, std::vector<std::string>> lists);

  Scalper& s_;
  std::shared_ptr<const MarketTables> market_;
  AccountFiles* files_;
  std::unique_ptr<velmora::ui::pintrel::layout::settingwindow_ui::Ui_Form> ui_;
  int pending_ = 0;
  int generation_ = 0;  // the strike view chosen last
};

}  // namespace velmora::standalone::ui
