#pragma once

// The Scalping Mode pop-out's form (velmora::ui::pintrel::layout::scalpwindow_ui::Ui_Form).
// Include it only where that screen is built: it brings in the kit's widget headers.

#include "ui_scalpwindow.h"
