#pragma once

// Reads every text a trader can see in a widget tree as it is drawn: the text's colour from the
// widget (its style sheet's colour, an item's own foreground) and its ground from the window's own
// rendering (the commonest pixel under the text), so a ground painted by any parent counts.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QColor>
#include <QComboBox>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegion>
#include <QRegularExpression>
#include <QString>
#include <QTextDocumentFragment>
#include <QWidget>

#include <cmath>
#include <vector>

namespace velmora::contrast {

inline double luminance(const QColor& c) {
  const auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

inline double ratio(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A see-through text colour as it lands on its ground.
inline QColor over(const QColor& fg, const QColor& bg) {
  const double a = fg.alphaF();
  return QColor::fromRgbF(static_cast<float>(fg.redF() * a + bg.redF() * (1 - a)),
                          static_cast<float>(fg.greenF() * a + bg.greenF() * (1 - a)),
                          static_cast<float>(fg.blueF() * a + bg.blueF() * (1 - a)));
}

struct Finding {
  QString where;  // object name (or class) of the widget
  QString text;
  double ratio = 0;
  QColor text_colour, ground;
};

inline QString describe(const std::vector<Finding>& all) {
  QString out;
  for (const Finding& f : all)
    out += QStringLiteral("  %1 \"%2\": %3:1 (%4 on %5)\n")
               .arg(f.where, f.text.left(30))
               .arg(f.ratio, 0, 'f', 2)
               .arg(f.text_colour.name(), f.ground.name());
  return out;
}

namespace detail {

// The commonest colour of the image inside rect: the ground under a line of text.
inline QColor ground(const QImage& image, const QRect& rect) {
  const QRect r = rect.intersected(image.rect());
  QHash<QRgb, int> counts;
  QRgb best = 0;
  int most = -1;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QRgb px = image.pixel(x, y) | 0xff000000u;
      const int n = ++counts[px];
      if (n > most) most = n, best = px;
    }
  return most < 0 ? QColor() : QColor::fromRgb(best);
}

// The widget's name, else its class in the nearest named ancestor.
inline QString name_of(const QWidget* w) {
  if (!w->objectName().isEmpty()) return w->objectName();
  QString name = QString::fromLatin1(w->metaObject()->className());
  for (const QWidget* up = w->parentWidget(); up; up = up->parentWidget())
    if (!up->objectName().isEmpty()) return name + QStringLiteral(" in ") + up->objectName();
  return name;
}

// The drawn colour of the text: the pixel inside rect that stands out most from the ground (for a
// state the palette does not carry, such as a checked button's own text colour).
inline QColor ink(const QImage& image, const QRect& rect, const QColor& bg) {
  const QRect r = rect.adjusted(2, 2, -2, -2).intersected(image.rect());
  QColor best = bg;
  double most = 1;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor px = QColor::fromRgb(image.pixel(x, y) | 0xff000000u);
      const double c = ratio(px, bg);
      if (c > most) most = c, best = px;
    }
  return best;
}

inline void check(std::vector<Finding>& out, const QImage& image, const QRect& rect, const QString& where,
                  const QString& text, QColor fg, double minimum, const QList<QColor>& stops = {}) {
  if (text.trimmed().isEmpty() || rect.width() < 2 || rect.height() < 2) return;
  // A gradient ground has no commonest colour: the text is read against each of its stops.
  const QList<QColor> grounds = stops.isEmpty() ? QList<QColor>{ground(image, rect)} : stops;
  for (const QColor& bg : grounds) {
    if (!bg.isValid()) continue;
    const QColor drawn = fg.alpha() < 255 ? over(fg, bg) : fg;
    const double r = ratio(drawn, bg);
    if (r < minimum) out.push_back({where, text, r, drawn, bg});
  }
}

// The stops of a gradient the widget's own sheet paints its ground with.
inline QList<QColor> gradient_stops(const QWidget* w) {
  static const QRegularExpression stop(QStringLiteral("stop:\\s*[0-9.]+\\s+(#[0-9a-fA-F]{6})"));
  QList<QColor> out;
  if (!w->styleSheet().contains(QLatin1String("gradient"))) return out;
  for (auto it = stop.globalMatch(w->styleSheet()); it.hasNext();) out.append(QColor(it.next().captured(1)));
  return out;
}

}  // namespace detail

// Every visible, enabled text under root whose contrast with its ground is below minimum.
inline std::vector<Finding> low_contrast(QWidget* root, double minimum = 4.5) {
  std::vector<Finding> out;
  QWidget* top = root->window();
  const QImage image = top->grab().toImage();
  QList<QWidget*> all = root->findChildren<QWidget*>();
  all.prepend(root);
  for (QWidget* w : all) {
    if (!w->isVisible() || !w->isEnabled() || w->visibleRegion().isEmpty()) continue;
    const QRect seen = w->visibleRegion().boundingRect().translated(w->mapTo(top, QPoint(0, 0)));
    const QColor fg = w->palette().color(w->foregroundRole());
    if (auto* label = qobject_cast<QLabel*>(w)) {
      if (!Qt::mightBeRichText(label->text())) {
        detail::check(out, image, seen, detail::name_of(w), label->text(), fg, minimum, detail::gradient_stops(w));
        continue;
      }
      // Rich text: each colour its spans name, else the label's own.
      const QString text = QTextDocumentFragment::fromHtml(label->text()).toPlainText();
      static const QRegularExpression named(QStringLiteral("color\\s*:\\s*(#[0-9a-fA-F]{6})"));
      bool any = false;
      for (auto it = named.globalMatch(label->text()); it.hasNext(); any = true)
        detail::check(out, image, seen, detail::name_of(w), text, QColor(it.next().captured(1)), minimum);
      if (!any) detail::check(out, image, seen, detail::name_of(w), text, fg, minimum);
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      const QColor drawn = button->isChecked() && qobject_cast<QPushButton*>(w)
                               ? detail::ink(image, seen, detail::ground(image, seen))
                               : fg;
      detail::check(out, image, seen, detail::name_of(w), button->text(), drawn, minimum);
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      detail::check(out, image, seen, detail::name_of(w), edit->text(), w->palette().color(QPalette::Text), minimum);
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      detail::check(out, image, seen, detail::name_of(w), combo->currentText(),
                    w->palette().color(QPalette::ButtonText), minimum);
    } else if (auto* view = qobject_cast<QAbstractItemView*>(w); view && view->model()) {
      const QAbstractItemModel* model = view->model();
      QWidget* port = view->viewport();
      const QRect port_rect = port->rect();
      for (int r = 0; r < model->rowCount(view->rootIndex()); ++r)
        for (int c = 0; c < model->columnCount(view->rootIndex()); ++c) {
          const QModelIndex index = model->index(r, c, view->rootIndex());
          if (view->indexWidget(index)) continue;  // the cell's own widget is read as a widget
          const QRect cell = view->visualRect(index).intersected(port_rect);
          if (cell.isEmpty()) continue;
          const QVariant brush = index.data(Qt::ForegroundRole);
          const QColor text_colour =
              brush.isValid() ? brush.value<QBrush>().color() : view->palette().color(QPalette::Text);
          detail::check(out, image, cell.translated(port->mapTo(top, QPoint(0, 0))),
                        detail::name_of(view) + QStringLiteral("[%1,%2]").arg(r).arg(c),
                        index.data(Qt::DisplayRole).toString(), text_colour, minimum);
        }
    }
  }
  return out;
}

}  // namespace velmora::contrast
