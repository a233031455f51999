/*
 * Shows the stored message templates and runs their add, edit and delete through coroutines, with
 * a modal dialog that only collects field values. A button slot starts a task, the task does its
 * storage work on the single-thread pool, and _after_change then re-reads the list and announces
 * the change on the event bus. The selected row lives in current_id, which edit and delete need
 * before they do anything. A task may resume after the tab has gone, so it checks a QPointer to
 * the tab before it touches members again.
 */
#include "ui/config/templates_tab.h"

#include "core/async/run_blocking.h"
#include "core/async/spawn.h"
#include "core/event_bus.h"
#include "core/logger.h"
#include "storage/storage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

// Without a record the dialog starts as a new template: empty fields, plain text type and enabled.
// With one, the fields take the record's values.
TemplateEditDialog::TemplateEditDialog(const std::optional<TemplateRecord> &template_row, QWidget *parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("编辑消息模版"));
    resize(520, 420);
    pick_file = [](QWidget *owner) {
        return QFileDialog::getOpenFileName(owner, QStringLiteral("选择附件"));
    };

    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    name_edit = new QLineEdit(this);
    type_combo = new QComboBox(this);
    // The second argument is the stored type value. Loading and payload() both work with that
    // value, so the visible label can change without affecting saved templates.
    type_combo->addItem(QStringLiteral("纯文字"), QStringLiteral("text"));
    type_combo->addItem(QStringLiteral("附件消息"), QStringLiteral("file"));
    media_edit = new QLineEdit(this);
    media_btn = new QPushButton(QStringLiteral("选择附件"), this);
    auto *media_row = new QHBoxLayout;
    media_row->addWidget(media_edit, 1);
    media_row->addWidget(media_btn);
    enabled_box = new QCheckBox(QStringLiteral("启用"), this);
    form->addRow(QStringLiteral("模版名称"), name_edit);
    form->addRow(QStringLiteral("模版类型"), type_combo);
    form->addRow(QStringLiteral("附件路径"), media_row);
    form->addRow(QStringLiteral("启用状态"), enabled_box);
    layout->addLayout(form);
    layout->addWidget(new QLabel(QStringLiteral("消息内容"), this));
    content_edit = new QPlainTextEdit(this);
    layout->addWidget(content_edit, 1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(media_btn, &QPushButton::clicked, this, &TemplateEditDialog::choose_media);

    const TemplateRecord row = template_row.value_or(TemplateRecord{});
    name_edit->setText(template_row ? row.name : QString());
    const QString type = (template_row && !row.template_type.isEmpty()) ? row.template_type : QStringLiteral("text");
    // findData gives -1 for a type the combo doesn't offer, and the first entry is used instead. A
    // record of type "other" therefore opens as "text", and saving it stores "text".
    const int type_index = type_combo->findData(type);
    type_combo->setCurrentIndex(type_index >= 0 ? type_index : 0);
    media_edit->setText(template_row ? row.media_path : QString());
    // A new template starts enabled, while an existing one keeps its own flag. TemplateRecord's
    // default doesn't matter here.
    enabled_box->setChecked(!template_row || row.enabled);
    content_edit->setPlainText(template_row ? row.content : QString());
}

// An empty result, from a cancelled picker or an unset pick_file, leaves the path already in the
// field untouched.
void TemplateEditDialog::choose_media() {
    const QString path = pick_file ? pick_file(this) : QString();
    if (!path.isEmpty())
        media_edit->setText(path);
}

// The id is not filled in; the tasks pass it to save_template separately. A name of blanks only is
// trimmed to empty and so gets the default name too.
TemplateRecord TemplateEditDialog::payload() const {
    TemplateRecord record;
    record.name = name_edit->text().trimmed();
    if (record.name.isEmpty())
        record.name = QStringLiteral("未命名模版");
    record.template_type = type_combo->currentData().toString();
    // currentData() is an invalid QVariant when no entry is selected, which turns into an empty
    // string here.
    if (record.template_type.isEmpty())
        record.template_type = QStringLiteral("text");
    record.content = content_edit->toPlainText();
    record.media_path = media_edit->text().trimmed();
    record.enabled = enabled_box->isChecked();
    return record;
}

TemplatesTab::TemplatesTab(Storage *storage, AppEventBus *event_bus, QWidget *parent)
    : QWidget(parent), _storage(storage), _event_bus(event_bus) {
    // One thread makes the jobs run in the order they were queued, so a re-read queued after a
    // write sees that write.
    _db_pool.setMaxThreadCount(1);
    exec_editor = [](TemplateEditDialog &dialog) { return dialog.exec() == QDialog::Accepted; };

    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("消息模版"), this);
    title->setObjectName(QStringLiteral("title"));
    layout->addWidget(title);
    auto *row = new QHBoxLayout;
    list = new QListWidget(this);
    row->addWidget(list, 1);
    auto *buttons = new QVBoxLayout;
    add_btn = new QPushButton(QStringLiteral("新增模版"), this);
    edit_btn = new QPushButton(QStringLiteral("编辑模版"), this);
    delete_btn = new QPushButton(QStringLiteral("删除模版"), this);
    buttons->addWidget(add_btn);
    buttons->addWidget(edit_btn);
    buttons->addWidget(delete_btn);
    buttons->addStretch();
    row->addLayout(buttons);
    layout->addLayout(row, 1);

    connect(list, &QListWidget::currentItemChanged, this, &TemplatesTab::on_selected);
    connect(add_btn, &QPushButton::clicked, this, &TemplatesTab::add_template);
    connect(edit_btn, &QPushButton::clicked, this, &TemplatesTab::edit_template);
    connect(delete_btn, &QPushButton::clicked, this, &TemplatesTab::delete_template);
    // The constructor returns without waiting for the rows; reloaded tells when they are in the
    // list.
    reload();
}

TemplatesTab::~TemplatesTab() {
    // Queued jobs hold a raw Storage pointer, so they must finish before the owner can go on to
    // tear down the storage. The jobs capture nothing of the tab itself, so waiting here can't
    // deadlock on it.
    _db_pool.waitForDone();
}

void TemplatesTab::reload() {
    spawn(_reload_task(), this, QStringLiteral("reload templates"));
}

// Qt passes null when no item is current, which also happens when _render clears a list that had a
// selection. The id is then dropped, so edit and delete can't act on a row from before the reload.
void TemplatesTab::on_selected(QListWidgetItem *current, QListWidgetItem *) {
    if (current)
        current_id = current->data(Qt::UserRole).toLongLong();
    else
        current_id.reset();
}

void TemplatesTab::add_template() {
    // The dialog lives on the stack only for this call. Its payload is copied into the task, which
    // outlives it.
    TemplateEditDialog dialog(std::nullopt, this);
    if (!exec_editor(dialog))
        return;
    spawn(_add_task(dialog.payload()), this, QStringLiteral("add template"));
}

void TemplatesTab::edit_template() {
    if (!current_id)
        return;
    // The id is passed by value, so the task keeps to this template even if the selection changes
    // while it waits.
    spawn(_edit_task(*current_id), this, QStringLiteral("edit template"));
}

void TemplatesTab::delete_template() {
    if (!current_id)
        return;
    spawn(_delete_task(*current_id), this, QStringLiteral("delete template"));
}

// Reads the templates on the pool and fills the list back on the GUI thread. Without a storage it
// ends at once, and reloaded is not emitted.
QCoro::Task<void> TemplatesTab::_reload_task() {
    QPointer<TemplatesTab> self(this);
    Storage *storage = _storage;
    if (!storage)
        co_return;
    auto read = [storage] { return storage->get_templates(); };
    auto job = run_blocking(std::move(read), CancelToken{}, &_db_pool);
    const QList<TemplateRecord> rows = co_await std::move(job);
    if (!self)
        co_return;
    _render(rows);
}

void TemplatesTab::_render(const QList<TemplateRecord> &rows) {
    list->clear();
    for (const TemplateRecord &row : rows) {
        // The id is substituted first and the name last, so a "%1" typed in a name is shown as it
        // is. Id 7 with the name "Hi" gives "#7  Hi".
        auto *item = new QListWidgetItem(QStringLiteral("#%1  %2").arg(row.id).arg(row.name), list);
        // on_selected reads the id back from this role; the row text is for display only.
        item->setData(Qt::UserRole, row.id);
    }
    Q_EMIT reloaded();
}

// The list is refreshed before the bus announces the change, so listeners run when this tab
// already shows the new state. A failing read throws out of here and nothing is announced.
QCoro::Task<void> TemplatesTab::_after_change() {
    QPointer<TemplatesTab> self(this);
    auto reload_job = _reload_task();
    co_await std::move(reload_job);
    if (!self)
        co_return;
    if (_event_bus)
        _event_bus->emit_templates_changed();
}

QCoro::Task<void> TemplatesTab::_add_task(TemplateRecord payload) {
    QPointer<TemplatesTab> self(this);
    Storage *storage = _storage;
    // Id 0 marks a template that has no stored row yet. If the write throws, the task ends before
    // _after_change, so the list stays as it was and the bus stays silent.
    auto write = [storage, payload] { return storage->save_template(0, payload); };
    auto job = run_blocking(std::move(write), CancelToken{}, &_db_pool);
    co_await std::move(job);
    if (!self)
        co_return;
    auto after = _after_change();
    co_await std::move(after);
}

// Reads the template, lets the user edit it and writes it back under the same id. The record is
// fetched anew because the list items carry just the id and the label, not the content or path.
QCoro::Task<void> TemplatesTab::_edit_task(qint64 template_id) {
    QPointer<TemplatesTab> self(this);
    Storage *storage = _storage;
    auto read = [storage, template_id] { return storage->get_template(template_id); };
    auto read_job = run_blocking(std::move(read), CancelToken{}, &_db_pool);
    const std::optional<TemplateRecord> stored = co_await std::move(read_job);
    if (!self)
        co_return;
    TemplateEditDialog dialog(stored, this);
    if (!exec_editor(dialog))
        co_return;
    const TemplateRecord payload = dialog.payload();
    // The lambda owns copies of the id and the payload, so the pool thread reads neither the
    // dialog nor the tab.
    auto write = [storage, template_id, payload] { return storage->save_template(template_id, payload); };
    auto write_job = run_blocking(std::move(write), CancelToken{}, &_db_pool);
    co_await std::move(write_job);
    if (!self)
        co_return;
    auto after = _after_change();
    co_await std::move(after);
}

QCoro::Task<void> TemplatesTab::_delete_task(qint64 template_id) {
    QPointer<TemplatesTab> self(this);
    Storage *storage = _storage;
    auto write = [storage, template_id] { storage->delete_template(template_id); };
    auto job = run_blocking(std::move(write), CancelToken{}, &_db_pool);
    co_await std::move(job);
    if (!self)
        co_return;
    // The re-read clears the list, and with it the current_id that named the deleted row.
    auto after = _after_change();
    co_await std::move(after);
}
