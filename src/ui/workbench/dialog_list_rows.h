#pragma once

#include "accounts/dialog_row.h"
#include "storage/records.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

// The rows of the workbench dialog list: a dialog row with the operator's own marks on it, how rows
// are ordered and matched against the search text, and what the list last showed. Pure functions;
// any thread.

// A dialog row as the list shows it: the listing's fields plus the dialog's preferences.
struct DialogListRow : DialogRow {
    bool pinned = false;
    bool muted = false;
    bool blocked = false;
    bool hidden = false;
    QString pinned_at;  // local "yyyy-MM-dd HH:mm:ss" of the pin, empty when not pinned

    DialogListRow() = default;
    explicit DialogListRow(const DialogRow &row) : DialogRow(row) {}
};
Q_DECLARE_METATYPE(DialogListRow)

// One account's dialog preferences by peer id.
using DialogPrefMap = QHash<qint64, DialogPref>;

// The one text by which the chat view compares peers: a non-empty reference as it stands, unless it
// is a bare integer, which becomes "Peer:{absolute value}"; without a reference "Peer:{|peer_id|}";
// empty for id 0. A kind-prefixed key and the "Peer:{n}" form of the same id differ on purpose.
QString _normalize_peer_identity(const QVariant &peer_ref, qint64 peer_id);
// A row's identity: its `peer_key`, else its `peer_id`.
QString _row_peer_identity(const DialogRow &row);
// What server calls about a row are given: `peer_key`, else `peer_id`, else 0.
QVariant _row_peer_ref(const DialogRow &row);

// The row with the marks of `prefs` for its peer (none for ids of 0 or less); a muted row shows no
// unread count.
DialogListRow decorate_dialog_row(const DialogPrefMap &prefs, const DialogListRow &row);
// Every row decorated; hidden rows left out.
QList<DialogListRow> decorate_dialog_rows(const DialogPrefMap &prefs, const QList<DialogListRow> &rows);
// Display order: pinned first, earliest pin first; then newest last message first, rows without a
// time after every dated one. Stable: equal keys keep their order.
QList<DialogListRow> sort_dialog_rows(QList<DialogListRow> rows);
// The rows whose title, username, identity line, public link, key or id contain `text` (already
// trimmed and lower-cased); every row for an empty text.
QList<DialogListRow> filter_dialog_rows(const QList<DialogListRow> &rows, const QString &text);

// Newlines become spaces, the text is trimmed and, when longer than `limit` (at least 4) characters,
// cut to it with "…" appended.
QString fit_dialog_text(const QString &text, int limit);

// The unread private messages of an account as its dialog rows show them: private, not bots, not
// muted, not hidden; peers ascending.
struct PrivateUnreadState {
    int count = 0;
    QList<qint64> peers;
    bool operator==(const PrivateUnreadState &) const = default;
};
PrivateUnreadState private_unread_state(const QList<DialogListRow> &rows);

// What the list last showed: enough to tell that a new filter run would show the same thing.
struct DialogRenderSignature {
    struct Entry {
        QString identity;
        QString title;
        QString preview;
        int unread = 0;
        qint64 date = 0;
        bool pinned = false;
        bool muted = false;
        bool blocked = false;
        QString avatar_path;
        bool operator==(const Entry &) const = default;
    };
    QString session;
    QString text;
    QString open_identity;
    QList<Entry> entries;  // the first SIGNATURE_ROWS rows
    int count = 0;
    bool operator==(const DialogRenderSignature &) const = default;

    static constexpr int SIGNATURE_ROWS = 120;
};
DialogRenderSignature dialog_rows_signature(const QString &session, const QString &text,
                                            const QString &open_identity, const QList<DialogListRow> &rows);
