#pragma once

#include "accounts/message_row.h"
#include "ui/workbench/dialog_list_rows.h"

#include <QList>
#include <QString>

// What the chat view decides about a dialog's history rows: which read marks survive a reload,
// what a media warming may change, whether warming is due, which dialogs are prefetched, which rows
// match a search, and the header's identity text. Pure functions; any thread.

// `fresh` with the read marks the cached rows already confirmed: an outgoing row the peer had read
// stays read (a page fetched without read state reports every outgoing row unread).
QList<MessageRow> keep_confirmed_read_marks(const QList<MessageRow> &cached, QList<MessageRow> fresh);

// A warming's page merged into the cached rows: a cached row (id above 0) with a fetched
// counterpart takes the fetched fields, an outgoing one keeping its own read mark; nothing is added.
// An empty cache takes the fetched rows as they are.
QList<MessageRow> merge_warmed_rows(const QList<MessageRow> &cached, const QList<MessageRow> &fetched);

// Rows near the end of a history that warming looks at.
inline constexpr int WARM_CANDIDATE_ROWS = 12;
// True when one of the last WARM_CANDIDATE_ROWS rows has media without a preview, or more custom
// emoji than previews of them.
bool history_needs_warming(const QList<MessageRow> &rows);
// True when one of those rows is a GIF or a sticker or has custom emoji: they are warmed sooner.
bool history_warms_fast(const QList<MessageRow> &rows);

// The dialogs worth prefetching after a dialog list load: unread first, then the newest; ids of 0
// or less and repeated identities skipped; at most `count`.
QList<DialogListRow> history_prefetch_candidates(const QList<DialogListRow> &rows, int count);

// The rows whose text (or file name when the text is empty) contains `query`, case-insensitively.
QList<MessageRow> matching_history_rows(const QList<MessageRow> &rows, const QString &query);

// The identity line of the chat header: "@username" for a private dialog (empty without a
// username), else the public link text. Empty arguments fall back to the row's fields.
QString format_chat_identity(const DialogRow &row, bool is_private = false, const QString &username = {},
                             const QString &public_link = {});
