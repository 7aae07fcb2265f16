#pragma once

// One hand movement is one change: an application-wide filter that the kit's widgets and the key maps
// switch on. A wheel notch over a drop-down or spin box that has not been given the focus scrolls the
// page instead of changing the value, and a held key's auto-repeat never clicks a button again.

class QWidget;

namespace velmora::ui::kit {

// Installs the filter on the running application once; later calls do nothing.
void ensure_input_guard();

// An owner's destructor calls it first. The children outlive the owner's own part while Qt hides
// and deletes them, and an editor losing the focus then (editingFinished, a focus-out, a text
// change) must not reach a half-destroyed owner: the focus leaves the owner's editors with their
// signals blocked, and every connection from a descendant to the owner is cut.
void quiet_teardown(QWidget* owner);

// Whether an open kit question covers the window of `widget`: a box drawn inside that window, or a
// box of its own (it stands for the whole application while it asks).
bool question_open(const QWidget* widget);
// Cancels the newest question open over the window of `widget`, when it can be cancelled.
void cancel_question(const QWidget* widget);

}  // namespace velmora::ui::kit
