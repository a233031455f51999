#pragma once

#include <QString>
#include <QVariantMap>

// Reading Telegram's SpamBot: its answer to "/start" says, in the account's interface language,
// whether the account may write to strangers. Pure functions of the text; any thread. The phrase
// tables and patterns are built once, on first use.

// What an answer says about the account.
struct SpambotVerdict {
    QString status;        // "normal", "bidirectional", "temporary_bidirectional" or "unknown"
    QString status_text;   // the matrix text ("✅ 正常", "🟣 临时双向｜解封时间：…", …)
    QString raw_text;      // the answer, trimmed
    QString release_time;  // the end of a temporary limitation when the answer names one, else ""

    // The record form; `release_time` is present only for a temporary limitation.
    QVariantMap to_map() const;
};

SpambotVerdict classify_spambot_text(const QString &text);

// The end of a limitation as the answer wrote it ("25 Dec 2025, 14:30 UTC"), or "" when it names none.
QString extract_spambot_release_time(const QString &text);

namespace spambot_rules {
// The form phrases and answers are compared in: NFKC, typographic apostrophes made plain, full
// Unicode case folding ("ß" → "ss"), whitespace runs as one blank, trimmed.
QString _normalize(const QString &text);
}  // namespace spambot_rules
