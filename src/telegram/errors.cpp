/*
 * Turns the code and message of a failed Telegram request into a TelegramError with its parsed
 * parts and a display text. Both factories end in from_rpc, which splits the number from the name,
 * looks the name up in the catalogue and picks the catalogued, flood-wait or generic wording;
 * from_name only works out a code first. The queries then read the stored name and number, never
 * the text.
 */
#include "telegram/errors.h"

#include "telegram/error_catalogue.h"

#include <limits>

namespace tg {

namespace {

// A hostile or broken answer must not make an endless error text.
constexpr int MAX_MESSAGE_LENGTH = 200;

// False for an empty word, so a doubled underscore survives the split and join in from_rpc. Signs
// and non-ASCII digits do not count as digits.
bool all_digits(const QString &text) {
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

bool is_ascii_letter(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// Both words are needed: FLOOD_PREMIUM_WAIT matches, PEER_FLOOD and SLOWMODE_WAIT do not.
bool names_flood_wait(const QString &name) {
    return name.contains(QLatin1String("FLOOD")) && name.contains(QLatin1String("WAIT"));
}

}  // namespace

QString TelegramError::request_class_name(const QString &method) {
    // Without a dot lastIndexOf gives -1, so mid(0) keeps the whole method name.
    const QString base = method.mid(method.lastIndexOf(QLatin1Char('.')) + 1).trimmed();
    QString name;
    bool upper_next = true;
    for (const QChar c : base) {
        // Digits are left out: a flood-wait text must carry no digits but its seconds.
        if (!is_ascii_letter(c)) {
            // An underscore asks for a capital and a digit leaves the request as it was: "get_2fa"
            // becomes "GetFaRequest".
            upper_next = upper_next || c == QLatin1Char('_');
            continue;
        }
        name.append(upper_next ? c.toUpper() : c);
        upper_next = false;
    }
    if (name.isEmpty())
        return {};
    if (!name.endsWith(QLatin1String("Request")))
        name += QLatin1String("Request");
    return name;
}

QString TelegramError::kind_name_for(const QString &telegram_name) {
    QString kind;
    for (const QString &word : telegram_name.split(QLatin1Char('_'), Qt::SkipEmptyParts)) {
        QString letters;
        for (const QChar c : word) {
            if (is_ascii_letter(c))
                letters.append(c.toLower());
        }
        // A word such as "30" has no letters left, and letters[0] below needs at least one.
        if (letters.isEmpty())
            continue;
        letters[0] = letters[0].toUpper();
        kind += letters;
    }
    return (kind.isEmpty() ? QStringLiteral("Rpc") : kind) + QLatin1String("Error");
}

TelegramError TelegramError::from_rpc(int code, const QString &message, const QString &request_method) {
    const QString rpc_message = message.trimmed().left(MAX_MESSAGE_LENGTH).toUpper();

    // Telegram puts a number into some names (FLOOD_WAIT_30, PHONE_MIGRATE_2, FILE_PART_7_MISSING);
    // the name without it is what the error is known by.
    std::optional<qint64> value;
    QStringList words;
    for (const QString &word : rpc_message.split(QLatin1Char('_'))) {
        if (all_digits(word)) {
            // The first number wins; later ones are still dropped from the name.
            if (!value) {
                bool ok = false;
                const qint64 number = word.toLongLong(&ok);
                // The word is all digits, so a failed conversion means it is too large. The
                // maximum keeps a huge wait huge instead of losing it.
                value = ok ? number : std::numeric_limits<qint64>::max();
            }
            continue;
        }
        words << word;
    }
    QString name = words.join(QLatin1Char('_'));
    if (name.isEmpty())
        name = QStringLiteral("UNKNOWN");

    const ErrorCatalogueEntry *entry = find_error_entry(name);
    const bool flood_wait = names_flood_wait(name);
    const QString request = request_class_name(request_method);
    const QString cause = request.isEmpty() ? QString() : QStringLiteral(" (caused by %1)").arg(request);

    QString kind;
    QString text;
    // A flood wait outside the catalogue still gets the waiting text: FLOOD_NEW_WAIT_5 becomes
    // FloodNewWaitError with "A wait of 5 seconds is required".
    if (entry || flood_wait) {
        kind = entry ? QString::fromLatin1(entry->kind) : kind_name_for(name);
        QString description = entry ? QString::fromLatin1(entry->description)
                                    : QStringLiteral("A wait of {value} seconds is required");
        description.replace(QLatin1String("{value}"),
                            value ? QString::number(*value) : QStringLiteral("unknown"));
        text = QStringLiteral("%1 [%2]: %3%4").arg(name, kind, description, cause);
    } else {
        // The generic form the operator-facing rules recognise by its "RPCError" start. A flood
        // wait never takes this form, since the code's digits would pass for seconds.
        kind = kind_name_for(name);
        // The last two texts go in with one arg() call, so a "%3" inside Telegram's message is not
        // replaced by the cause.
        text = QStringLiteral("RPCError %1: %2%3")
                   .arg(code)
                   .arg(rpc_message.isEmpty() ? name : rpc_message, cause);
    }

    TelegramError error(text);
    error._name = name;
    error._rpc_message = rpc_message;
    error._kind = kind;
    error._code = code;
    error._value = value;
    // Only waits set seconds, so PHONE_MIGRATE_2 does not look like a two-second wait. The clamp
    // turns 9999999999 into 2147483647 where a plain cast would change the number.
    if (value && name.contains(QLatin1String("WAIT")))
        error._seconds = int(std::min<qint64>(*value, std::numeric_limits<int>::max()));
    error._request = request;
    error._request_method = request_method.trimmed();
    error._catalogued = entry != nullptr || flood_wait;
    return error;
}

TelegramError TelegramError::from_name(const QString &message, const QString &request_method) {
    QStringList words;
    for (const QString &word : message.trimmed().toUpper().split(QLatin1Char('_'))) {
        if (!all_digits(word))
            words << word;
    }
    const QString name = words.join(QLatin1Char('_'));
    const ErrorCatalogueEntry *entry = find_error_entry(name);
    const int code = entry ? entry->code : names_flood_wait(name) ? 420 : 400;
    // The full message goes on, since from_rpc has to read the number from it again.
    return from_rpc(code, message, request_method);
}

bool TelegramError::is_flood_wait() const {
    return names_flood_wait(_name);
}

// The number is required because callers repeat the request on data centre value().
bool TelegramError::is_migrate() const {
    return _name.endsWith(QLatin1String("_MIGRATE")) && _value.has_value();
}

}  // namespace tg
