#pragma once

// Global Settings: the tool's day-level exit rules (MTM profit and loss, the trailing stop on the
// loss, the index-level exit, lock-and-trail, the once-a-day auto exit time) edited as one form and
// saved at once with Update, and the Kill Switch button. The panel only draws and emits; the page
// saves the record, confirms and activates the kill switch, and reloads the form when the saved
// record changes.
//
// Update reads every field strictly before anything is emitted:
//   - an empty field means 0 (that rule off); digit groups are fine ("1,000" is 1000);
//   - a field holding text that is no number, or a time box holding digits that make no time
//     (25:99, a lone 9), refuses the whole Update: `update_refused` carries the sentence naming the
//     field (`Loss: "1k" is not a number.`), `update_requested` is not emitted and the form keeps
//     what was typed.
// The page turns `update_refused` into its error toast "Not saved" with that sentence, exactly as
// it shows a record the engine's validation refuses; so "Saved" is only ever shown for a record the
// engine stored.
//
// GUI thread only.

#include "engine/model.h"
#include "ui/wendrel/common.h"

#include <QLineEdit>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QFocusEvent;
class QLabel;
class QMouseEvent;
class QPushButton;
class QScrollArea;

namespace velmora::ui::wendrel {

// The indexes the underlying exit can watch, in this order.
inline const QStringList INDEXES{QStringLiteral("NIFTY"), QStringLiteral("BANKNIFTY"), QStringLiteral("SENSEX"),
                                 QStringLiteral("CRUDEOIL"), QStringLiteral("NATURALGAS")};

// Any typed time as "HH:MM" (24-hour), or empty when it is no time: "7:5" -> "07:05", "930" ->
// "09:30", "14.05" -> "14:05", "9 : 30" -> "09:30"; "9", "24:00", "9:5:0", "12:7a" -> empty.
QString _normalise_hhmm(const QString& text);

// The auto-exit time box: four digit places around a fixed colon. The mask is on only while the box
// has the focus or holds a digit, so an empty box shows its placeholder "HH:MM". Typing never moves
// the cursor; a finished entry is repaired to "HH:MM" (922 becomes 09:22).
class TimeBox : public QLineEdit {
  Q_OBJECT
 public:
  static const QString MASK;

  explicit TimeBox(QWidget* parent = nullptr);

  // With a digit: the mask goes on and the text is set. Without one: the box is cleared, and the
  // mask comes off unless the box has the focus.
  void set_text(const QString& text);
  // Empties the box; the mask comes off unless the box has the focus.
  void clear_box();
  bool has_digit() const;
  bool masked() const { return !inputMask().isEmpty(); }
  // The time the text stands for: its normalised form, else that of its digits alone ("92:2" as
  // the mask shows a typed 922 gives "09:22"); empty when neither is a time.
  QString fixed_time() const;

 Q_SIGNALS:
  // The box lost the focus.
  void left();

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void mask_on();
  void mask_off();
  void repair();
};

class SettingsPanel : public Panel {
  Q_OBJECT
 public:
  // One numeric field of the form, in form order.
  struct Field {
    const char* name;     // the record's field name
    const char* caption;  // as on the form (shown upper case), and as named in a refusal
    double engine::GlobalSettings::* member;
  };
  static const std::vector<Field> FIELDS;

  // What the form holds: the record, or why it cannot be read.
  struct Reading {
    std::optional<engine::GlobalSettings> settings;
    QString refusal;  // set exactly when settings is none
  };

  explicit SettingsPanel(QWidget* parent = nullptr);

  // Fills the whole form from a record and sets the kill-switch button.
  void load(const engine::GlobalSettings& settings, bool kill_active);
  // Puts a time into the box as "HH:MM", or clears the box when the text is no time.
  void set_auto_exit(const QString& text);
  void set_kill(bool active);
  // The record the form holds now (the three switches on), or the refusal of the first field, in
  // form order, that cannot be read.
  Reading read() const;

  void _style() override;

  QPushButton* update_btn = nullptr;
  std::map<std::string, QLineEdit*> fields;  // by the record's field name
  QComboBox* index = nullptr;
  TimeBox* auto_exit = nullptr;
  QPushButton* kill_btn = nullptr;
  QScrollArea* scroll = nullptr;

  static const QString KILL_TIP;
  static const QString KILL_ON_TIP;
  static const QString TIME_TIP;

 Q_SIGNALS:
  void update_requested(const engine::GlobalSettings& settings);
  void kill_switch_requested();
  // Update refused before anything was emitted; the sentence names the field.
  void update_refused(const QString& message);

 private:
  void on_update();
  void style_button(QPushButton* button, const QString& text, const QString& colour, bool filled, int height);

  std::vector<QLabel*> heads_;
  std::vector<QLabel*> captions_;
  QWidget* content_ = nullptr;
};

// The shortest decimal text that reads back as the same number, never with an exponent; empty for 0.
QString field_text(double value);

}  // namespace velmora::ui::wendrel
