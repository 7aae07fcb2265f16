/*
 * Builds a page as a vertically scrolling area whose transparent view stacks a title and an
 * optional subtitle, so the window's ground shows through.
 */
#include "ui/page.h"

#include <QVBoxLayout>

namespace velmora::ui {

Page::Page(shell::AppContext* ctx, const QString& object_name, const QString& title, const QString& subtitle,
           QWidget* parent)
    : kit::SmoothScrollArea(parent), ctx_(ctx) {
  setObjectName(object_name);
  setWidgetResizable(true);
  // The view follows the viewport's width; content whose minimum is wider gets cut off, with no
  // bar to reach it.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
  viewport()->setAutoFillBackground(false);

  view_ = new QWidget(this);
  view_->setObjectName(object_name + QStringLiteral("_view"));
  // Selecting by object name keeps this rule off child widgets: "orders" gives
  // QWidget#orders_view.
  view_->setStyleSheet(QStringLiteral("QWidget#%1 { background: transparent; }").arg(view_->objectName()));
  body_ = new QVBoxLayout(view_);
  body_->setContentsMargins(36, 24, 36, 24);
  body_->setSpacing(12);
  title_ = new kit::TitleLabel(title, view_);
  title_->setObjectName(object_name + QStringLiteral("_title"));
  body_->addWidget(title_);
  if (!subtitle.isEmpty()) {
    subtitle_ = new kit::BodyLabel(subtitle, view_);
    subtitle_->setObjectName(object_name + QStringLiteral("_subtitle"));
    subtitle_->setWordWrap(true);
    body_->addWidget(subtitle_);
  }
  // Set last, since QScrollArea needs the view's layout in place first.
  setWidget(view_);
}

}  // namespace velmora::ui
