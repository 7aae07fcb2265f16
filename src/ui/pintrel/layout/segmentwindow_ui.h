#pragma once

// The segment chooser's form (velmora::ui::pintrel::layout::segmentwindow_ui::Ui_Form); no screen opens it.
// Include it only where that screen is built: it brings in the kit's widget headers.

#include "ui_segmentwindow.h"
