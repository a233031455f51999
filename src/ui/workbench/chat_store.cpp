/*
 * Keeps dialog lists, preferences and histories in memory and signals the changes to histories and
 * lists. Rows enter by a full replacement, a load or the merge of single rows; these paths write
 * the entry, mark the dialog as recently stored, which may push another one out, and then emit.
 * Read receipts are kept in a map of their own, so they also apply to rows that arrive later.
 */
#include "ui/workbench/chat_store.h"

#include "ui/workbench/chat_history_rows.h"
#include "ui/workbench/pending_message_rows.h"

#include <algorithm>

ChatStore::ChatStore(int history_limit, QObject *parent) : QObject(parent), _history_limit(history_limit) {}

// Rows run from oldest to newest, so the cut is made at the front: with a limit of 100 and 130
// rows, the first 30 go.
ChatStore::Rows ChatStore::_newest(const Rows &rows) const {
    return rows.size() > _history_limit ? rows.mid(rows.size() - _history_limit) : rows;
}

// If the dialog pushed out is the open one, touching it again makes it recent and pushes out the
// next in line. The dialog just stored is never erased. Read marks of an erased dialog stay in
// _read_max and apply again when it is loaded.
void ChatStore::_touch(const HistoryKey &key) {
    std::optional<HistoryKey> dropped = _recency.touch(key);
    if (dropped && *dropped == _kept)
        dropped = _recency.touch(*dropped);
    if (dropped && *dropped != key)
        _histories.erase(*dropped);
}

ChatStore::Rows ChatStore::history(const QString &session, qint64 peer_id) const {
    const auto found = _histories.find({session, peer_id});
    return found == _histories.end() ? Rows() : found->second;
}

// A dialog stored with no rows counts as having no history here, while merge_live_row accepts it,
// since it only asks for an entry.
bool ChatStore::has_history(const QString &session, qint64 peer_id) const {
    const auto found = _histories.find({session, peer_id});
    return found != _histories.end() && !found->second.isEmpty();
}

// Takes the rows as they are: pending rows and read marks of the old entry survive only if the
// caller put them into the new list.
void ChatStore::set_history(const QString &session, qint64 peer_id, const Rows &rows) {
    _histories[{session, peer_id}] = _newest(rows);
    _touch({session, peer_id});
    Q_EMIT history_changed(session, peer_id);
}

ChatStore::Rows ChatStore::store_loaded_history(const QString &session, qint64 peer_id, const Rows &rows) {
    Rows &entry = _histories[{session, peer_id}];
    // Rows of sends still under way stay at the end until their send settles.
    entry = _newest(keep_pending_rows(entry, keep_confirmed_read_marks(entry, rows), _history_limit));
    // Receipts may have come before these rows. With 50 confirmed, an own row with id 48 becomes
    // read and 51 does not; pending rows have negative ids and are left out.
    const int read_max = confirmed_read_max(session, peer_id);
    for (MessageRow &row : entry)
        if (read_max > 0 && row.out && row.id > 0 && row.id <= read_max)
            row.peer_read = true;
    // Copied before the signal, because a connected slot may change or drop the entry that the
    // reference points to.
    const Rows stored = entry;
    _touch({session, peer_id});
    Q_EMIT history_changed(session, peer_id);
    return stored;
}

// The lookup creates the entry when the dialog has none, so a merge also makes it a kept dialog
// that counts towards the bound.
ChatStore::Rows ChatStore::merge_warmed_history(const QString &session, qint64 peer_id, const Rows &fetched) {
    Rows &entry = _histories[{session, peer_id}];
    entry = merge_warmed_rows(entry, fetched);
    const Rows stored = entry;
    _touch({session, peer_id});
    Q_EMIT history_changed(session, peer_id);
    return stored;
}

std::pair<MessageRow, bool> ChatStore::merge_row(const QString &session, qint64 peer_id,
                                                 const MessageRow &row) {
    Rows &entry = _histories[{session, peer_id}];
    MessageRow merged = row;
    bool replaced = false;
    // A row with id 0 cannot be told from others, so it is appended without a search.
    if (row.id != 0) {
        for (MessageRow &existing : entry) {
            if (existing.id != row.id)
                continue;
            // A live copy of a message never knows the files downloaded for the cached one.
            if (merged.media_path.isEmpty())
                merged.media_path = existing.media_path;
            if (merged.media_preview.isEmpty())
                merged.media_preview = existing.media_preview;
            if (merged.avatar_path.isEmpty())
                merged.avatar_path = existing.avatar_path;
            // The read mark only goes from unread to read; a copy that lacks it does not take it
            // away.
            if (existing.peer_read && merged.out)
                merged.peer_read = true;
            existing = merged;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        entry.append(merged);
    // Appending to a full history drops its oldest row.
    entry = _newest(entry);
    _touch({session, peer_id});
    Q_EMIT history_changed(session, peer_id);
    return {merged, replaced};
}

bool ChatStore::merge_live_row(const QString &session, qint64 peer_id, const MessageRow &row) {
    if (_histories.find({session, peer_id}) == _histories.end())
        return false;
    // The read mark is set before the merge, as the receipt may have overtaken the message. With
    // no receipt the maximum is 0, which no positive id meets.
    MessageRow merged = row;
    const int read_max = confirmed_read_max(session, peer_id);
    if (merged.out && merged.id > 0 && merged.id <= read_max)
        merged.peer_read = true;
    merge_row(session, peer_id, merged);
    return true;
}

bool ChatStore::confirm_read_up_to(const QString &session, qint64 peer_id, int max_id) {
    if (session.isEmpty() || peer_id <= 0 || max_id <= 0)
        return false;
    int &kept_max = _read_max[{session, peer_id}];
    // Receipts can arrive out of order: with 80 kept, a late 75 changes nothing. The number is
    // recorded before the history is looked up, so it also serves a dialog not loaded yet.
    kept_max = std::max(kept_max, max_id);
    const auto found = _histories.find({session, peer_id});
    if (found == _histories.end())
        return false;
    bool changed = false;
    for (MessageRow &row : found->second) {
        if (row.out && row.id > 0 && row.id <= max_id && !row.peer_read) {
            row.peer_read = true;
            changed = true;
        }
    }
    if (changed)
        Q_EMIT history_changed(session, peer_id);
    return changed;
}

// The signal goes out even when no row matched or the dialog has no history.
void ChatStore::remove_row(const QString &session, qint64 peer_id, qint64 message_id) {
    const auto found = _histories.find({session, peer_id});
    if (found != _histories.end())
        found->second.removeIf([message_id](const MessageRow &row) { return row.id == message_id; });
    Q_EMIT history_changed(session, peer_id);
}

void ChatStore::set_dialogs(const QString &session, const QList<DialogListRow> &rows) {
    if (session.isEmpty())
        return;
    _dialogs.insert(session, rows);
    Q_EMIT dialogs_changed(session);
}

void ChatStore::merge_loaded_prefs(const QString &session, const QList<DialogPref> &records) {
    // Read before the next line creates the entry. An account without one takes the records as
    // they come; one with an entry gets only the peers it lacks. Even an empty list leaves an
    // entry, which has_prefs reports as read.
    const bool had_entry = _prefs.contains(session);
    DialogPrefMap &prefs = _prefs[session];
    for (const DialogPref &record : records)
        if (record.peer_id > 0 && (!had_entry || !prefs.contains(record.peer_id)))
            prefs.insert(record.peer_id, record);
}

void ChatStore::store_pref(const QString &session, qint64 peer_id, const std::optional<DialogPref> &saved) {
    if (session.isEmpty() || peer_id <= 0)
        return;
    // Preferences not read (or dropped since): the next read brings this save with the others; a
    // map of this one record would pass for all of them.
    const auto found = _prefs.find(session);
    if (found == _prefs.end())
        return;
    DialogPrefMap &prefs = *found;
    if (saved)
        prefs.insert(peer_id, *saved);
    else
        prefs.remove(peer_id);
}

void ChatStore::mark_prefs_loaded(const QString &session) {
    if (!_prefs.contains(session))
        _prefs.insert(session, {});
}

// Both maps are emptied before the signal, so a slot that asks for the list finds none. Until
// preferences are read again, store_pref ignores saves for this account.
void ChatStore::drop_dialogs(const QString &session) {
    _dialogs.remove(session);
    _prefs.remove(session);
    Q_EMIT dialogs_changed(session);
}

void ChatStore::drop_histories(const QString &session) {
    for (auto it = _histories.begin(); it != _histories.end();) {
        if (it->first.first == session)
            it = _histories.erase(it);
        else
            ++it;
    }
    // Forgotten keys free their places in the bound; otherwise dialogs without rows would push out
    // those of other accounts.
    _recency.forget_if([&session](const HistoryKey &key) { return key.first == session; });
    for (auto it = _read_max.begin(); it != _read_max.end();) {
        if (it->first.first == session)
            it = _read_max.erase(it);
        else
            ++it;
    }
    Q_EMIT histories_dropped(session);
}
