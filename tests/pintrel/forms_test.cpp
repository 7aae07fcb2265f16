// The scalper's eight layout forms, each built on a bare host and checked against its hand-written
// table. All eight form headers in one file: the screens' window includes several of them together.
#include "form_table.h"
#include "qt_print.h"
#include "ui/kit/widgets.h"
#include "ui/kit/table.h"
#include "ui/pintrel/layout/editwindow_ui.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/layout/opt2_ui.h"
#include "ui/pintrel/layout/partialex_window_ui.h"
#include "ui/pintrel/layout/scalpwindow_ui.h"
#include "ui/pintrel/layout/segmentwindow_ui.h"
#include "ui/pintrel/layout/settingwindow_ui.h"
#include "ui/pintrel/layout/tradewindow_ui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBoxLayout>
#include <QTest>
#include <QTranslator>

#include <functional>
#include <memory>

namespace velmora::pintrel_test {
namespace {

namespace layout = ui::pintrel::layout;
namespace kit = ui::kit;

template <class Form>
void setup(QWidget* host) {
  Form form;
  form.setupUi(host);
}

struct FormCase {
  const char* table;
  std::function<void(QWidget*)> setup;
};

const FormCase FORMS[] = {
    {"m2", setup<layout::M2_ui::Ui_Form>},
    {"editwindow", setup<layout::editwindow_ui::Ui_Form>},
    {"opt2", setup<layout::opt2_ui::Ui_Form>},
    {"partialex_window", setup<layout::partialex_window_ui::Ui_Form>},
    {"scalpwindow", setup<layout::scalpwindow_ui::Ui_Form>},
    {"segmentwindow", setup<layout::segmentwindow_ui::Ui_Form>},
    {"settingwindow", setup<layout::settingwindow_ui::Ui_Form>},
    {"tradewindow", setup<layout::tradewindow_ui::Ui_Form>},
};

std::unique_ptr<QWidget> build(const QString& table) {
  auto host = std::make_unique<QWidget>();
  for (const FormCase& f : FORMS)
    if (table == QLatin1String(f.table)) f.setup(host.get());
  return host;
}

QString listed(const QStringList& mismatches) { return QLatin1String("\n  ") + mismatches.join(QLatin1String("\n  ")); }

// Every row of the form's table (kind, parent, place), its counts and its Tab chain.
void expect_matches_table(const char* form) {
  QStringList errors;
  const FormTable table = FormTable::read(QString::fromLatin1(form), errors);
  auto host = build(QString::fromLatin1(form));
  errors << census_mismatches(host.get(), table) << row_mismatches({host.get()}, table);
  EXPECT_TRUE(errors.isEmpty()) << form << ":" << listed(errors).toStdString();
  // One name a line, so that a failure shows where the two chains part.
  EXPECT_EQ(tab_chain(host.get()).join('\n'), table.tab.join('\n')) << form;
  EXPECT_EQ(host->objectName(), QStringLiteral("Form"));
  EXPECT_EQ(host->windowTitle(), QStringLiteral("Form"));
}

TEST(PintrelForms, HomeTicketFormMatchesItsTable) { expect_matches_table("m2"); }
TEST(PintrelForms, EditFormMatchesItsTable) { expect_matches_table("editwindow"); }
TEST(PintrelForms, OptionChainFormMatchesItsTable) { expect_matches_table("opt2"); }
TEST(PintrelForms, PartialExitFormMatchesItsTable) { expect_matches_table("partialex_window"); }
TEST(PintrelForms, ScalpingModeFormMatchesItsTable) { expect_matches_table("scalpwindow"); }
TEST(PintrelForms, SegmentChooserFormMatchesItsTable) { expect_matches_table("segmentwindow"); }
TEST(PintrelForms, SettingsFormMatchesItsTable) { expect_matches_table("settingwindow"); }
TEST(PintrelForms, TradeBookFormMatchesItsTable) { expect_matches_table("tradewindow"); }

// The checker itself: a wrong table line is reported by name, every one of them in the same run.
TEST(PintrelForms, TableCheckNamesEveryMismatch) {
  QStringList errors;
  FormTable table = FormTable::read(QStringLiteral("partialex_window"), errors);
  ASSERT_TRUE(errors.isEmpty());
  for (FormTable::Row& row : table.rows) {
    if (row.name == QLatin1String("pex_up")) row.place = QStringLiteral("@Form[1][3][2]");
    if (row.name == QLatin1String("label_update")) row.kind = QStringLiteral("body_label");
    if (row.name == QLatin1String("pex_btn")) row.parent = QStringLiteral("SimpleCardWidget");
  }
  table.rows.push_back({QStringLiteral("pex_cancel"), QStringLiteral("push_button"), QStringLiteral("Form"),
                        QStringLiteral("@Form[1][5]")});
  auto host = build(QStringLiteral("partialex_window"));
  const QStringList found = row_mismatches({host.get()}, table);
  ASSERT_EQ(found.size(), 4) << listed(found).toStdString();
  EXPECT_TRUE(found[0].startsWith(QLatin1String("pex_up: not at @Form[1][3][2]"))) << found[0].toStdString();
  EXPECT_TRUE(found[1].startsWith(QLatin1String("pex_btn: child of 'Form'"))) << found[1].toStdString();
  EXPECT_TRUE(found[2].startsWith(QLatin1String("label_update: is a velmora::ui::kit::CaptionLabel")))
      << found[2].toStdString();
  EXPECT_EQ(found[3], QStringLiteral("pex_cancel: missing"));
}

template <class Kind>
QStringList names_of(QWidget* host) {
  QStringList names;
  for (Kind* w : host->findChildren<Kind*>()) names << w->objectName();
  names.sort();
  return names;
}

QStringList rows_of(const FormTable& table, std::initializer_list<const char*> kinds) {
  QStringList names;
  for (const FormTable::Row& row : table.rows)
    for (const char* k : kinds)
      if (row.kind == QLatin1String(k)) names << row.name;
  names.sort();
  return names;
}

// The screens find widgets by kind ("all body labels", "all combo boxes", "all tool buttons"): such a
// search over a whole form returns the widgets of that kind and nothing else.
TEST(PintrelForms, SearchByKindReturnsExactlyThatKind) {
  for (const FormCase& f : FORMS) {
    SCOPED_TRACE(f.table);
    QStringList errors;
    const FormTable t = FormTable::read(QString::fromLatin1(f.table), errors);
    ASSERT_TRUE(errors.isEmpty());
    auto host = build(QString::fromLatin1(f.table));
    QWidget* h = host.get();
    EXPECT_EQ(names_of<kit::BodyLabel>(h), rows_of(t, {"body_label"}));
    EXPECT_EQ(names_of<kit::StrongBodyLabel>(h), rows_of(t, {"strong_body_label"}));
    EXPECT_EQ(names_of<kit::CaptionLabel>(h), rows_of(t, {"caption_label"}));
    EXPECT_EQ(names_of<kit::SubtitleLabel>(h), rows_of(t, {"subtitle_label"}));
    EXPECT_EQ(names_of<kit::LineEdit>(h), rows_of(t, {"line_edit"}));
    EXPECT_EQ(names_of<kit::ComboBox>(h), rows_of(t, {"combo_box", "editable_combo_box"}));
    EXPECT_EQ(names_of<kit::EditableComboBox>(h), rows_of(t, {"editable_combo_box"}));
    EXPECT_EQ(names_of<kit::PushButton>(h), rows_of(t, {"push_button"}));
    EXPECT_EQ(names_of<kit::ToolButton>(h), rows_of(t, {"tool_button"}));
    EXPECT_EQ(names_of<kit::CheckBox>(h), rows_of(t, {"check_box"}));
    EXPECT_EQ(names_of<kit::SwitchButton>(h), rows_of(t, {"switch_button"}));
    EXPECT_EQ(names_of<kit::HorizontalSeparator>(h), rows_of(t, {"horizontal_separator"}));
    EXPECT_EQ(names_of<kit::VerticalSeparator>(h), rows_of(t, {"vertical_separator"}));
    EXPECT_EQ(names_of<kit::Card>(h), rows_of(t, {"card", "clickable_card"}));
  }
}

// The Advanced pop-out lifts the Advanced grid off the Home form onto a widget of its own: every
// widget keeps its cell and text, and only the grid's own items change parent.
TEST(PintrelForms, AdvancedGridMovesWhole) {
  QStringList errors;
  FormTable table = FormTable::read(QStringLiteral("m2"), errors);
  ASSERT_TRUE(errors.isEmpty());
  QWidget host;
  layout::M2_ui::Ui_Form form;
  form.setupUi(&host);
  QMap<QString, QString> texts_before;
  for (QLabel* l : host.findChildren<QLabel*>()) texts_before[l->objectName()] = l->text();
  for (QAbstractButton* b : host.findChildren<QAbstractButton*>()) texts_before[b->objectName()] = b->text();

  form.horizontalLayout_2->removeItem(form.gridLayout_8);
  form.gridLayout_8->setParent(nullptr);
  QWidget body;
  body.setObjectName(QStringLiteral("AdvancedBody"));
  body.setLayout(form.gridLayout_8);

  EXPECT_EQ(census(form.gridLayout_8).widgets.size(), 63);
  EXPECT_EQ(form.horizontalLayout_2->count(), 1);
  for (FormTable::Row& row : table.rows) {
    if (row.name == QLatin1String("gridLayout_8")) row.place = QStringLiteral("@AdvancedBody");
    if (row.parent == QLatin1String("Form") && row.place.startsWith(QLatin1String("gridLayout_8(")))
      row.parent = QStringLiteral("AdvancedBody");
  }
  const QStringList found = row_mismatches({&host, &body}, table);
  EXPECT_TRUE(found.isEmpty()) << listed(found).toStdString();

  QMap<QString, QString> texts_after;
  for (QWidget* root : {&host, &body}) {
    for (QLabel* l : root->findChildren<QLabel*>()) texts_after[l->objectName()] = l->text();
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) texts_after[b->objectName()] = b->text();
  }
  EXPECT_EQ(texts_after, texts_before);
}

// In Scalping Mode the buttons are clicked while the user types a strike: no button takes the focus.
TEST(PintrelForms, ScalpingModeButtonsLeaveFocusInTheStrikeBox) {
  QWidget host;
  layout::scalpwindow_ui::Ui_Form form;
  form.setupUi(&host);
  host.show();
  host.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{
           form.ce_buy, form.ce_buy_ex, form.ce_sell, form.ce_sell_ex, form.pe_buy, form.pe_buy_ex, form.pe_sell,
           form.pe_sell_ex, form.t2c_main_btn, form.rt_tr_m, form.rt_tr_p, form.rt_sl_m, form.rt_sl_p}) {
    form.pe_stk->setFocus();
    ASSERT_TRUE(form.pe_stk->hasFocus());
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_TRUE(form.pe_stk->hasFocus()) << b->objectName().toStdString() << " took the focus";
  }
}

// Texts go through the translation context "Form", whatever the form's namespace; a text the form
// sets empty is left alone by the translation pass.
TEST(PintrelForms, TextsAreTranslatedInTheFormContext) {
  struct Marking : QTranslator {
    QString translate(const char* context, const char* text, const char*, int) const override {
      return QByteArray(context) == "Form" ? QStringLiteral("<%1>").arg(QString::fromUtf8(text)) : QString();
    }
    bool isEmpty() const override { return false; }
  } marking;
  QCoreApplication::installTranslator(&marking);
  QWidget host;
  layout::partialex_window_ui::Ui_Form form;
  form.setupUi(&host);
  QCoreApplication::removeTranslator(&marking);
  EXPECT_EQ(host.windowTitle(), QStringLiteral("<Form>"));
  EXPECT_EQ(form.BodyLabel->text(), QStringLiteral("<Partial Exit (Lots):>"));
  EXPECT_EQ(form.pex_btn->text(), QStringLiteral("<Take Partial Exit>"));
  EXPECT_EQ(form.label_update->text(), QString());
}

// Spellings the screens and users rely on, odd as some are: one table across the forms.
TEST(PintrelForms, OddSpellingsAreKept) {
  struct Case {
    const char* form;
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"m2", "LTP", "LTP: ( )"},
      {"m2", "trail_exit", "Lock And Trail PNL"},
      {"m2", "BodyLabel_27", "Increase in Profit:"},
      {"m2", "CaptionLabel", "Powered by Corvanth"},
      {"m2", "right_status", ""},
      {"editwindow", "trail_exit", "Lock and Trail PNL"},
      {"editwindow", "tf_sec_lock_label", "Increase In Profit:"},
      {"opt2", "opt_ltp", "LTP:0.0"},
      {"opt2", "opt_pnl", "PNL: 0.0"},
      {"opt2", "StrongBodyLabel_4", "  Put"},
      {"scalpwindow", "rt_pnl", "PNL: 0.0"},
      {"scalpwindow", "ce_ltp", ""},
      {"tradewindow", "check_all", ""},
      {"tradewindow", "label1234t", ""},
  };
  for (const Case& c : cases) {
    auto host = build(QString::fromLatin1(c.form));
    QWidget* w = host->findChild<QWidget*>(QString::fromLatin1(c.name));
    ASSERT_NE(w, nullptr) << c.form << " " << c.name;
    const QString text = w->property("text").toString();
    EXPECT_EQ(text, QString::fromUtf8(c.text)) << c.form << " " << c.name;
  }
}

// Lays the host out at a height of its own.
void lay_out(QWidget& host, int height) {
  host.resize(host.width(), height);
  host.layout()->activate();
}

// However tall a window is made, the extra height goes where the form puts it.
TEST(PintrelForms, ExtraHeightGoesWhereTheFormPutsIt) {
  {
    SCOPED_TRACE("trade book: the band and the header keep their height, the table card grows");
    QWidget host;
    layout::tradewindow_ui::Ui_Form form;
    form.setupUi(&host);
    host.show();
    lay_out(host, 203);
    const QRect header = form.SimpleCardWidget->geometry();
    const int table_height = form.SimpleCardWidget_2->height();
    lay_out(host, 800);
    EXPECT_EQ(form.SimpleCardWidget->geometry(), header);
    EXPECT_EQ(header.top(), 50);
    EXPECT_GT(form.SimpleCardWidget_2->height(), table_height + 500);
  }
  {
    SCOPED_TRACE("Scalping Mode: the Recent Trade card stays at most 140 px tall");
    QWidget host;
    layout::scalpwindow_ui::Ui_Form form;
    form.setupUi(&host);
    host.show();
    lay_out(host, 1200);
    EXPECT_LE(form.SimpleCardWidget_6->height(), 140);
    EXPECT_GT(form.SimpleCardWidget_4->height(), 800);
  }
  {
    SCOPED_TRACE("settings: the closing separator stays under the expiry section");
    QWidget host;
    layout::settingwindow_ui::Ui_Form form;
    form.setupUi(&host);
    host.show();
    lay_out(host, 636);
    const int separator_top = form.HorizontalSeparator_2->y();
    lay_out(host, 1400);
    EXPECT_EQ(form.HorizontalSeparator_2->y(), separator_top);
    EXPECT_LT(form.HorizontalSeparator_2->y(), 700);
  }
}

// The edit form's empty row between the lock-and-trail grid and the message line takes no room: the
// card's spacing of 20 separates the two once.
TEST(PintrelForms, EditFormEmptyRowTakesNoRoom) {
  QWidget host;
  layout::editwindow_ui::Ui_Form form;
  form.setupUi(&host);
  host.show();
  lay_out(host, 724);
  auto* column = static_cast<QBoxLayout*>(form.SimpleCardWidget->layout());
  const QRect lock = column->itemAt(1)->geometry();
  const QRect message = column->itemAt(3)->geometry();
  EXPECT_EQ(message.top() - lock.bottom() - 1, 20);
}

}  // namespace
}  // namespace velmora::pintrel_test
