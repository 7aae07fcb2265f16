#pragma once

// The scalper's window over the pages' paper service: a ticket with silent sounds, the close
// question answered by the test (each question recorded), and the window torn down without asking.

#include "pages_fixture.h"

#include "ui/pintrel/dashboard.h"
#include "ui/pintrel/sounds.h"
#include "ui/pintrel/window.h"

#include <QPointer>

namespace velmora::pintrel_test {

class WindowFixture : public PagesFixture {
 protected:
  void TearDown() override {
    if (window) {
      window->close_without_asking();
      delete window.data();
    }
    PagesFixture::TearDown();
  }

  ui::pintrel::PintrelWindow* make_window() {
    window = new ui::pintrel::PintrelWindow(
        svc, new ui::pintrel::ScalperDashboard(svc, std::make_shared<ui::pintrel::Sounds>(false)));
    window->set_ask([this](QWidget* over, const QString& title, const QString& text) {
      questions << title + QStringLiteral(" | ") + text;
      hidden_when_asked = !over->isVisible() || over->isMinimized();
      return answer;
    });
    return window;
  }

  QPointer<ui::pintrel::PintrelWindow> window;
  QStringList questions;
  bool answer = true;
  bool hidden_when_asked = false;
};

}  // namespace velmora::pintrel_test
