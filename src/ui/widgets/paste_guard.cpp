/*
 * Steps in front of the text edits' own paste and drop handling as an event filter. Each event is
 * first traced from the widget that received it to the text edit behind it; events of other
 * widgets pass through untouched. Key and menu pastes end in paste_into, which reads the clipboard
 * itself, while middle clicks and drops are only checked for text and then either swallowed or
 * left to the edit. paste_text is the common test for usable data, so null, textless and empty
 * data are treated alike on all these ways in.
 */
#include "ui/widgets/paste_guard.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace {

// Qt names the paste entry of the text edits' standard context menus so; the line edit's entry is
// known by its (translated) text only.
const QString PASTE_ACTION_NAME = QStringLiteral("edit-paste");

QAction *paste_action(QMenu *menu) {
    if (auto *named = menu->findChild<QAction *>(PASTE_ACTION_NAME))
        return named;
    const QString line_paste = QLineEdit::tr("&Paste");
    // The text may carry its shortcut behind a tab, so "&Paste\tCtrl+V" is compared as "&Paste".
    // The match relies on the same translation being used here and in the menu.
    for (QAction *action : menu->actions())
        if (action->text().section(QLatin1Char('\t'), 0, 0) == line_paste)
            return action;
    return nullptr;
}

bool is_read_only(QWidget *edit) {
    if (auto *plain = qobject_cast<QPlainTextEdit *>(edit))
        return plain->isReadOnly();
    if (auto *rich = qobject_cast<QTextEdit *>(edit))
        return rich->isReadOnly();
    if (auto *line = qobject_cast<QLineEdit *>(edit))
        return line->isReadOnly();
    // A widget of another kind counts as read-only, which makes paste_into refuse it.
    return true;
}

// Ctrl+Shift+Insert pastes the selection where the platform has one, as Qt's own controls do.
QClipboard::Mode paste_mode(const QKeyEvent *event) {
    if (QGuiApplication::clipboard()->supportsSelection() && event->key() == Qt::Key_Insert &&
        event->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier))
        return QClipboard::Selection;
    return QClipboard::Clipboard;
}

// The two multi-line edits are scroll areas, whose drops arrive at the viewport; its flag is the
// one to ask, not the edit's.
bool handles_drops(QWidget *edit) {
    if (auto *plain = qobject_cast<QPlainTextEdit *>(edit))
        return plain->viewport()->acceptDrops();
    if (auto *rich = qobject_cast<QTextEdit *>(edit))
        return rich->viewport()->acceptDrops();
    return edit->acceptDrops();
}

}  // namespace

PasteGuard::PasteGuard(QObject *parent) : QObject(parent) {}

std::optional<QString> PasteGuard::paste_text(const QMimeData *data) {
    if (!data || !data->hasText())
        return std::nullopt;
    QString text = data->text();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

QWidget *PasteGuard::text_edit_of(QObject *target) {
    if (!target || !target->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(target);
    if (qobject_cast<QPlainTextEdit *>(widget) || qobject_cast<QTextEdit *>(widget) ||
        qobject_cast<QLineEdit *>(widget))
        return widget;
    // For the multi-line edits, mouse, menu and drop events reach the viewport, key events the
    // edit itself. Comparing with viewport() keeps other children, such as a scroll bar, from
    // being taken for the text area.
    QWidget *parent = widget->parentWidget();
    if (auto *plain = qobject_cast<QPlainTextEdit *>(parent); plain && plain->viewport() == widget)
        return plain;
    if (auto *rich = qobject_cast<QTextEdit *>(parent); rich && rich->viewport() == widget)
        return rich;
    return nullptr;
}

bool PasteGuard::paste_into(QWidget *edit, QClipboard::Mode mode) {
    if (!edit || is_read_only(edit))
        return false;
    const std::optional<QString> text = paste_text(QGuiApplication::clipboard()->mimeData(mode));
    if (!text)
        return false;
    // Inserting through the edit replaces a selection and stays in its undo history. The
    // multi-line edits are then scrolled to the cursor, as insertion alone need not bring it into
    // view.
    if (auto *plain = qobject_cast<QPlainTextEdit *>(edit)) {
        plain->insertPlainText(*text);
        plain->ensureCursorVisible();
    } else if (auto *rich = qobject_cast<QTextEdit *>(edit)) {
        rich->insertPlainText(*text);
        rich->ensureCursorVisible();
    } else if (auto *line = qobject_cast<QLineEdit *>(edit)) {
        line->insert(*text);
    } else {
        return false;
    }
    return true;
}

QMenu *PasteGuard::guarded_context_menu(QWidget *edit, QWidget *receiver, const QPoint &position) {
    QMenu *menu = nullptr;
    if (auto *plain = qobject_cast<QPlainTextEdit *>(edit))
        menu = plain->createStandardContextMenu(plain->viewport()->mapFrom(receiver, position));
    else if (auto *rich = qobject_cast<QTextEdit *>(edit))
        menu = rich->createStandardContextMenu(rich->viewport()->mapFrom(receiver, position));
    else if (auto *line = qobject_cast<QLineEdit *>(edit))
        menu = line->createStandardContextMenu();
    if (!menu)
        return nullptr;
    if (QAction *paste = paste_action(menu)) {
        // Gives the line edit's entry the same name as the others, so it can be found by name
        // afterwards.
        paste->setObjectName(PASTE_ACTION_NAME);
        // Qt's own slot has to go first; left connected, one click would paste twice, once through
        // Qt's reading of the clipboard.
        QObject::disconnect(paste, &QAction::triggered, nullptr, nullptr);
        paste->setEnabled(!is_read_only(edit) && paste_text(QGuiApplication::clipboard()->mimeData()).has_value());
        // The clipboard may change while the menu is open, so paste_into checks it again on the
        // click. With the edit as context, the connection ends when the edit is destroyed.
        QObject::connect(paste, &QAction::triggered, edit, [edit] { paste_into(edit); });
    }
    return menu;
}

bool PasteGuard::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto *key = static_cast<QKeyEvent *>(event);
        if (!key->matches(QKeySequence::Paste))
            return false;
        QWidget *edit = text_edit_of(watched);
        if (!edit)
            return false;
        paste_into(edit, paste_mode(key));
        // Consumed even if nothing was inserted; otherwise the edit would go on to run its own
        // paste on the same key.
        return true;
    }
    case QEvent::ContextMenu: {
        QWidget *edit = text_edit_of(watched);
        // An edit with another menu policy brings its own menu, or none, and keeps it.
        if (!edit || edit->contextMenuPolicy() != Qt::DefaultContextMenu)
            return false;
        auto *request = static_cast<QContextMenuEvent *>(event);
        QMenu *menu = guarded_context_menu(edit, static_cast<QWidget *>(watched), request->pos());
        if (!menu)
            return false;
        // popup returns at once, so the menu has to delete itself when it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(request->globalPos());
        return true;
    }
    case QEvent::MouseButtonRelease: {
        // The middle button pastes the selection on X11.
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::MiddleButton || !QGuiApplication::clipboard()->supportsSelection())
            return false;
        QWidget *edit = text_edit_of(watched);
        if (!edit)
            return false;
        // Only an editable edit facing a selection without text loses the click. With text, or
        // when read-only, the release goes on to the edit's own handling.
        if (!is_read_only(edit) && !paste_text(QGuiApplication::clipboard()->mimeData(QClipboard::Selection)))
            return true;
        return false;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop: {
        QWidget *edit = text_edit_of(watched);
        // An edit that takes no drops is left alone, so the event can find its way to a parent.
        if (!edit || !handles_drops(edit))
            return false;
        auto *drop = static_cast<QDropEvent *>(event);
        if (paste_text(drop->mimeData()))
            return false;
        // Turned away here, the drop may still go to a parent that takes files.
        drop->ignore();
        return true;
    }
    default:
        return false;
    }
}
