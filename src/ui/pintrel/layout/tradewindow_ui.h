#pragma once

// The trade book page's form (velmora::ui::pintrel::layout::tradewindow_ui::Ui_Form).
// Include it only where that screen is built: it brings in the kit's widget headers.

#include "ui_tradewindow.h"
