#pragma once

#include "accounts/message_row.h"
#include "core/recency_bound.h"
#include "ui/workbench/dialog_list_rows.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <map>
#include <optional>
#include <utility>

// The workbench's chat data, apart from any widget: each account's dialog list and dialog
// preferences, and the histories of its dialogs as the chat view shows them (with the read marks
// already confirmed). Views observe the change signals; whatever learns something new about a chat
// (a load, a send, a live update) writes it here. GUI thread.
class ChatStore : public QObject {
    Q_OBJECT
public:
    using Rows = QList<MessageRow>;
    using HistoryKey = std::pair<QString, qint64>;  // (session name, peer id)
    using Histories = std::map<HistoryKey, Rows>;

    // The dialogs whose rows are kept, the most recently stored ones; the message service keeps
    // twice as many and the database every opened one, so a dialog dropped here still opens at once.
    static constexpr int HISTORY_DIALOGS = 40;

    explicit ChatStore(int history_limit, QObject *parent = nullptr);

    // ---- Histories ----
    // The rows kept for a dialog (at most the history limit, the newest), empty when none.
    Rows history(const QString &session, qint64 peer_id) const;
    bool has_history(const QString &session, qint64 peer_id) const;
    // Replaces a dialog's rows (cut to the newest ones).
    void set_history(const QString &session, qint64 peer_id, const Rows &rows);
    // Takes freshly loaded rows: an outgoing row already confirmed read stays read, and the rows of
    // this window's sends still under way stay after them.
    Rows store_loaded_history(const QString &session, qint64 peer_id, const Rows &rows);
    // Overlays media fields of fetched rows onto the kept ones (see merge_warmed_rows).
    Rows merge_warmed_history(const QString &session, qint64 peer_id, const Rows &fetched);
    // Merges one row in: a known id is replaced (keeping the files and the read mark it had), a new
    // one appended. Returns the merged row and whether it replaced one.
    std::pair<MessageRow, bool> merge_row(const QString &session, qint64 peer_id, const MessageRow &row);
    void remove_row(const QString &session, qint64 peer_id, qint64 message_id);
    // A live message: merged like merge_row, but only into a history already kept. False when the
    // dialog has none here.
    bool merge_live_row(const QString &session, qint64 peer_id, const MessageRow &row);
    // The peer read this account's messages up to `max_id`: kept rows up to it are read, and so are
    // those of every later load of the dialog. True when a kept row changed.
    bool confirm_read_up_to(const QString &session, qint64 peer_id, int max_id);
    int confirmed_read_max(const QString &session, qint64 peer_id) const {
        const auto found = _read_max.find({session, peer_id});
        return found == _read_max.end() ? 0 : found->second;
    }
    const Histories &histories() const { return _histories; }
    // The open dialog: its rows are never the ones dropped to stay within HISTORY_DIALOGS.
    void set_kept_dialog(const QString &session, qint64 peer_id) { _kept = {session, peer_id}; }

    // ---- Dialog lists ----
    bool has_dialogs(const QString &session) const { return _dialogs.contains(session); }
    QList<DialogListRow> dialogs(const QString &session) const { return _dialogs.value(session); }
    void set_dialogs(const QString &session, const QList<DialogListRow> &rows);

    // ---- Dialog preferences ----
    bool has_prefs(const QString &session) const { return _prefs.contains(session); }
    DialogPrefMap prefs(const QString &session) const { return _prefs.value(session); }
    DialogPref pref(const QString &session, qint64 peer_id) const {
        return _prefs.value(session).value(peer_id);
    }
    // Stored records read for the account; a save that landed meanwhile is newer and stays.
    void merge_loaded_prefs(const QString &session, const QList<DialogPref> &records);
    // The result of a save: the record, or nothing when the store deleted it. Kept only beside
    // preferences already read.
    void store_pref(const QString &session, qint64 peer_id, const std::optional<DialogPref> &saved);
    // Marks the account's preferences as read (none stored).
    void mark_prefs_loaded(const QString &session);

    // ---- The whole account ----
    // Forgets the account's dialog list and preferences (they are read again on next use).
    void drop_dialogs(const QString &session);
    // Forgets every history kept of the account.
    void drop_histories(const QString &session);

Q_SIGNALS:
    void history_changed(const QString &session, qint64 peer_id);
    void dialogs_changed(const QString &session);
    void histories_dropped(const QString &session);

private:
    Rows _newest(const Rows &rows) const;
    // The dialog's rows were just stored: the least recently stored dialog beyond the bound goes.
    void _touch(const HistoryKey &key);

    int _history_limit;
    Histories _histories;
    RecencyBound<HistoryKey> _recency{HISTORY_DIALOGS};
    HistoryKey _kept;
    // The highest own message id each peer has read, from read receipts: one number per dialog,
    // forgotten with the account's histories.
    std::map<HistoryKey, int> _read_max;
    QHash<QString, QList<DialogListRow>> _dialogs;
    QHash<QString, DialogPrefMap> _prefs;
};
