#pragma once

// The option chain page's form (velmora::ui::pintrel::layout::opt2_ui::Ui_Form).
// Include it only where that screen is built: it brings in the kit's widget headers.

#include "ui_opt2.h"
