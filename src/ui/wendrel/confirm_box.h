#pragma once

// A question drawn inside the terminal's window over a mask: a title, a text and Yes / No.

#include "ui/dialogs.h"

namespace velmora::ui::wendrel {

class ConfirmBox : public FitsItsWindow {
  Q_OBJECT
 public:
  ConfirmBox(const QString& title, const QString& text, QWidget* parent, const QString& yes = QStringLiteral("Yes"),
             const QString& no = QStringLiteral("No"));
  QLabel* text_label() const { return text_; }

 private:
  QLabel* text_ = nullptr;
};

}  // namespace velmora::ui::wendrel
