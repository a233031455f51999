#pragma once

#include <QClipboard>
#include <QObject>

#include <optional>

class QMenu;
class QMimeData;
class QPoint;
class QWidget;

// Qt 6.4's text controls dereference the clipboard's data without checking it, and the X11 clipboard
// hands out none when nothing owns it: Ctrl+V in a plain or rich text edit then ends the process.
// Installed on the application, this filter takes every paste of the program's text edits (plain,
// rich and single-line; by key, by the standard context menu, by the middle button) and every drop
// on them: what has no text is turned away, a paste with text is inserted as plain text by the
// edit's own insertion, never through Qt's reading of the clipboard data.
class PasteGuard : public QObject {
    Q_OBJECT
public:
    explicit PasteGuard(QObject *parent = nullptr);

    // The text a paste or drop of `data` inserts; none for no data or data without text.
    static std::optional<QString> paste_text(const QMimeData *data);

    // The text edit (QPlainTextEdit, QTextEdit, QLineEdit) `target` is or is the viewport of; else null.
    static QWidget *text_edit_of(QObject *target);

    // Inserts the clipboard's text (`mode`) into `edit` at its cursor; false when there was none or
    // the edit is read-only.
    static bool paste_into(QWidget *edit, QClipboard::Mode mode = QClipboard::Clipboard);

    // `edit`'s standard context menu with its paste entry enabled only for clipboard text, and
    // pasting through paste_into; `position` in the coordinates of the widget that got the event.
    // Owned by the caller; null for a widget that is no text edit.
    static QMenu *guarded_context_menu(QWidget *edit, QWidget *receiver, const QPoint &position);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
