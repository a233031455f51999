#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

// Every modal box of the program goes through here, so that tests can see and answer them without a
// person at the screen. GUI thread.
struct MessageBoxRequest {
    QMessageBox::Icon icon = QMessageBox::NoIcon;  // Information, Warning, Critical or Question
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    QWidget *parent = nullptr;
};

// Answers a box instead of showing it; returns the button "pressed".
using MessageBoxResponder = std::function<QMessageBox::StandardButton(const MessageBoxRequest &)>;

// Installs `responder` (an empty one restores the real boxes); returns the one it replaces.
MessageBoxResponder set_message_box_responder(MessageBoxResponder responder);

QMessageBox::StandardButton show_message_box(const MessageBoxRequest &request);

void show_information(QWidget *parent, const QString &title, const QString &text);
void show_warning(QWidget *parent, const QString &title, const QString &text);
void show_critical(QWidget *parent, const QString &title, const QString &text);
// Yes/No unless told otherwise; returns the button chosen (Escape gives the escape button, e.g. No).
QMessageBox::StandardButton ask_question(QWidget *parent, const QString &title, const QString &text,
                                         QMessageBox::StandardButtons buttons = QMessageBox::Yes |
                                                                                QMessageBox::No,
                                         QMessageBox::StandardButton default_button = QMessageBox::NoButton);

// Keeps a responder installed for its lifetime (tests).
class ScopedMessageBoxResponder {
public:
    explicit ScopedMessageBoxResponder(MessageBoxResponder responder)
        : _previous(set_message_box_responder(std::move(responder))) {}
    ~ScopedMessageBoxResponder() { set_message_box_responder(std::move(_previous)); }
    ScopedMessageBoxResponder(const ScopedMessageBoxResponder &) = delete;
    ScopedMessageBoxResponder &operator=(const ScopedMessageBoxResponder &) = delete;

private:
    MessageBoxResponder _previous;
};
