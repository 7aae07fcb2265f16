#pragma once

// The edit dialog's form (velmora::ui::pintrel::layout::editwindow_ui::Ui_Form).
// Include it only where that screen is built: it brings in the kit's widget headers.

#include "ui_editwindow.h"
