/*
 * Builds the settings page from a generated form, shows the service's current choices in it and
 * hands each choice the user makes back to the service. The constructor fills the boxes first and
 * connects them afterwards, so opening the page writes nothing. Most edits run synchronously
 * through write(), which ends in either `changed` or `failed`; the terminal mode goes to a worker
 * thread instead, with its box locked until the result returns. Account rows go above the form's
 * own rows and the shortcut list below them. Theme and broker status signals later repaint the
 * same labels and dots without rebuilding the page.
 */
#include "ui/pintrel/settings_panel.h"

#include "marketdata/contract.h"
#include "runtime/pintrel_service.h"
#include "runtime/scalper_rungs.h"
#include "runtime/tool_market.h"
#include "shell/signal_bus.h"
#include "ui/keymaps.h"
#include "ui/kit/widgets.h"
#include "ui/pintrel/layout/settingwindow_ui.h"
#include "ui/screen.h"
#include "ui/theme.h"
#include "ui/wendrel/config_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <optional>

namespace velmora::ui::pintrel {

// These texts are both what the box shows and what change_terminal() passes to the service, and
// load() matches the service's value against them, so rewording one changes the stored value too.
const QStringList SettingsPanel::TERMINAL_MODES = {QStringLiteral("None"), QStringLiteral("SL"),
                                                   QStringLiteral("Target"), QStringLiteral("Both")};
// The second of each pair is the box's object name in the generated form. The constructor finds it
// with findChild and load() uses the result without a null test, so the names must stay in step
// with the form.
const std::vector<std::pair<QString, QString>> SettingsPanel::STRIKE_EXPIRY_COMBOS = {
    {QStringLiteral("NIFTY"), QStringLiteral("comboBox_2")},
    {QStringLiteral("SENSEX"), QStringLiteral("comboBox_4")},
    {QStringLiteral("BANKNIFTY"), QStringLiteral("comboBox")}};
const std::vector<std::pair<QString, QString>> SettingsPanel::UNDERLYING_EXPIRY_COMBOS = {
    {QStringLiteral("NIFTY"), QStringLiteral("comboBox_7")},
    {QStringLiteral("SENSEX"), QStringLiteral("comboBox_10")},
    {QStringLiteral("BANKNIFTY"), QStringLiteral("comboBox_6")}};

namespace {

// The retired symbols' rows: label, strikes box, underlying box, underlying label.
const char* const RETIRED_ROWS[] = {"FINNIFTY", "comboBox_3",  "comboBox_8",   "under_fnf",
                                    "MIDCPNIFTY", "comboBox_5", "comboBox_9",  "under_mdcpnf",
                                    "BANKEX",   "comboBox_5x", "comboBox_10x", "under_bankex"};
// Upper limit on the dates load() puts in a strikes expiry box; a shorter list is shown whole.
constexpr int EXPIRIES_SHOWN = 5;
const QString CONNECTED_COLOUR = QStringLiteral("#10b981");
const QString DISCONNECTED_COLOUR = QStringLiteral("#f43f5e");

// Passes the length explicitly because a string_view need not end in a null character.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Turns a stored code into its display text. A code missing from the table gets the first entry's
// label, so the table must have at least one entry and its first row acts as the default.
template <std::size_t N>
QString label_for(const std::array<runtime::CodeLabel, N>& table, const std::string& code) {
  for (const auto& e : table)
    if (e.code == code) return qs(e.label);
  return qs(table[0].label);
}

// The reverse of label_for(): the text must equal a label exactly, and anything else yields the
// first entry's code.
template <std::size_t N>
std::string code_for(const std::array<runtime::CodeLabel, N>& table, const QString& label) {
  for (const auto& e : table)
    if (qs(e.label) == label) return std::string(e.code);
  return std::string(table[0].code);
}

// Headings must be SubtitleLabels: the constructor collects that type for _style() to colour.
QLabel* heading(const QString& text, QWidget* parent) { return new kit::SubtitleLabel(text, parent); }

// Fixes a box's width range from the text it holds at the time of the call. A 60 px text gives
// max(110, 88) = 110, so the box may be 110 to 150 px wide; a 120 px text gives 148 to 188.
void size_combo(QComboBox* box) {
  const QFontMetrics fm(box->font());
  int w = 0;
  if (!box->currentText().isEmpty()) {
    w = fm.horizontalAdvance(box->currentText());
  } else {
    // With nothing selected, the widest item decides, so a later pick still fits; an empty box
    // falls to the 110 px minimum.
    for (int i = 0; i < box->count(); ++i) w = std::max(w, fm.horizontalAdvance(box->itemText(i)));
  }
  const int floor = std::max(110, w + 28);
  box->setMinimumWidth(floor);
  box->setMaximumWidth(floor + 40);
}

}  // namespace

SettingsPanel::SettingsPanel(std::shared_ptr<runtime::PintrelService> service, QWidget* parent)
    : QWidget(parent), svc_(std::move(service)) {
  // Created without a parent; scroll->setWidget() below takes ownership of it. The Ui_Form object
  // is only a local set of pointers, and the widgets it made live on under form_.
  form_ = new QWidget;
  layout::settingwindow_ui::Ui_Form form;
  form.setupUi(form_);
  segment_box = form.comboBox_11;
  strike_label_box = form.comboBox_strike;
  terminal_box = form.order_palce_combobox;
  for (const auto& [symbol, name] : STRIKE_EXPIRY_COMBOS) strikes_expiry[symbol] = form_->findChild<QComboBox*>(name);
  for (const auto& [symbol, name] : UNDERLYING_EXPIRY_COMBOS) underlying[symbol] = form_->findChild<QComboBox*>(name);

  for (const auto& s : runtime::SEGMENTS) segment_box->addItem(qs(s.name));
  for (const auto& m : runtime::STRIKE_LABEL_MODES) strike_label_box->addItem(qs(m.label));
  terminal_box->addItems(TERMINAL_MODES);
  for (const auto& [symbol, box] : underlying)
    for (const auto& r : runtime::UNDERLYING_REFS) box->addItem(qs(r.label));
  // Names the form does not contain are passed over.
  for (const char* name : RETIRED_ROWS)
    if (auto* w = form_->findChild<QWidget*>(QString::fromLatin1(name))) w->hide();

  load();

  // The mode row beside the segment row.
  auto* mode_label = heading(QStringLiteral("Mode"), form_);
  mode_box = new kit::ComboBox(form_);
  mode_box->addItems({QStringLiteral("Forward Testing"), QStringLiteral("Live")});
  // Set before wire() connects the box, so showing the current mode does not call set_mode().
  mode_box->setCurrentIndex(svc_->mode() == "live" ? 1 : 0);
  auto* grid = form.gridLayout_5;
  // removeWidget() only takes the item out of the layout; the label and box keep their parent and
  // are placed again in columns 2 and 3, leaving 0 and 1 for the mode.
  grid->removeWidget(form.label_6);
  grid->removeWidget(segment_box);
  grid->addWidget(mode_label, 0, 0);
  grid->addWidget(mode_box, 0, 1);
  grid->addWidget(form.label_6, 0, 2);
  grid->addWidget(segment_box, 0, 3);
  grid->setContentsMargins(15, 15, 15, 15);
  grid->setSpacing(15);
  // c % 2 gives the label columns 0 and 2 no stretch and the box columns 1 and 3 a stretch of 1,
  // so spare width goes to the boxes.
  for (int c = 0; c < 4; ++c) grid->setColumnStretch(c, c % 2);
  form.HorizontalSeparator_4->hide();

  wire();

  auto* root = form.verticalLayout_4;
  root->setSpacing(6);
  build_accounts(form_, root);
  build_shortcuts(form_, root);
  // Runs after both build functions so that their headings are collected too, and before _style(),
  // which walks this list.
  for (auto* l : form_->findChildren<kit::SubtitleLabel*>()) headings_.push_back(l);

  scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  scroll->setWidget(form_);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(10, 8, 10, 8);
  outer->addWidget(scroll);

  // Needs the boxes already filled, since the widths come from their texts.
  for (auto* box : form_->findChildren<QComboBox*>()) size_combo(box);
  _style();
  connect(&theme::bus(), &theme::ThemeBus::changed, this, &SettingsPanel::_style);
  setProperty("vl_restyles_itself", true);
  connect(&shell::signal_bus(), &shell::SignalBus::broker_status_changed, this,
          [this](const QString& key, const QString& state, const QString&) { on_broker_status(key, state); });
  // The book chosen elsewhere (the ticket's toggle) moves where an order with nothing ticked goes.
  connect(svc_.get(), &runtime::DiscretionaryAppService::changed, this, [this](const QString& action, const QString&) {
    if (action == QLatin1String("mode") || action == QLatin1String("accounts")) show_selection_warning();
  });
}

SettingsPanel::~SettingsPanel() {
  // No box emptied while the page is torn down may write a setting.
  for (QObject* child : findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
  // Zero wait: teardown marks the panel as shut down without giving a running terminal call time
  // to finish.
  shutdown(0);
}

// The boxes load() refills, and so the ones it must silence. A box added to load() belongs here
// too; mode_box is absent because load() does not touch it.
std::vector<QComboBox*> SettingsPanel::quiet_boxes() const {
  std::vector<QComboBox*> out{segment_box, strike_label_box, terminal_box};
  for (const auto& [s, b] : strikes_expiry) out.push_back(b);
  for (const auto& [s, b] : underlying) out.push_back(b);
  return out;
}

// Refills the boxes from the service. It also runs after wiring, when a terminal change fails, so
// the blockers are held until the function returns: without them clear() and setCurrentText()
// would fire currentTextChanged and write settings back.
void SettingsPanel::load() {
  std::vector<std::unique_ptr<QSignalBlocker>> quiet;
  for (auto* b : quiet_boxes()) quiet.push_back(std::make_unique<QSignalBlocker>(b));
  segment_box->setCurrentText(QString::fromStdString(svc_->segment()));
  strike_label_box->setCurrentText(label_for(runtime::STRIKE_LABEL_MODES, svc_->strike_label_mode()));
  terminal_box->setCurrentText(QString::fromStdString(svc_->terminal_mode()));
  for (const auto& [symbol, box] : strikes_expiry) {
    box->clear();
    const auto dates = svc_->market().expiries(symbol.toStdString());
    for (std::size_t i = 0; i < dates.size() && i < EXPIRIES_SHOWN; ++i)
      box->addItem(QString::fromStdString(marketdata::iso_date(dates[i])));
    // findText() gives -1 when the saved expiry is not among the dates shown; the first date is
    // then displayed, or no selection if the list is empty. Signals are blocked, so this fallback
    // is display only and the service keeps its value.
    const int at = box->findText(QString::fromStdString(svc_->strikes_expiry(symbol.toStdString())));
    box->setCurrentIndex(at >= 0 ? at : (box->count() > 0 ? 0 : -1));
  }
  for (const auto& [symbol, box] : underlying)
    box->setCurrentText(label_for(runtime::UNDERLYING_REFS, svc_->underlying_reference(symbol.toStdString())));
}

// Runs one setter on the GUI thread. A std::exception becomes `failed` with its text and skips
// `changed`, so listeners hear of a change only when the setter returned normally; `word` tells
// them which setting it was.
template <class Fn>
void SettingsPanel::write(const char* word, Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Q_EMIT failed(QString::fromStdString(e.what()));
    return;
  }
  Q_EMIT changed(QString::fromLatin1(word));
}

// currentTextChanged fires for changes made in code as well as by the user, so any later refill of
// these boxes needs signal blockers, as in load().
void SettingsPanel::wire() {
  connect(mode_box, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    write("mode", [&] { svc_->set_mode(text == QLatin1String("Live") ? "live" : "paper"); });
  });
  connect(segment_box, &QComboBox::currentTextChanged, this,
          [this](const QString& text) { write("segment", [&] { svc_->set_segment(text.toStdString()); }); });
  connect(strike_label_box, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    write("strike_view", [&] { svc_->set_strike_label_mode(code_for(runtime::STRIKE_LABEL_MODES, text)); });
  });
  connect(terminal_box, &QComboBox::currentTextChanged, this, &SettingsPanel::change_terminal);
  // Each lambda keeps its own std::string copy of the symbol, because the loop variable is gone by
  // the time the signal fires.
  for (const auto& [symbol, box] : strikes_expiry)
    connect(box, &QComboBox::currentTextChanged, this, [this, symbol = symbol.toStdString()](const QString& text) {
      write("expiry_scope", [&] { svc_->set_strikes_expiry(symbol, text.toStdString()); });
    });
  for (const auto& [symbol, box] : underlying)
    connect(box, &QComboBox::currentTextChanged, this, [this, symbol = symbol.toStdString()](const QString& text) {
      write("underlying_reference",
            [&] { svc_->set_underlying_reference(symbol, code_for(runtime::UNDERLYING_REFS, text)); });
    });
}

// Builds one sentence for a partly refused mode change. `parked` must not be empty, since the
// first leg is read unconditionally. Refusals are counted per trade: trades 7, 7 and 9 give "2
// leg(s)", and the reason quoted is the first one for trade 7.
QString SettingsPanel::parked_text(const QString& value, const std::vector<engine::ParkedRefusal>& parked) const {
  std::vector<const engine::ParkedRefusal*> legs;  // each leg once, with its first sentence
  for (const auto& p : parked)
    if (std::none_of(legs.begin(), legs.end(), [&](const auto* l) { return l->trade_id == p.trade_id; }))
      legs.push_back(&p);
  const engine::ParkedRefusal& first = *legs.front();
  const QString why = first.message.empty() ? QStringLiteral("The broker rejected the request.")
                                            : QString::fromStdString(first.message);
  QString text = QStringLiteral("Set to %1, but the broker refused the parked order of %2 leg(s). ")
                     .arg(value)
                     .arg(legs.size());
  // The symbol is added only if the service still knows the trade; otherwise the reason follows
  // directly.
  if (const auto leg = svc_->trade(first.trade_id)) text += display_symbol(*leg) + QStringLiteral(": ");
  return text + why;
}

// One change runs at a time: the flag turns away a second call and the disabled box stops the user
// making one. Both are released in either callback, unless the panel has been shut down.
void SettingsPanel::change_terminal(const QString& value) {
  if (terminal_running_) return;
  terminal_running_ = true;
  terminal_box->setEnabled(false);
  // The worker captures its own shared_ptr to the service rather than reaching it through the
  // panel, so the service stays alive for the call even if the panel goes first.
  terminal_worker_ = shell::run_in_thread(
      this, [svc = svc_, v = value.toStdString()] { return svc->set_terminal_mode(v); },
      [this, value](const std::vector<engine::ParkedRefusal>& parked) {
        // A result arriving after shutdown is dropped before any widget is touched or signal
        // emitted.
        if (shut_down_) return;
        terminal_running_ = false;
        terminal_box->setEnabled(true);
        // The mode changed, but legs the broker would not follow are still out of step: say so.
        if (!parked.empty()) Q_EMIT failed(parked_text(value, parked));
        Q_EMIT changed(QStringLiteral("terminal_mode"));
      },
      [this](const QString& text) {
        if (shut_down_) return;
        terminal_running_ = false;
        terminal_box->setEnabled(true);
        Q_EMIT failed(text);
        // Puts the box back to the mode the service reports. The box is already enabled, but
        // load() blocks its signals, so this does not start another change.
        load();
      });
}

// Only the first call has an effect: after an earlier shutdown with a real wait, the destructor's
// shutdown(0) returns at once. The flag is set before waiting so that results delivered from then
// on are ignored.
void SettingsPanel::shutdown(int wait_ms) {
  if (shut_down_) return;
  shut_down_ = true;
  // Negative waits are raised to 0 because QDeadlineTimer reads -1 as forever.
  if (shell::alive(terminal_worker_)) shell::wait(terminal_worker_, QDeadlineTimer(std::max(wait_ms, 0)));
}

// Inserts its rows at the top of the form, with `at` counting positions from 0 so that they keep
// their order and push the existing rows down.
void SettingsPanel::build_accounts(QWidget* form, QVBoxLayout* root) {
  std::vector<std::string> chosen = svc_->saved_account_keys();
  // With no saved keys, the ticks follow the service's current selection instead.
  if (chosen.empty()) chosen = svc_->selected_keys();
  std::set<std::string> connected;
  for (const auto& [account, session] : svc_->connected_sessions()) connected.insert(account.key());

  int at = 0;
  root->insertWidget(at++, heading(QStringLiteral("Trading accounts"), form));
  // The accounts callback may be unset; that is treated as having no accounts.
  const auto accounts = svc_->context().accounts ? svc_->context().accounts() : std::vector<platform_api::BrokerAccount>{};
  for (const auto& a : accounts) {
    const bool supported = std::any_of(runtime::SUPPORTED_BROKERS.begin(), runtime::SUPPORTED_BROKERS.end(),
                                       [&](std::string_view b) { return b == a.broker; });
    if (!supported) continue;
    const std::string key = a.key();
    auto* row = new QWidget(form);
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(10, 2, 10, 2);
    lay->setSpacing(4);
    auto* box = new kit::CheckBox(account_label(a.broker, a.client_id, key), row);
    // Ticked as the orders go: nothing saved sends nowhere, so nothing shows ticked.
    box->setChecked(std::find(chosen.begin(), chosen.end(), key) != chosen.end());
    auto* dot = new QLabel(QStringLiteral("●"), row);
    lay->addWidget(box);
    lay->addWidget(dot);
    lay->addStretch(1);
    root->insertWidget(at++, row);
    account_boxes.emplace_back(key, box);
    // Stored before set_dot(), which looks the label up by key.
    dots[key] = dot;
    set_dot(key, connected.count(key) > 0);
    // Connected after setChecked(), so the initial ticks are not written back.
    connect(box, &QCheckBox::toggled, this, [this] {
      // The whole selection is rebuilt from the boxes on each toggle, in row order. A saved key
      // whose account has no row here is therefore not passed on.
      std::vector<std::string> keys;
      for (const auto& [k, b] : account_boxes)
        if (b->isChecked()) keys.push_back(k);
      write("accounts", [&] { svc_->set_selected_keys(keys); });
      // Comes after the write because the warning reads the order scope from the service, which
      // must already hold the new selection.
      show_selection_warning();
    });
  }
  // Just one of the two labels is created; the other pointer stays null, which
  // show_selection_warning() and _style() test for.
  if (account_boxes.empty()) {
    no_accounts = new QLabel(QStringLiteral("No broker account is assigned to this login yet."), form);
    root->insertWidget(at++, no_accounts);
  } else {
    no_selection = new QLabel(wendrel::ConfigurationView::WARNING_TEXT, form);
    // The warning can include account labels, and plain text keeps QLabel from interpreting any of
    // them as markup.
    no_selection->setTextFormat(Qt::PlainText);
    no_selection->setWordWrap(true);
    no_selection->setContentsMargins(10, 2, 10, 2);
    root->insertWidget(at++, no_selection);
    show_selection_warning();
  }
  root->insertWidget(at++, new kit::HorizontalSeparator(form));
}

void SettingsPanel::build_shortcuts(QWidget* form, QVBoxLayout* root) {
  root->addWidget(new kit::HorizontalSeparator(form));
  root->addWidget(heading(QStringLiteral("Shortcuts"), form));
  auto* host = new QWidget(form);
  auto* grid = new QGridLayout(host);
  grid->setContentsMargins(10, 4, 10, 4);
  grid->setSpacing(8);
  int r = 0;
  for (const auto& s : SHORTCUTS) {
    auto* what = new kit::BodyLabel(s.description, host);
    auto* key = new kit::StrongBodyLabel(s.key, host);
    key->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(what, r, 0);
    grid->addWidget(key, r, 1);
    // Labels are stored in pairs, description then key, so shortcut i sits at 2i and 2i + 1: the
    // third one is at 4 and 5.
    shortcut_labels.push_back(what);
    shortcut_labels.push_back(key);
    ++r;
  }
  root->addWidget(host);
}

void SettingsPanel::set_dot(const std::string& key, bool connected) {
  auto* dot = dots[key];
  if (!dot) return;
  // The state is kept on the label itself so that _style() can repaint the dot without asking the
  // service.
  dot->setProperty("vl_connected", connected);
  dot->setToolTip(connected ? QStringLiteral("Connected")
                            : QStringLiteral("Not connected — connect it on the Brokers page"));
  dot->setStyleSheet(QStringLiteral("color:%1;font-size:12px;").arg(connected ? CONNECTED_COLOUR : DISCONNECTED_COLOUR));
}

// Whether the line shows depends on the tick boxes; what it says depends on the service. With the
// boxes clear and a scope holding accounts A and B, it names "A, B"; with an empty scope it keeps
// the standard warning.
void SettingsPanel::show_selection_warning() {
  if (!no_selection) return;
  const bool none = std::none_of(account_boxes.begin(), account_boxes.end(),
                                 [](const auto& entry) { return entry.second->isChecked(); });
  no_selection->setHidden(!none);
  if (!none) return;
  // The line says where the next order goes, from the same scope the press takes: with nothing
  // ticked the paper book places on every account, the live book nowhere.
  const runtime::OrderScope scope = svc_->order_scope();
  QString text = wendrel::ConfigurationView::WARNING_TEXT;
  if (!scope.keys.empty()) {
    QStringList names;
    for (const auto& key : scope.keys) names << account_label(*svc_, key);
    text = QStringLiteral("No account ticked \u2014 the next paper order goes to every account: %1. Live orders "
                          "cannot be placed until you tick at least one.")
               .arg(names.join(QStringLiteral(", ")));
  }
  if (no_selection->text() != text) no_selection->setText(text);
}

void SettingsPanel::on_broker_status(const QString& key, const QString& state) {
  const std::string k = key.toStdString();
  // Accounts without a row are ignored here. The test must come before set_dot(), whose dots[key]
  // would add a null entry for an unknown key, and _style() dereferences each entry.
  if (!dots.count(k)) return;
  // Any state other than "connected" is shown as not connected.
  set_dot(k, state == QLatin1String("connected"));
}

// Called once by the constructor and again on each theme change, so it must be repeatable: it
// replaces style sheets rather than adding to them. The headings and notices are styled after the
// panel-wide steps so that their own colours are applied last.
void SettingsPanel::_style() {
  setStyleSheet(theme::panel_sheet());
  theme::paint_labels(this);
  for (auto* l : headings_) {
    l->setStyleSheet(QStringLiteral("color:%1;font-size:14px;font-weight:700;").arg(theme::TEXT));
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  }
  if (no_accounts) no_accounts->setStyleSheet(QStringLiteral("color:%1;").arg(theme::MUTED));
  if (no_selection) no_selection->setStyleSheet(QStringLiteral("color:%1;").arg(theme::AMBER));
  for (const auto& [key, dot] : dots) set_dot(key, dot->property("vl_connected").toBool());
}

}  // namespace velmora::ui::pintrel
