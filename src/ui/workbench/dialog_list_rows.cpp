/*
 * Turns raw dialog rows into what the list shows, in steps that each take rows and return new
 * ones. Decorating adds the preferences and drops hidden rows, sorting relies on the pin marks set
 * there, and filtering keeps the order it is given. Identities reduce a key or a number to one
 * comparable text, and the signature and unread state boil a list down to values that can be
 * compared with `==`. No state is shared between calls apart from one constant pattern.
 */
#include "ui/workbench/dialog_list_rows.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

QString peer_number_identity(qint64 id) {
    if (id == 0)
        return {};
    // The absolute value as text, so that the lowest 64-bit value does not overflow.
    QString digits = QString::number(id);
    // The sign is dropped, so -1001 and 1001 both give "Peer:1001".
    if (digits.startsWith(QLatin1Char('-')))
        digits.remove(0, 1);
    return QStringLiteral("Peer:") + digits;
}

qint64 date_seconds(const DialogRow &row) {
    // A missing or invalid time becomes 0, which sorts behind every time after 1970.
    if (!row.date || !row.date->isValid())
        return 0;
    return row.date->toSecsSinceEpoch();
}

}  // namespace

QString _normalize_peer_identity(const QVariant &peer_ref, qint64 peer_id) {
    // A reference of blanks alone trims to empty and falls through to `peer_id`.
    const QString text = peer_ref.isNull() ? QString() : peer_ref.toString().trimmed();
    if (!text.isEmpty()) {
        static const QRegularExpression integer(QStringLiteral("^-?[0-9]+$"));
        if (!integer.match(text).hasMatch())
            return text;
        bool ok = false;
        // The sign is skipped before parsing: "-42" is read as 42 and gives "Peer:42", and "0"
        // gives an empty identity just as id 0 does.
        const qint64 value = QStringView(text).mid(text.startsWith(QLatin1Char('-')) ? 1 : 0).toLongLong(&ok);
        // Digits too long for an id name no peer we know; they stay as typed rather than wrap.
        return ok ? peer_number_identity(value) : text;
    }
    return peer_number_identity(peer_id);
}

QString _row_peer_identity(const DialogRow &row) {
    return _normalize_peer_identity(row.peer_key.isEmpty() ? QVariant() : QVariant(row.peer_key), row.peer_id);
}

QVariant _row_peer_ref(const DialogRow &row) {
    // The trim only decides whether there is a key; the key itself is returned untouched.
    if (!row.peer_key.trimmed().isEmpty())
        return row.peer_key;
    if (row.peer_id != 0)
        return row.peer_id;
    return qint64(0);
}

DialogListRow decorate_dialog_row(const DialogPrefMap &prefs, const DialogListRow &row) {
    DialogListRow out = row;
    // Ids of 0 or less skip the lookup and take the end iterator, so they leave with all marks
    // cleared, whatever marks `row` came with.
    const auto found = row.peer_id > 0 ? prefs.constFind(row.peer_id) : prefs.constEnd();
    const bool has = found != prefs.constEnd();
    out.pinned = has && found->pinned;
    out.muted = has && found->muted;
    out.blocked = has && found->blocked;
    out.hidden = has && found->hidden;
    out.pinned_at = has ? found->pinned_at : QString();
    // Zeroing the count here keeps the badge and later sums free of muted dialogs without a test
    // of their own.
    if (out.muted)
        out.unread = 0;
    return out;
}

QList<DialogListRow> decorate_dialog_rows(const DialogPrefMap &prefs, const QList<DialogListRow> &rows) {
    QList<DialogListRow> out;
    out.reserve(rows.size());
    for (const DialogListRow &row : rows) {
        DialogListRow decorated = decorate_dialog_row(prefs, row);
        if (!decorated.hidden)
            out.append(std::move(decorated));
    }
    return out;
}

QList<DialogListRow> sort_dialog_rows(QList<DialogListRow> rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const DialogListRow &a, const DialogListRow &b) {
        if (a.pinned != b.pinned)
            return a.pinned;
        if (a.pinned) {
            // Comparing the text gives time order because the format has fixed width and runs from
            // year to second. Equal pin times fall through to the last message time.
            const int by_pin = QString::compare(a.pinned_at, b.pinned_at);
            if (by_pin != 0)
                return by_pin < 0;
        }
        return date_seconds(a) > date_seconds(b);
    });
    return rows;
}

QList<DialogListRow> filter_dialog_rows(const QList<DialogListRow> &rows, const QString &text) {
    if (text.isEmpty())
        return rows;
    QList<DialogListRow> out;
    for (const DialogListRow &row : rows) {
        // The id is matched as text, so "12" finds the peer 4125.
        const QString values[] = {row.title, row.username, row.display_identity, row.public_link, row.peer_key,
                                  QString::number(row.peer_id)};
        for (const QString &value : values) {
            if (value.toLower().contains(text)) {
                out.append(row);
                // One match is enough; going on would append the row once per matching field.
                break;
            }
        }
    }
    return out;
}

QString fit_dialog_text(const QString &text, int limit) {
    QString flat = text;
    flat.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    flat = flat.trimmed();
    // The cut text may be one longer than the cap: with a limit of 18, a 20-character title keeps
    // 18 and gains "…". A limit below 4 is raised to 4.
    const int cap = std::max(4, limit);
    if (flat.size() <= cap)
        return flat;
    // Never cut between the halves of a surrogate pair.
    int cut = cap;
    // If the unit at index 17 opens a pair, 17 units are kept instead of 18, and the whole pair is
    // dropped.
    if (flat.at(cut - 1).isHighSurrogate())
        --cut;
    return flat.left(cut) + QStringLiteral("…");
}

PrivateUnreadState private_unread_state(const QList<DialogListRow> &rows) {
    PrivateUnreadState state;
    for (const DialogListRow &row : rows) {
        if (!row.is_private || row.is_bot || row.muted || row.hidden || row.unread <= 0)
            continue;
        state.count += row.unread;
        // A row without a positive id still adds to the count, but names no peer; a peer with two
        // rows is listed once.
        if (row.peer_id > 0 && !state.peers.contains(row.peer_id))
            state.peers.append(row.peer_id);
    }
    // Sorted so that two states compare equal whatever order the rows came in.
    std::sort(state.peers.begin(), state.peers.end());
    return state;
}

DialogRenderSignature dialog_rows_signature(const QString &session, const QString &text,
                                            const QString &open_identity, const QList<DialogListRow> &rows) {
    DialogRenderSignature signature;
    signature.session = session;
    signature.text = text;
    signature.open_identity = open_identity;
    signature.count = static_cast<int>(rows.size());
    // With 300 rows, 120 become entries and `count` holds 300, so later rows enter the comparison
    // only through their number.
    const int shown = std::min<int>(static_cast<int>(rows.size()), DialogRenderSignature::SIGNATURE_ROWS);
    signature.entries.reserve(shown);
    for (int i = 0; i < shown; ++i) {
        const DialogListRow &row = rows.at(i);
        signature.entries.append({_row_peer_identity(row), row.title, row.preview, row.unread, date_seconds(row),
                                  row.pinned, row.muted, row.blocked, row.avatar_path});
    }
    return signature;
}
