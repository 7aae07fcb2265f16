/*
 * Compares a built form with a text table that lists its widgets and layouts, and reports each
 * difference as a readable line. FormTable::read turns the text into rows, counts and a tab order.
 * From there row_mismatches goes from the table to the form, looking up each row's object by name
 * and then following its place to see whether the same object sits there. In the other direction,
 * census_mismatches walks the form's layouts to find what the table lacks or counts differently.
 * An empty list means agreement, and tab_chain supplies the real focus order for comparison with
 * the table's.
 */
#include "form_table.h"
#include "support/test_paths.h"

#include <QBoxLayout>
#include <QFile>
#include <QGridLayout>
#include <QLayout>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTextStream>
#include <QWidget>

#include <map>

namespace velmora::pintrel_test {
namespace {

// The values must match what Qt's className() returns, namespace included. The keys also decide
// which rows the reader accepts, so a new kind needs an entry here, and a new layout kind one in
// is_layout_kind as well.
const std::map<QString, QString>& kind_classes() {
  static const std::map<QString, QString> m = {
      {"card", "velmora::ui::kit::Card"},
      {"clickable_card", "velmora::ui::kit::ClickableCard"},
      {"body_label", "velmora::ui::kit::BodyLabel"},
      {"strong_body_label", "velmora::ui::kit::StrongBodyLabel"},
      {"caption_label", "velmora::ui::kit::CaptionLabel"},
      {"subtitle_label", "velmora::ui::kit::SubtitleLabel"},
      {"line_edit", "velmora::ui::kit::LineEdit"},
      {"combo_box", "velmora::ui::kit::ComboBox"},
      {"editable_combo_box", "velmora::ui::kit::EditableComboBox"},
      {"push_button", "velmora::ui::kit::PushButton"},
      {"tool_button", "velmora::ui::kit::ToolButton"},
      {"switch_button", "velmora::ui::kit::SwitchButton"},
      {"check_box", "velmora::ui::kit::CheckBox"},
      {"horizontal_separator", "velmora::ui::kit::HorizontalSeparator"},
      {"vertical_separator", "velmora::ui::kit::VerticalSeparator"},
      {"smooth_scroll_area", "velmora::ui::kit::SmoothScrollArea"},
      {"table", "velmora::ui::kit::Table"},
      {"widget", "QWidget"},
      {"grid", "QGridLayout"},
      {"hbox", "QHBoxLayout"},
      {"vbox", "QVBoxLayout"},
  };
  return m;
}

// Layout rows are left out of the widget count and have no parent check, as a layout's position is
// covered by its place.
bool is_layout_kind(const QString& kind) { return kind == "grid" || kind == "hbox" || kind == "vbox"; }

// Declared ahead because the two walkers call each other.
void walk_widget(QWidget* w, Census& c);

// Visits items in layout order and goes into nested layouts. A spacer is neither widget nor layout
// and is passed over.
void walk_layout(QLayout* l, Census& c) {
  c.layouts << l;
  for (int i = 0; i < l->count(); ++i) {
    QLayoutItem* item = l->itemAt(i);
    if (QWidget* w = item->widget())
      walk_widget(w, c);
    else if (QLayout* sub = item->layout())
      walk_layout(sub, c);
  }
}

// Descends only through layouts and scroll area contents, so helper children that a widget creates
// for itself, such as a viewport, are not counted. Cards are counted by inheritance, so subclasses
// of Card count too.
void walk_widget(QWidget* w, Census& c) {
  c.widgets << w;
  if (w->inherits("velmora::ui::kit::Card")) ++c.cards;
  if (auto* area = qobject_cast<QScrollArea*>(w)) {
    if (area->widget()) walk_widget(area->widget(), c);
  } else if (w->layout()) {
    walk_layout(w->layout(), c);
  }
}

// The one object of that name among the roots and their descendants, or a reason there is none.
QObject* find_one(const QList<QWidget*>& roots, const QString& name, QString& why) {
  QList<QObject*> hits;
  for (QWidget* root : roots) {
    // findChildren searches all levels below the root but not the root itself, hence the separate
    // check. The roots must not contain one another, or an object would be found twice and
    // reported as ambiguous.
    if (root->objectName() == name) hits << root;
    hits << root->findChildren<QObject*>(name);
  }
  if (hits.size() == 1) return hits.front();
  why = hits.isEmpty() ? QStringLiteral("missing") : QStringLiteral("%1 objects of that name").arg(hits.size());
  return nullptr;
}

QString describe(QObject* o) {
  if (!o) return QStringLiteral("nothing");
  return QStringLiteral("%1 '%2'").arg(QString::fromLatin1(o->metaObject()->className()), o->objectName());
}

// Follows a place of the table. Returns the object found there (a widget, a layout) or nullptr with
// the reason in `why`.
QObject* follow(const QList<QWidget*>& roots, const QString& place, QString& why) {
  // "scroll:" has 7 characters, the rest is the scroll area's name. The result is the content
  // widget, not the area.
  if (place.startsWith(QLatin1String("scroll:"))) {
    auto* area = qobject_cast<QScrollArea*>(find_one(roots, place.mid(7), why));
    // find_one writes a reason only when it fails. If it is still empty, the name was found but
    // belongs to something else. This relies on the caller passing in an empty `why`.
    if (!area) return why.isEmpty() ? (why = QStringLiteral("no scroll area"), nullptr) : nullptr;
    return area->widget();
  }
  // A leading @ means the layout installed on the widget of that name; without it the name is that
  // of a layout itself.
  static const QRegularExpression base_re(QStringLiteral("^(@?)([A-Za-z0-9_]+)"));
  const auto base = base_re.match(place);
  if (!base.hasMatch()) return why = QStringLiteral("unreadable place"), nullptr;
  QLayout* layout = nullptr;
  QObject* named = find_one(roots, base.captured(2), why);
  if (!named) return why = QStringLiteral("base %1 %2").arg(base.captured(2), why), nullptr;
  if (base.captured(1) == QLatin1String("@")) {
    auto* w = qobject_cast<QWidget*>(named);
    layout = w ? w->layout() : nullptr;
  } else {
    layout = qobject_cast<QLayout*>(named);
  }
  if (!layout) return why = QStringLiteral("%1 is no layout").arg(base.captured(2)), nullptr;

  // Two kinds of step: (row,column,row span,column span) into a grid and [n] into a box. For
  // example, "@page(0,1,1,2)[3]" takes the layout of page, then the item at row 0, column 1 that
  // is one row high and two columns wide, then the third item of that box.
  static const QRegularExpression step_re(QStringLiteral("\\((\\d+),(\\d+),(\\d+),(\\d+)\\)|\\[(\\d+)\\]"));
  QObject* here = layout;
  qsizetype at = base.capturedLength();
  while (at < place.size()) {
    // Anchored at the offset, so stray characters between two steps are reported instead of being
    // skipped.
    const auto step = step_re.match(place, at, QRegularExpression::NormalMatch,
                                    QRegularExpression::AnchorAtOffsetMatchOption);
    if (!step.hasMatch()) return why = QStringLiteral("unreadable step at %1").arg(at), nullptr;
    at += step.capturedLength();
    // A widget ends the path even if it has a layout of its own. Places inside it have to start
    // from its name with @.
    auto* current = qobject_cast<QLayout*>(here);
    if (!current) return why = QStringLiteral("%1 holds no layout to step into").arg(describe(here)), nullptr;
    QLayoutItem* item = nullptr;
    // Only the [n] form fills the fifth group, so an empty one means a grid step.
    if (step.captured(5).isEmpty()) {
      auto* grid = qobject_cast<QGridLayout*>(current);
      if (!grid) return why = QStringLiteral("%1 is no grid").arg(describe(current)), nullptr;
      const int want[4] = {step.captured(1).toInt(), step.captured(2).toInt(), step.captured(3).toInt(),
                           step.captured(4).toInt()};
      for (int i = 0; i < grid->count() && !item; ++i) {
        int r = 0, c = 0, rs = 0, cs = 0;
        grid->getItemPosition(i, &r, &c, &rs, &cs);
        // Cell and span must both agree: an item at the right cell that covers one column instead
        // of two is not a match.
        if (r == want[0] && c == want[1] && rs == want[2] && cs == want[3]) item = grid->itemAt(i);
      }
      if (!item) return why = QStringLiteral("no item spans %1 of %2").arg(step.captured(0), describe(grid)), nullptr;
    } else {
      auto* box = qobject_cast<QBoxLayout*>(current);
      if (!box) return why = QStringLiteral("%1 is no box").arg(describe(current)), nullptr;
      const int n = step.captured(5).toInt();
      // Places count from 1, so [1] is itemAt(0). Spacers take up a number as well.
      if (n < 1 || n > box->count()) return why = QStringLiteral("%1 has no item %2").arg(describe(box)).arg(n), nullptr;
      item = box->itemAt(n - 1);
    }
    if (item->widget())
      here = item->widget();
    else if (item->layout())
      here = item->layout();
    else
      here = nullptr;  // a spacer
    // A spacer is an error at once when more steps follow; as the last step it leaves the loop and
    // gets its reason below.
    if (!here && at < place.size()) return why = QStringLiteral("a spacer where a layout should be"), nullptr;
  }
  if (!here) why = QStringLiteral("a spacer is there");
  return here;
}

QString parent_name(QWidget* w) {
  QWidget* p = w->parentWidget();
  // A scroll area's content hangs off its viewport; the table names the scroll area.
  if (p && qobject_cast<QScrollArea*>(p->parentWidget()) &&
      static_cast<QScrollArea*>(p->parentWidget())->viewport() == p)
    p = p->parentWidget();
  return p ? p->objectName() : QStringLiteral("(none)");
}

}  // namespace

// Problems are collected in `errors` while reading goes on, so one pass shows every malformed
// line. The table is returned even then, so check `errors` before relying on it.
FormTable FormTable::read(const QString& form, QStringList& errors) {
  FormTable t;
  const QString path = (QString::fromUtf8(velmora::test::data_dir()) + QStringLiteral("/pintrel_forms/%1.txt")).arg(form);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    errors << QStringLiteral("cannot read %1").arg(path);
    return t;
  }
  QTextStream in(&file);
  int line_no = 0;
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    ++line_no;
    if (line.isEmpty() || line.startsWith('#')) continue;
    const QStringList f = line.split(' ', Qt::SkipEmptyParts);
    // "count: 30 4 12" means 30 widgets, 4 of them cards, and 12 layouts.
    if (f.front() == QLatin1String("count:") && f.size() == 4) {
      t.widgets = f[1].toInt();
      t.cards = f[2].toInt();
      t.layouts = f[3].toInt();
    } else if (f.front() == QLatin1String("tab:")) {
      // Appended, so a long tab order can be spread over several lines.
      t.tab << f.mid(1);
    } else if (f.size() == 4 && !class_of_kind(f[1]).isEmpty()) {
      // The fields are name, kind, parent and place. Fields are split at spaces, so a place must
      // be written without them.
      t.rows.push_back({f[0], f[1], f[2], f[3]});
    } else {
      errors << QStringLiteral("%1.txt line %2 is malformed: %3").arg(form).arg(line_no).arg(line);
    }
  }
  // A count that is still negative shows that no count line set it.
  if (t.widgets < 0) errors << QStringLiteral("%1.txt has no count line").arg(form);
  return t;
}

// Starting from the layout keeps the host itself out of the count. A host without a layout gives
// an empty census.
Census census(QLayout* root) {
  Census c;
  if (root) walk_layout(root, c);
  return c;
}

// The empty result for an unknown kind is what the reader uses to reject a row.
QString class_of_kind(const QString& kind) {
  const auto it = kind_classes().find(kind);
  return it == kind_classes().end() ? QString() : it->second;
}

QStringList row_mismatches(const QList<QWidget*>& roots, const FormTable& table) {
  QStringList out;
  for (const FormTable::Row& row : table.rows) {
    QString why;
    QObject* o = find_one(roots, row.name, why);
    if (!o) {
      out << QStringLiteral("%1: %2").arg(row.name, why);
      continue;
    }
    const QString cls = QString::fromLatin1(o->metaObject()->className());
    // The class must match exactly; a subclass is reported. The remaining checks still run, so one
    // row can give several lines.
    if (cls != class_of_kind(row.kind))
      out << QStringLiteral("%1: is a %2, not a %3").arg(row.name, cls, class_of_kind(row.kind));
    if (!is_layout_kind(row.kind)) {
      auto* w = qobject_cast<QWidget*>(o);
      if (!w) {
        out << QStringLiteral("%1: is no widget").arg(row.name);
        continue;
      }
      if (parent_name(w) != row.parent)
        out << QStringLiteral("%1: child of '%2', not of '%3'").arg(row.name, parent_name(w), row.parent);
    }
    // Name and place are resolved separately and must lead to the same object. If the place leads
    // nowhere, `why` holds the reason.
    QObject* there = follow(roots, row.place, why);
    if (there != o)
      out << QStringLiteral("%1: not at %2 (%3)").arg(row.name, row.place, there ? describe(there) + " is there" : why);
  }
  return out;
}

QStringList census_mismatches(QWidget* host, const FormTable& table) {
  QStringList out;
  const Census c = census(host->layout());
  int table_widgets = 0;
  QSet<QString> listed;
  for (const FormTable::Row& row : table.rows) {
    if (listed.contains(row.name)) out << QStringLiteral("%1: listed twice in the table").arg(row.name);
    listed.insert(row.name);
    if (!is_layout_kind(row.kind)) ++table_widgets;
  }
  if (c.widgets.size() != table.widgets || c.cards != table.cards || c.layouts.size() != table.layouts)
    out << QStringLiteral("the form builds %1 widgets (%2 cards) in %3 layouts, not %4 (%5) in %6")
               .arg(c.widgets.size()).arg(c.cards).arg(c.layouts.size())
               .arg(table.widgets).arg(table.cards).arg(table.layouts);
  // The count line is held against both sides, the built form above and the table's own rows here,
  // so a forgotten row shows even when the form agrees with the count.
  if (table_widgets != table.widgets)
    out << QStringLiteral("the table lists %1 widgets, its count says %2").arg(table_widgets).arg(table.widgets);
  // Shared by widgets and layouts, because lookups by name search both and need exactly one hit.
  QSet<QString> seen;
  for (QWidget* w : c.widgets) {
    if (seen.contains(w->objectName())) out << QStringLiteral("%1: two widgets of that name").arg(w->objectName());
    seen.insert(w->objectName());
    if (!listed.contains(w->objectName()))
      out << QStringLiteral("%1: built by the form but not in its table").arg(w->objectName());
  }
  for (QLayout* l : c.layouts) {
    if (l->objectName().isEmpty() || seen.contains(l->objectName()))
      out << QStringLiteral("layout '%1': its name is empty or taken").arg(l->objectName());
    seen.insert(l->objectName());
  }
  return out;
}

// The focus chain is a ring, so the walk ends when it is back at the host. It also passes through
// inner children of composite widgets; keeping only those from the census, and only those that
// accept Tab, leaves the stops the table lists.
QStringList tab_chain(QWidget* host) {
  const Census c = census(host->layout());
  const QSet<QWidget*> own(c.widgets.begin(), c.widgets.end());
  QStringList chain;
  for (QWidget* w = host->nextInFocusChain(); w && w != host; w = w->nextInFocusChain())
    if (own.contains(w) && (w->focusPolicy() & Qt::TabFocus)) chain << w->objectName();
  return chain;
}

}  // namespace velmora::pintrel_test
