#pragma once

#include <QPlainTextEdit>

// The composer's text box: Return or Enter without any modifier asks to send (and types nothing);
// with Shift alone it starts a new line; every other key and combination (Ctrl+Enter, the keypad's
// Enter, which carries the keypad modifier) is the editor's own. Plain text only. GUI thread.
class ComposerTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ComposerTextEdit(QWidget *parent = nullptr);

Q_SIGNALS:
    void send_requested();

protected:
    void keyPressEvent(QKeyEvent *event) override;
};
