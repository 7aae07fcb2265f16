#pragma once

// The translation function of the scalper's form files. Their classes live in a namespace per form,
// which would otherwise become each text's translation context; every form's texts share "Form".

#include <QCoreApplication>
#include <QString>

namespace velmora::ui::pintrel::layout {

inline QString form_tr(const char* text, const char* disambiguation) {
  return QCoreApplication::translate("Form", text, disambiguation);
}

}  // namespace velmora::ui::pintrel::layout
