#pragma once

#include "ui/kit/widgets.h"

class QVBoxLayout;

namespace velmora::shell {
class AppContext;
}

namespace velmora::ui {

// The scrollable, titled page every page of the shell window derives from; subclasses fill `body`.
class Page : public kit::SmoothScrollArea {
  Q_OBJECT
 public:
  Page(shell::AppContext* ctx, const QString& object_name, const QString& title, const QString& subtitle = {},
       QWidget* parent = nullptr);

  shell::AppContext* ctx() const { return ctx_; }
  QWidget* view() const { return view_; }
  QVBoxLayout* body() const { return body_; }
  kit::TitleLabel* title_label() const { return title_; }
  kit::BodyLabel* subtitle_label() const { return subtitle_; }  // null without a subtitle

 protected:
  shell::AppContext* ctx_;
  QWidget* view_;
  QVBoxLayout* body_;
  kit::TitleLabel* title_;
  kit::BodyLabel* subtitle_ = nullptr;
};

}  // namespace velmora::ui
