#pragma once

// The Settings page's form (velmora::ui::pintrel::layout::settingwindow_ui::Ui_Form).
// Include it only where that screen is built: it brings in the kit's widget headers.

#include "ui_settingwindow.h"
