#pragma once

// The Home ticket's form (velmora::ui::pintrel::layout::M2_ui::Ui_Form): ticket grid and Advanced grid.
// Include it only where that screen is built: it brings in the kit's widget headers.

#include "ui_m2.h"
