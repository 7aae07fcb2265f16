#pragma once

// A form's checked-in table (tests/data/pintrel_forms/README.md) and the checks of a built form
// against it. Every check returns all of its mismatches, each naming its object, so that one run
// shows every transcription fault of a form.

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <vector>

class QLayout;
class QObject;
class QWidget;

namespace velmora::pintrel_test {

struct FormTable {
  struct Row {
    QString name;
    QString kind;
    QString parent;
    QString place;
  };
  int widgets = -1;
  int cards = -1;
  int layouts = -1;
  QStringList tab;
  std::vector<Row> rows;

  // Reads tests/data/pintrel_forms/<form>.txt; a malformed line is a mismatch in `errors`.
  static FormTable read(const QString& form, QStringList& errors);
};

// What a layout holds, walked through nested layouts, cards' layouts and scroll contents.
struct Census {
  QList<QWidget*> widgets;
  QList<QLayout*> layouts;
  int cards = 0;
};
Census census(QLayout* root);

// The kit's class for a kind word of the tables, or an empty text for an unknown word.
QString class_of_kind(const QString& kind);

// Kind, parent and place of every row, each object found by name among the descendants of `roots`.
QStringList row_mismatches(const QList<QWidget*>& roots, const FormTable& table);

// Counts, unknown or repeated object names: the form builds exactly what its table lists.
QStringList census_mismatches(QWidget* host, const FormTable& table);

// The names of the form's widgets that take Tab focus, in the order Tab visits them from the host.
QStringList tab_chain(QWidget* host);

}  // namespace velmora::pintrel_test
