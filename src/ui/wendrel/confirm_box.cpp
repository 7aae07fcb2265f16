/*
 * Fills the base dialog's title, text and two buttons with the caller's wording and holds the box
 * between 460 and 560 pixels wide, so a long question wraps instead of stretching it.
 */
#include "ui/wendrel/confirm_box.h"

#include "ui/theme.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

namespace velmora::ui::wendrel {

ConfirmBox::ConfirmBox(const QString& title, const QString& text, QWidget* parent, const QString& yes,
                       const QString& no)
    : FitsItsWindow(parent) {
  setObjectName(QStringLiteral("wendrel_confirm"));
  set_mask_colour(MASK_COLOUR);
  add_title(title);
  text_ = add_text(text, theme::TEXT, 13, QStringLiteral("wendrel_confirm_text"));
  yes_button()->setText(yes);
  cancel_button()->setText(no);
  widget()->setMinimumWidth(460);
  widget()->setMaximumWidth(560);
}

}  // namespace velmora::ui::wendrel
