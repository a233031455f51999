/*
 * Wraps QPlainTextEdit so that a bare Return press ends in a signal instead of a newline.
 */
#include "ui/workbench/composer_text_edit.h"

#include <QKeyEvent>

ComposerTextEdit::ComposerTextEdit(QWidget *parent) : QPlainTextEdit(parent) {
    setObjectName(QStringLiteral("composerBox"));
    setTabChangesFocus(true);
}

void ComposerTextEdit::keyPressEvent(QKeyEvent *event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && event->modifiers() == Qt::NoModifier) {
        // The base class is not called, so nothing is inserted.
        event->accept();
        Q_EMIT send_requested();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}
