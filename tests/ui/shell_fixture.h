#pragma once

// A signed-in context against the fake platform, and a helper that answers the shell's modal popups.

#include "data_dir_fixture.h"
#include "fakes/fake_platform.h"
#include "platform_api/desktop.h"
#include "shell/app_context.h"
#include "ui/dialogs.h"
#include "ui/theme.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <map>

// Clicks the confirm (or cancel) button of every open popup of the shell, counting them by class.
class PopupAnswerer : public QObject {
 public:
  explicit PopupAnswerer(bool confirm = false) : confirm_(confirm) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { answer(); });
    timer_.start();
  }
  void set_confirm(bool confirm) { confirm_ = confirm; }
  // Runs once on the next popup before it is answered (to poke the window while it is open).
  void on_next(std::function<void(velmora::ui::FitsItsWindow*)> poke) { poke_ = std::move(poke); }
  int seen(const char* class_name) const {
    const auto it = seen_.find(class_name);
    return it == seen_.end() ? 0 : it->second;
  }
  int open_now() const {
    int n = 0;
    for (QWidget* w : QApplication::allWidgets()) {
      if (auto* p = qobject_cast<velmora::ui::FitsItsWindow*>(w); p && p->is_open()) ++n;
    }
    return n;
  }

 private:
  void answer() {
    for (QWidget* w : QApplication::allWidgets()) {
      auto* p = qobject_cast<velmora::ui::FitsItsWindow*>(w);
      if (!p || !p->is_open() || answering_) continue;
      answering_ = true;
      ++seen_[p->metaObject()->className()];
      if (poke_) {
        auto poke = std::move(poke_);
        poke_ = nullptr;
        poke(p);
      }
      QPointer<velmora::ui::FitsItsWindow> guard(p);
      if (guard)
        (confirm_ || !guard->cancel_button()->isVisibleTo(guard) ? guard->yes_button() : guard->cancel_button())
            ->click();
      answering_ = false;
      return;
    }
  }

  QTimer timer_;
  bool confirm_;
  bool answering_ = false;
  std::function<void(velmora::ui::FitsItsWindow*)> poke_;
  std::map<std::string, int> seen_;
};

class ShellTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    velmora::ui::theme::apply_theme(velmora::ui::theme::SHELL_MODE);
    fake_.start();
    client_ = std::make_shared<velmora::platform_api::DesktopClient>(fake_.api_base());
  }
  void TearDown() override {
    // Windows closed by the shell go with deleteLater; let them (and the client they hold) go now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    DataDirTest::TearDown();
  }
  std::shared_ptr<velmora::shell::AppContext> signed_in() {
    auto result = client_->login(velmora::fakes::DEMO_EMAIL, velmora::fakes::DEMO_PASSWORD);
    return velmora::shell::AppContext::create(std::move(result), client_);
  }

  velmora::fakes::FakePlatform fake_;
  std::shared_ptr<velmora::platform_api::DesktopClient> client_;
};
