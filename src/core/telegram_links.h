#pragma once

#include <QLatin1StringView>
#include <QString>

// Telegram's public link host, in its short and its long form. Every rule that builds or recognises a
// public link ("https://t.me/name") reads it from here, so a change of host is one edit.
struct TelegramLinkHost {
    QLatin1StringView short_form;
    QLatin1StringView long_form;
};

inline constexpr TelegramLinkHost TELEGRAM_LINK_HOST{QLatin1StringView("t.me"),
                                                     QLatin1StringView("telegram.me")};

// "https://" + short host + "/": the prefix of every public link the program writes. Any thread.
inline QString public_link_prefix() {
    return QStringLiteral("https://") + TELEGRAM_LINK_HOST.short_form + QLatin1Char('/');
}
