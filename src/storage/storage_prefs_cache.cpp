// Per-dialog preferences and the serialised message-history cache.
#include "storage/storage.h"

// Reads and writes two per-session tables: the flags a user sets on a dialog, and a ready-made
// JSON text of its message history. Session names, and the cache's peer keys, are trimmed on the
// way in and on the way out, so both sides meet on the same key. Blank keys end a call before it
// reaches the database. A preference row exists while at least one flag is on, so a missing row
// means the same as all flags off. Cached text is stored and returned without being parsed here.
std::optional<DialogPref> Storage::get_dialog_pref(const QString &session_name, qint64 peer_id) {
    const QString name = session_name.trimmed();
    if (name.isEmpty() || peer_id <= 0)
        return std::nullopt;
    return transaction([&](SqlConnection &db) -> std::optional<DialogPref> {
        const auto row =
            db.query_one(QStringLiteral("SELECT * FROM dialog_prefs WHERE session_name = ? AND peer_id = ?"),
                         {name, peer_id});
        if (!row)
            return std::nullopt;
        return DialogPref::from_map(*row);
    });
}

// Pinned dialogs come first, the earliest pin on top; peer_id settles ties so that the order is
// stable.
QList<DialogPref> Storage::get_dialog_prefs(const QString &session_name) {
    const QString name = session_name.trimmed();
    if (name.isEmpty())
        return {};
    return transaction([&](SqlConnection &db) {
        QList<DialogPref> prefs;
        const auto rows = db.query(QStringLiteral("SELECT * FROM dialog_prefs WHERE session_name = ? "
                                                  "ORDER BY pinned DESC, pinned_at ASC, peer_id ASC"),
                                   {name});
        for (const SqlRow &row : rows)
            prefs.append(DialogPref::from_map(row));
        return prefs;
    });
}

// Changes the flags that are given and keeps the stored value of those passed as nullopt. The
// result is the saved row, or nullopt when the arguments are unusable or when no flag is left on
// and the row is gone.
std::optional<DialogPref> Storage::set_dialog_pref(const QString &session_name, qint64 peer_id,
                                                   std::optional<bool> pinned, std::optional<bool> muted,
                                                   std::optional<bool> blocked, std::optional<bool> hidden,
                                                   std::optional<QString> pinned_at) {
    const QString name = session_name.trimmed();
    if (name.isEmpty() || peer_id <= 0)
        return std::nullopt;
    // Read and write in one transaction, so two writers cannot interleave between them.
    return transaction([&](SqlConnection &db) -> std::optional<DialogPref> {
        DialogPref pref;
        if (const auto row = db.query_one(
                QStringLiteral("SELECT * FROM dialog_prefs WHERE session_name = ? AND peer_id = ?"),
                {name, peer_id}))
            pref = DialogPref::from_map(*row);
        // Set after the load because a dialog without a row starts from a default DialogPref that
        // has no key yet.
        pref.session_name = name;
        pref.peer_id = peer_id;

        // A given pinned_at counts only together with pinned = true. Pinning takes the caller's
        // time first, then the stored one, then now. A dialog pinned at T1 and pinned again
        // without a time keeps T1; unpinned in between, it gets a new time.
        if (pinned) {
            pref.pinned = *pinned;
            if (pref.pinned) {
                // Re-pinning keeps the first pin time, so the pinned order does not shuffle.
                if (pinned_at && !pinned_at->isEmpty())
                    pref.pinned_at = *pinned_at;
                else if (pref.pinned_at.isEmpty())
                    pref.pinned_at = now();
            } else {
                // The old time must go, or the next pin would find it and return to its former
                // place.
                pref.pinned_at.clear();
            }
        }
        if (muted)
            pref.muted = *muted;
        if (blocked)
            pref.blocked = *blocked;
        if (hidden)
            pref.hidden = *hidden;

        // Clearing the last flag deletes the row. For a dialog that never had one the delete
        // matches nothing.
        if (!pref.pinned && !pref.muted && !pref.blocked && !pref.hidden) {
            db.execute(QStringLiteral("DELETE FROM dialog_prefs WHERE session_name = ? AND peer_id = ?"),
                       {name, peer_id});
            return std::nullopt;
        }
        pref.updated_at = now();
        // REPLACE swaps the whole row, so the flags the caller left out have to come from the row
        // read above.
        db.execute(
            QStringLiteral("INSERT OR REPLACE INTO dialog_prefs (session_name, peer_id, pinned, muted, "
                           "blocked, hidden, pinned_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
            {name, peer_id, pref.pinned ? 1 : 0, pref.muted ? 1 : 0, pref.blocked ? 1 : 0,
             pref.hidden ? 1 : 0, pref.pinned_at, pref.updated_at});
        return pref;
    });
}

// A blank session or key gives an empty string, so callers should take an empty result as "nothing
// cached".
QString Storage::get_message_history_cache(const QString &session_name, const QString &peer_key) {
    const QString name = session_name.trimmed();
    const QString key = peer_key.trimmed();
    if (name.isEmpty() || key.isEmpty())
        return {};
    return transaction([&](SqlConnection &db) {
        return db
            .scalar(
                QStringLiteral(
                    "SELECT payload_json FROM message_history_cache WHERE session_name = ? AND peer_key = ?"),
                {name, key})
            .toString();
    });
}

void Storage::set_message_history_cache(const QString &session_name, const QString &peer_key,
                                        const QString &payload_json) {
    const QString name = session_name.trimmed();
    const QString key = peer_key.trimmed();
    // An empty payload is ignored and leaves the earlier entry in place. To drop an entry, call
    // clear_message_history_cache.
    if (name.isEmpty() || key.isEmpty() || payload_json.isEmpty())
        return;
    transaction([&](SqlConnection &db) {
        db.execute(QStringLiteral("INSERT OR REPLACE INTO message_history_cache "
                                  "(session_name, peer_key, payload_json, updated_at) VALUES (?, ?, ?, ?)"),
                   {name, key, payload_json, now()});
    });
}

void Storage::clear_message_history_cache(const QString &session_name, const QString &peer_key) {
    const QString name = session_name.trimmed();
    const QString key = peer_key.trimmed();
    if (name.isEmpty())
        return;
    transaction([&](SqlConnection &db) {
        // A blank key widens the delete from one dialog to the whole session, so pass one only
        // when that is wanted.
        if (key.isEmpty())
            db.execute(QStringLiteral("DELETE FROM message_history_cache WHERE session_name = ?"), {name});
        else
            db.execute(
                QStringLiteral("DELETE FROM message_history_cache WHERE session_name = ? AND peer_key = ?"),
                {name, key});
    });
}
