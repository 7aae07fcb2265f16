#pragma once

// The partial exit and manually closed dialogs' form (velmora::ui::pintrel::layout::partialex_window_ui::Ui_Form).
// Include it only where that screen is built: it brings in the kit's widget headers.

#include "ui_partialex_window.h"
