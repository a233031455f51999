#pragma once

#include "ui/workbench/dialog_list_rows.h"

#include <QObject>
#include <QSet>
#include <QString>

// What a deferred step of the workbench remembers of the moment it started. It stays current while
// the same account is selected and, for a dialog ticket, the same dialog is open (and, when it
// carries a request id, no newer open or switch happened).
struct ChatTicket {
    QString session;
    QString identity;             // empty: an account ticket
    quint64 history_request = 0;  // 0: any open of the dialog
    quint64 dialog_request = 0;   // 0: any dialog listing of the account
};

// The workbench's chat state: the selected account, the open dialog (its identity as the dialog
// list defines it, reference, title and row) and the request counters. Every deferred step takes a
// ticket when it starts and checks is_current(ticket) when it resumes. GUI thread.
class ChatContext : public QObject {
    Q_OBJECT
public:
    static inline const QString UNTITLED_DIALOG_TEXT = QStringLiteral("未命名会话");

    explicit ChatContext(QObject *parent = nullptr) : QObject(parent) {}

    // ---- The selected account ----
    const QString &session() const { return _session; }
    bool has_session() const { return !_session.isEmpty(); }
    // A new selection (empty: none): the open dialog is closed and both counters are raised, so
    // every deferred step of the previous selection is stale. Returns the new dialog request id.
    quint64 select_session(const QString &session);

    // ---- The open dialog ----
    bool has_open_dialog() const { return _peer_id != 0; }
    qint64 peer_id() const { return _peer_id; }
    const QString &peer_ref() const { return _peer_ref; }
    const QString &peer_title() const { return _peer_title; }
    const DialogListRow &dialog_row() const { return _row; }
    // The open dialog's identity; empty when none is open.
    QString open_identity() const;
    // True when (session, reference, peer id) names the open dialog: same account and same identity,
    // a bare number naming only a dialog known by that bare number.
    bool designates_open_dialog(const QString &session, const QString &reference, qint64 peer_id) const;
    // `row` becomes the open dialog of the selected account; returns the new history request id.
    quint64 open_dialog(const DialogListRow &row);

    // ---- Alerts waiting to open their dialog ----
    // A click on an alerting orb: the account's next dialog listing opens the alert's dialog.
    void mark_alert_auto_open(const QString &session) { _alert_auto_opens.insert(session); }
    bool has_alert_auto_open(const QString &session) const { return _alert_auto_opens.contains(session); }
    void clear_alert_auto_open(const QString &session) { _alert_auto_opens.remove(session); }
    void keep_alert_auto_opens(const QSet<QString> &listed) { _alert_auto_opens.intersect(listed); }

    // ---- Request counters ----
    quint64 history_request_id() const { return _history_request_id; }
    quint64 dialog_request_id() const { return _dialog_request_id; }

    // ---- Tickets ----
    // The selected account, while no other one is selected.
    ChatTicket account_ticket() const { return {_session, {}, 0, 0}; }
    // The selected account and the dialog listing started for it.
    ChatTicket listing_ticket() const { return {_session, {}, 0, _dialog_request_id}; }
    // The open dialog, whatever opens of it follow.
    ChatTicket dialog_ticket() const { return {_session, open_identity(), 0, 0}; }
    // This open of the open dialog.
    ChatTicket open_ticket() const { return {_session, open_identity(), _history_request_id, 0}; }
    bool is_current(const ChatTicket &ticket) const;

Q_SIGNALS:
    // Another account was selected (empty: none).
    void session_changed(const QString &session);
    // A dialog became the open one.
    void dialog_changed();

private:
    QString _session;
    qint64 _peer_id = 0;
    QString _peer_ref;
    QString _peer_title;
    DialogListRow _row;
    quint64 _history_request_id = 0;
    quint64 _dialog_request_id = 0;
    QSet<QString> _alert_auto_opens;
};
