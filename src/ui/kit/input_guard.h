#pragma once

// One hand movement is one change: an application-wide filter that the kit's widgets and the key maps
// switch on. A wheel notch over a closed drop-down, or over a spin box that has not been given the
// focus, scrolls the page instead of changing the value (a drop-down changes only by a click or a
// key, focused or not: it may hold the index or the expiry a chain trades); a held key's auto-repeat
// never clicks a button again; and a click on a button marked `one_press` that follows the click
// before it within the platform's double-click interval is no press, however many come.

#include <initializer_list>

class QAbstractButton;
class QLineEdit;
class QWidget;

namespace velmora::ui::kit {

// Installs the filter on the running application once; later calls do nothing.
void ensure_input_guard();

// Marks a button that sends, exits, flips, shifts or changes a quantity: Qt hands the second click
// of a double click, and the third of a triple, to a button as presses of their own, and a call that
// returned before them (a paper fill, a quick broker) would then act again. A marked button takes
// every click that comes within the platform's double-click interval of the click before it, and
// where that click came down on it too, as no press, however long the chain; a click after a pause
// longer than the interval is a press as ever.
void one_press(QAbstractButton* button);
void one_press(std::initializer_list<QAbstractButton*> buttons);
// Whether `one_press` marked the button: it sends, exits, flips, shifts or changes a quantity.
bool is_one_press(const QAbstractButton* button);

// A box holding a level or an amount takes figures only: a letter typed over its selected text (as
// Tab leaves it) leaves the figure. Digits, one point, digit groups and a leading sign are let in, so
// a figure below zero still reaches the checks that refuse it with words.
void figures_only(QLineEdit* box);
void figures_only(std::initializer_list<QLineEdit*> boxes);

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
