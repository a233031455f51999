#include "ui/workbench/chat_context.h"

quint64 ChatContext::select_session(const QString &session) {
    _session = session;
    _peer_id = 0;
    _peer_ref.clear();
    _peer_title.clear();
    _row = DialogListRow();
    ++_history_request_id;
    ++_dialog_request_id;
    Q_EMIT session_changed(_session);
    return _dialog_request_id;
}

QString ChatContext::open_identity() const {
    if (_session.isEmpty() || _peer_id == 0)
        return {};
    return _normalize_peer_identity(_peer_ref.isEmpty() ? QVariant() : QVariant(_peer_ref), _peer_id);
}

bool ChatContext::designates_open_dialog(const QString &session, const QString &reference,
                                         qint64 peer_id) const {
    if (session != _session || _peer_id == 0)
        return false;
    const QString trimmed = reference.trimmed();
    // Users, groups and channels can share a number: only the full identity names a dialog.
    return _normalize_peer_identity(trimmed.isEmpty() ? QVariant() : QVariant(trimmed), peer_id) ==
           open_identity();
}

quint64 ChatContext::open_dialog(const DialogListRow &row) {
    _peer_id = row.peer_id;
    _peer_ref = row.peer_key.isEmpty() ? QString::number(row.peer_id) : row.peer_key;
    _peer_title = row.title.trimmed().isEmpty() ? UNTITLED_DIALOG_TEXT : row.title;
    _row = row;
    ++_history_request_id;
    Q_EMIT dialog_changed();
    return _history_request_id;
}

bool ChatContext::is_current(const ChatTicket &ticket) const {
    if (ticket.session.isEmpty() || ticket.session != _session)
        return false;
    if (!ticket.identity.isEmpty() && ticket.identity != open_identity())
        return false;
    if (ticket.history_request != 0 && ticket.history_request != _history_request_id)
        return false;
    return ticket.dialog_request == 0 || ticket.dialog_request == _dialog_request_id;
}
