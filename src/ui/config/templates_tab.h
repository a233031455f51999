#pragma once

#include "storage/records.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QThreadPool>
#include <QWidget>

#include <functional>
#include <optional>

class AppEventBus;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class Storage;

// Edits one message template; writes nothing itself. GUI thread.
class TemplateEditDialog : public QDialog {
    Q_OBJECT
public:
    explicit TemplateEditDialog(const std::optional<TemplateRecord> &template_row = std::nullopt,
                                QWidget *parent = nullptr);

    // The template payload of the fields (name defaulted, path trimmed, content as typed).
    TemplateRecord payload() const;
    void choose_media();

    QLineEdit *name_edit = nullptr;
    QComboBox *type_combo = nullptr;
    QLineEdit *media_edit = nullptr;
    QPushButton *media_btn = nullptr;
    QCheckBox *enabled_box = nullptr;
    QPlainTextEdit *content_edit = nullptr;

    // The file picker; replaced by tests. Returns the chosen path, or empty when cancelled.
    std::function<QString(QWidget *)> pick_file;
};

// The message template list with add, edit and delete. Every change is written at once off the GUI
// thread, the list is re-read, and the bus announces it. GUI thread.
class TemplatesTab : public QWidget {
    Q_OBJECT
public:
    TemplatesTab(Storage *storage, AppEventBus *event_bus, QWidget *parent = nullptr);
    ~TemplatesTab() override;

    void reload();
    void on_selected(QListWidgetItem *current, QListWidgetItem *previous);
    void add_template();
    void edit_template();
    void delete_template();

    std::optional<qint64> current_id;
    QListWidget *list = nullptr;
    QPushButton *add_btn = nullptr;
    QPushButton *edit_btn = nullptr;
    QPushButton *delete_btn = nullptr;

    // Runs the editor modally and says whether it was accepted; replaced by tests.
    std::function<bool(TemplateEditDialog &)> exec_editor;

Q_SIGNALS:
    // The list shows the stored templates (after the construction's read and after every change).
    void reloaded();

private:
    QCoro::Task<void> _reload_task();
    QCoro::Task<void> _add_task(TemplateRecord payload);
    QCoro::Task<void> _edit_task(qint64 template_id);
    QCoro::Task<void> _delete_task(qint64 template_id);
    QCoro::Task<void> _after_change();
    void _render(const QList<TemplateRecord> &rows);

    Storage *_storage = nullptr;
    AppEventBus *_event_bus = nullptr;
    // Reads and writes off the GUI thread, in order, finished before the tab goes.
    QThreadPool _db_pool;
};
