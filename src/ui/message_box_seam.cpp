/*
 * Sends each message box request through show_message_box(), which asks an installed responder or,
 * without one, runs a real modal box. The helpers only fill in the request, and the three notice
 * helpers drop the answer. The responder is a single slot shared by the whole process.
 */
#include "ui/message_box_seam.h"

#include <QPointer>

namespace {

// The static is created empty on first use, so installing a responder does not depend on the
// initialisation order of other globals.
MessageBoxResponder &responder_slot() {
    static MessageBoxResponder responder;
    return responder;
}

}  // namespace

// Returns the replaced responder so that the caller can put it back. Passing an empty one brings
// the real boxes back.
MessageBoxResponder set_message_box_responder(MessageBoxResponder responder) {
    MessageBoxResponder previous = std::move(responder_slot());
    responder_slot() = std::move(responder);
    return previous;
}

QMessageBox::StandardButton show_message_box(const MessageBoxRequest &request) {
    if (const MessageBoxResponder &responder = responder_slot())
        return responder(request);
    QPointer<QMessageBox> box =
        new QMessageBox(request.icon, request.title, request.text, request.buttons, request.parent);
    if (request.default_button != QMessageBox::NoButton)
        box->setDefaultButton(request.default_button);
    // exec() runs a nested event loop: timers and other slots fire before it returns, so callers
    // must not assume their state is unchanged.
    const auto answer = static_cast<QMessageBox::StandardButton>(box->exec());
    // The parent may have gone while the box's own loop ran; delete only what is still there.
    delete box.data();
    return answer;
}

void show_information(QWidget *parent, const QString &title, const QString &text) {
    show_message_box({QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::Ok, parent});
}

void show_warning(QWidget *parent, const QString &title, const QString &text) {
    show_message_box({QMessageBox::Warning, title, text, QMessageBox::Ok, QMessageBox::Ok, parent});
}

void show_critical(QWidget *parent, const QString &title, const QString &text) {
    show_message_box({QMessageBox::Critical, title, text, QMessageBox::Ok, QMessageBox::Ok, parent});
}

QMessageBox::StandardButton ask_question(QWidget *parent, const QString &title, const QString &text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton default_button) {
    return show_message_box({QMessageBox::Question, title, text, buttons, default_button, parent});
}
