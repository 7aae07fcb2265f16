/*
 * Lays out a two-column form from the login result, the stored state and a few values about the
 * installation, then handles its three interactive parts. The folder field writes back to the
 * state when editing finishes, the shortcut buttons open separate dialogs, and the logs button
 * runs the bundle function on a worker. While that worker is alive collecting() is true and a
 * second request is ignored; its outcome comes back through bundle_done or the error callback, and
 * both restore the button. Form rows go through add_row, whose counter rows_ also drives object
 * names and rows().
 */
#include "ui/pages/settings_page.h"

#include "base/app_info.h"
#include "base/config.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/state_store.h"
#include "base/text.h"
#include "platform/os_handoff.h"
#include "platform_api/models.h"
#include "shell/app_context.h"
#include "shell/support_bundle.h"
#include "ui/keymaps.h"
#include "ui/kit/notices.h"
#include "ui/kit/widgets.h"
#include "ui/page_registry.h"
#include "ui/screen.h"
#include "ui/theme.h"

#include <nlohmann/json.hpp>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora::ui {
namespace {

constexpr int FORM_MAX_WIDTH = 560;
constexpr int SAVED_NOTICE_MS = 12'000;
constexpr int FAILED_NOTICE_MS = 10'000;

QString q(const std::string& s) { return QString::fromStdString(s); }
QString or_dashes(const std::string& s) { return s.empty() ? QStringLiteral("--") : q(s); }

// Appends the optional parts in a fixed order: an active account labelled "Family" ends in "
// (Family)", and an inactive one has the inactive mark after that.
QString account_line(const platform_api::BrokerAccount& a) {
  QString line = account_label(a.broker, a.client_id, a.key());
  if (!a.label.empty()) line += QStringLiteral("  (") + q(a.label) + QStringLiteral(")");
  if (!a.is_active) line += QStringLiteral("   \u2014 inactive");
  return line;
}

}  // namespace

// An empty bundle function or a null os is replaced by the real one, so later code calls both
// without checking. A null ctx is accepted too: the folder field stays empty and the login rows
// fall back to their placeholders.
SettingsPage::SettingsPage(shell::AppContext* ctx, QWidget* parent, BundleFn bundle,
                           std::shared_ptr<platform::OsHandoff> os)
    : Page(ctx, QStringLiteral("settings"), QStringLiteral("Profile and Settings"), {}, parent),
      bundle_fn_(bundle ? std::move(bundle) : BundleFn([] { return shell::build_bundle(); })),
      os_(os ? std::move(os) : platform::os_handoff()) {
  form_ = new QWidget(view());
  form_->setObjectName(QStringLiteral("settings_form"));
  form_->setMaximumWidth(FORM_MAX_WIDTH);
  grid_ = new QGridLayout(form_);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setHorizontalSpacing(16);
  grid_->setVerticalSpacing(6);
  grid_->setColumnStretch(1, 1);

  appearance_ = new QLabel(QStringLiteral("The light theme. Each tool has its own switch."), form_);
  appearance_->setObjectName(QStringLiteral("settings_appearance"));
  add_row(QStringLiteral("Appearance"), appearance_,
          QStringLiteral("Velmora uses the light theme. Pintrel and Wendrel each have their own light/dark switch "
                         "inside their window."));

  update_folder_ = new kit::LineEdit(form_);
  update_folder_->setObjectName(QStringLiteral("update_folder_edit"));
  update_folder_->setFixedWidth(280);
  update_folder_->setPlaceholderText(QStringLiteral("Found automatically"));
  update_folder_->setToolTip(
      QStringLiteral("Optional. A shared folder holding latest.json, for test builds that are "
                     "not on the platform yet. Leave empty unless you were given a path."));
  if (ctx) {
    const nlohmann::json folder = ctx->state().get("update_folder", "");
    // The stored value is JSON and may hold another type; get<std::string>() would throw on it, so
    // anything but a string leaves the field empty.
    if (folder.is_string()) update_folder_->setText(q(folder.get<std::string>()));
  }
  // Qt emits this on Return and also when the field loses focus, so the same text can be saved
  // more than once.
  connect(update_folder_, &QLineEdit::editingFinished, this, &SettingsPage::save_update_folder);
  add_row(QStringLiteral("Update folder"), update_folder_);

  auto* keys = new QWidget(form_);
  keys->setObjectName(QStringLiteral("settings_keys"));
  auto* keys_row = new QHBoxLayout(keys);
  keys_row->setContentsMargins(0, 0, 0, 0);
  keys_row->setSpacing(8);
  auto* pintrel_keys = new kit::PushButton(QStringLiteral("Pintrel keys"), keys);
  pintrel_keys->setObjectName(QStringLiteral("scalper_keys_btn"));
  auto* wendrel_keys = new kit::PushButton(QStringLiteral("Wendrel keys"), keys);
  wendrel_keys->setObjectName(QStringLiteral("wendrel_keys_btn"));
  keys_row->addWidget(pintrel_keys);
  keys_row->addWidget(wendrel_keys);
  keys_row->addStretch(1);
  connect(pintrel_keys, &QPushButton::clicked, this, [this] { open_shortcuts(false); });
  connect(wendrel_keys, &QPushButton::clicked, this, [this] { open_shortcuts(true); });
  add_row(QStringLiteral("Keyboard shortcuts"), keys,
          QStringLiteral("Inside either window, Shift + ? shows the same list."));

  // Taken once while the page is built; later changes to the login do not reach these rows.
  const platform_api::LoginResult login = ctx ? ctx->login() : platform_api::LoginResult{};
  add_text_row(QStringLiteral("Name"), or_dashes(login.user.name));
  add_text_row(QStringLiteral("Email"), or_dashes(login.user.email));
  add_text_row(QStringLiteral("Mobile"), or_dashes(login.user.mobile));
  if (login.broker_accounts.empty()) {
    add_text_row(QStringLiteral("Broker accounts"), QStringLiteral("None assigned yet"));
  } else {
    bool first = true;
    for (const auto& account : login.broker_accounts) {
      // With three accounts this adds three rows, labelled "Broker accounts", "" and "".
      add_text_row(first ? QStringLiteral("Broker accounts") : QString(), account_line(account));
      first = false;
    }
  }
  add_text_row(QStringLiteral("Server"), q(base::api_host()));
  add_text_row(QStringLiteral("Version"), QString::fromUtf8(APP_VERSION));
  QString data_folder;
  // A failure to find the data folder costs just this row, which then shows dashes, and not the
  // whole page.
  try {
    data_folder = q(base::data_dir().string());
  } catch (const std::exception& e) {
    data_folder = QStringLiteral("--");
  }
  // Selectable, so that the path can be copied with the mouse.
  add_text_row(QStringLiteral("Data folder"), data_folder)->setTextInteractionFlags(Qt::TextSelectableByMouse);

  bundle_ = new kit::PushButton(QStringLiteral("Save logs to Desktop"), form_);
  bundle_->setObjectName(QStringLiteral("save_logs_btn"));
  bundle_->setToolTip(
      QStringLiteral("Collects the last 7 days of logs, the trade ledger and the activity log into one "
                     "zip on your Desktop, ready to send to support. Your broker credentials are NOT "
                     "included."));
  connect(bundle_, &QPushButton::clicked, this, &SettingsPage::collect_logs);
  // The button sits inside a plain host widget, which is the case rows() handles by collecting the
  // captions of the buttons within.
  auto* bundle_host = new QWidget(form_);
  auto* bundle_row = new QHBoxLayout(bundle_host);
  bundle_row->setContentsMargins(0, 0, 0, 0);
  bundle_row->addWidget(bundle_);
  bundle_row->addStretch(1);
  add_row(QStringLiteral("Support"), bundle_host);

  body()->addWidget(form_);
  body()->addStretch(1);
  _style();
}

SettingsPage::~SettingsPage() {
  // Tearing the page down takes the focus off the folder field, whose focus-out reports an edit:
  // a page going away saves nothing, and no slot of it runs once its destruction has begun.
  update_folder_->disconnect(this);
}

// Places a label and its field in the next row and returns that row's index. rows_ counts from 0
// and must grow only here, because rows() walks the indexes 0 to rows_ - 1 and expects both cells
// to be filled. A tool tip, when given, goes on both widgets.
int SettingsPage::add_row(const QString& label, QWidget* field, const QString& tool_tip) {
  const int row = rows_++;  // an empty grid already reports one row
  auto* name = new QLabel(label, form_);
  name->setObjectName(QStringLiteral("settings_label_%1").arg(row));
  grid_->addWidget(name, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
  grid_->addWidget(field, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
  if (!tool_tip.isEmpty()) {
    name->setToolTip(tool_tip);
    field->setToolTip(tool_tip);
  }
  return row;
}

QLabel* SettingsPage::add_text_row(const QString& label, const QString& text) {
  auto* value = new QLabel(text, form_);
  value->setTextFormat(Qt::PlainText);  // names and labels come from the platform
  // rows_ is read before add_row advances it, so "settings_value_7" stands beside
  // "settings_label_7".
  value->setObjectName(QStringLiteral("settings_value_%1").arg(rows_));
  add_row(label, value);
  return value;
}

// Reads the live widgets rather than stored text, so an edited folder shows up at once. Labels and
// line edits give their text; any other field gives its button captions, as in "Keyboard
// shortcuts: Pintrel keys | Wendrel keys".
QStringList SettingsPage::rows() const {
  QStringList out;
  for (int r = 0; r < rows_; ++r) {
    auto* label = grid_->itemAtPosition(r, 0) ? qobject_cast<QLabel*>(grid_->itemAtPosition(r, 0)->widget()) : nullptr;
    QWidget* field = grid_->itemAtPosition(r, 1) ? grid_->itemAtPosition(r, 1)->widget() : nullptr;
    QString text;
    if (auto* l = qobject_cast<QLabel*>(field))
      text = l->text();
    else if (auto* e = qobject_cast<QLineEdit*>(field))
      text = e->text();
    else if (field) {
      QStringList parts;
      for (auto* b : field->findChildren<QPushButton*>()) parts << b->text();
      text = parts.join(QStringLiteral(" | "));
    }
    out << (label ? label->text() : QString()) + QStringLiteral(": ") + text;
  }
  return out;
}

void SettingsPage::_style() {
  theme::paint_labels(this);
  appearance_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(theme::MUTED));
}

// Surrounding blanks are trimmed before saving, and an empty field is stored as an empty string
// rather than skipped. If saving fails, the error is logged and the field keeps what was typed.
void SettingsPage::save_update_folder() {
  if (!ctx()) return;
  const std::string folder = base::trim(update_folder_->text().toStdString());
  try {
    ctx()->state().set("update_folder", folder);
  } catch (const std::exception& e) {
    VL_ERROR("ui", "settings: could not save the update folder: {}", e.what());
  }
}

void SettingsPage::open_shortcuts(bool wendrel) {
  auto* dialog = wendrel ? new ShortcutsDialog(WENDREL_SHORTCUTS, QStringLiteral("Wendrel shortcuts"), this)
                         : new ShortcutsDialog(SHORTCUTS, QStringLiteral("Pintrel shortcuts"), this);
  // The dialog deletes itself when closed, and shortcuts_ is a QPointer, so it turns null at that
  // point instead of dangling. Opening a second list leaves the first one open, and shortcuts_
  // then follows the newer one.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->show();
  dialog->raise();
  shortcuts_ = dialog;
}

void SettingsPage::collect_logs() {
  // The disabled button stops clicks, but this method is public and can be called directly, so the
  // running worker is checked as well.
  if (collecting()) return;
  bundle_->setEnabled(false);
  bundle_->setText(QStringLiteral("Collecting\u2026"));
  // The work lambda copies the bundle function and does not capture the page, so the worker
  // touches no page member. The two callbacks do change widgets and therefore have to run on the
  // GUI thread.
  bundle_worker_ = shell::run_in_thread(
      this, [fn = bundle_fn_] { return fn(); }, [this](std::filesystem::path path) { bundle_done(path); },
      [this](const QString& error) {
        // A failed run puts the button back to its first state, so the user can try again.
        bundle_->setEnabled(true);
        bundle_->setText(QStringLiteral("Save logs to Desktop"));
        kit::InfoBar::error(this, QStringLiteral("Could not save the logs"), error, FAILED_NOTICE_MS);
      });
}

// Handles a finished bundle: restores the button, reports name and size, then opens the folder
// that holds the file.
void SettingsPage::bundle_done(const std::filesystem::path& path) {
  bundle_->setEnabled(true);
  bundle_->setText(QStringLiteral("Save logs to Desktop"));
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  // Whole kilobytes, rounded down but at least 1: 500 bytes show as 1 KB and 2,560 bytes as 2 KB.
  // The error_code overload does not throw when the size cannot be read, and that case also shows
  // 1 KB.
  const auto kb = std::max<std::uintmax_t>(1, ec ? 0 : bytes / 1024);
  kit::InfoBar::success(
      this, QStringLiteral("Logs saved"),
      q(path.filename().string()) + QStringLiteral("  (%1 KB) \u2014 send this file to support.").arg(kb),
      SAVED_NOTICE_MS);
  // The bundle is already written and announced here, so a folder that fails to open is worth a
  // log line and not an error notice.
  try {
    os_->open(path.parent_path().string());
  } catch (const std::exception& e) {
    VL_WARN("ui", "support bundle: could not open {}: {}", path.parent_path().string(), e.what());
  }
}

void SettingsPage::register_page() {
  ui::register_page(QStringLiteral("settings"), [](shell::AppContext* ctx, QWidget* parent) -> Page* {
    // The constructor copes with a null context, but the registered page is refused without one.
    if (!ctx) return nullptr;
    return new SettingsPage(ctx, parent);
  });
}

}  // namespace velmora::ui
