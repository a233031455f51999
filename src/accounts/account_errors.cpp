#include "accounts/account_errors.h"

#include "accounts/session_manager.h"
#include "core/app_error.h"
#include "core/ui_text.h"
#include "telegram/backend.h"
#include "telegram/error_catalogue.h"
#include "telegram/errors.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace {

const QString ACCOUNT_BANNED = QStringLiteral("账号已被封禁或者冻结，请手动清理");
const QString ACCOUNT_SIGNED_OUT = QStringLiteral("失效");
const QString ACCOUNT_ABNORMAL = QStringLiteral("账号异常");

// Markers that show a restriction whatever else the error says.
const QStringList &restriction_markers() {
    static const QStringList markers{
        QStringLiteral("frozen_method_invalid"),   QStringLiteral("account is limited"),
        QStringLiteral("your account is limited"), QStringLiteral("account limited"),
        QStringLiteral("user restricted"),         QStringLiteral("账号受限"),
        QStringLiteral("telegram 拒绝此操作"),
    };
    return markers;
}

// Markers that only name the request that failed (or the operator text made from that name). Every
// failure of those requests carries them, so they show a restriction only when the failure is not
// explained otherwise.
const QStringList &restriction_request_markers() {
    static const QStringList markers{
        QStringLiteral("deletehistoryrequest"),
        QStringLiteral("readhistoryrequest"),
        QStringLiteral("删除历史失败，账号可能受限"),
    };
    return markers;
}

// A peer that cannot be reached or is of another kind: the Telegram names and the texts of an
// unresolvable or wrongly typed peer.
const QStringList &peer_unreachable_markers() {
    static const QStringList markers{
        QStringLiteral("not a member"),
        QStringLiteral("target user is not a member"),
        QStringLiteral("not in chat"),
        QStringLiteral("channel_private"),
        QStringLiteral("user_not_participant"),
        QStringLiteral("peer_id_invalid"),
        QStringLiteral("chat_id_invalid"),
        QStringLiteral("user_id_invalid"),
        QStringLiteral("could not find the input entity"),
        QStringLiteral("cannot cast nonetype"),
        QStringLiteral("invalid object id for a chat"),
        QStringLiteral("make sure to pass the right types"),
    };
    return markers;
}

// Telegram no longer accepts the session: terminated from another device, expired, or unknown to it.
const QStringList &signed_out_names() {
    static const QStringList names{
        QStringLiteral("AUTH_KEY_UNREGISTERED"),
        QStringLiteral("AUTH_KEY_INVALID"),
        QStringLiteral("SESSION_REVOKED"),
        QStringLiteral("SESSION_EXPIRED"),
    };
    return names;
}

bool contains_any(const QString &lowered, const QStringList &markers) {
    return std::any_of(markers.cbegin(), markers.cend(),
                       [&](const QString &marker) { return lowered.contains(marker); });
}

bool is_server_code(qint64 code) {
    // Telegram's own failures are 5xx; its internal time-outs come as -503.
    return code >= 500 || code <= -500;
}

// The code of a Telegram error as its text shows it: "RPCError 500: …" for names outside the
// catalogue, "NAME [KindError]: …" for catalogued ones.
std::optional<qint64> telegram_code_in(const QString &text) {
    static const QRegularExpression generic(QStringLiteral(R"(rpcerror\s+(-?\d+))"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression named(QStringLiteral(R"(\b([A-Za-z][A-Za-z0-9_]*) \[[A-Za-z]+Error\])"));
    const QRegularExpressionMatch generic_match = generic.match(text);
    if (generic_match.hasMatch()) {
        bool ok = false;
        const qint64 code = generic_match.captured(1).toLongLong(&ok);
        if (ok)
            return code;
    }
    QRegularExpressionMatchIterator it = named.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (const tg::ErrorCatalogueEntry *entry = tg::find_error_entry(match.captured(1).toUpper()))
            return entry->code;
    }
    return std::nullopt;
}

// The message and the operator text, lower-cased, as the markers are matched against them.
QString examined_text(const std::exception &error) {
    const QString message = error_text(error);
    return (message + QLatin1Char('\n') + simplify_error_text(message)).toLower();
}

bool restriction_in(const QString &lowered, const AccountErrorTraits &traits) {
    if (contains_any(lowered, restriction_markers()))
        return true;
    const bool explained = traits.flood_wait || traits.server_error || traits.peer_unreachable;
    return !explained && contains_any(lowered, restriction_request_markers());
}

bool ignorable_in(const QString &lowered, const AccountErrorTraits &traits) {
    if (contains_any(lowered, peer_unreachable_markers()) ||
        lowered.contains(QLatin1String("frozen_method_invalid")))
        return true;
    // Deleting history that Telegram only postponed or failed to carry out did not happen.
    return !traits.flood_wait && !traits.server_error &&
           lowered.contains(QLatin1String("deletehistoryrequest"));
}

AccountErrorStatus classify(const QString &message, const QString &lowered,
                            const AccountErrorTraits &traits) {
    const QString simplified = simplify_error_text(message, ACCOUNT_ABNORMAL);
    if (_is_database_locked_error(lowered) || _is_database_locked_error(simplified))
        return {QStringLiteral("busy"), QStringLiteral("数据库被占用，请稍后重试"), false};
    // Before the restriction markers: whichever request met a terminated session, the account
    // has to log in again, which is what "失效" tells the operator.
    if (traits.signed_out)
        return {QStringLiteral("invalid"), ACCOUNT_SIGNED_OUT, false};
    if (restriction_in(lowered + QLatin1Char('\n') + simplified.toLower(), traits))
        return {QStringLiteral("invalid"), ACCOUNT_BANNED, true};
    static const QStringList dead_texts{QStringLiteral("账号已冻结"), QStringLiteral("账号已失效"),
                                        QStringLiteral("账号多IP登录，已失效")};
    if (dead_texts.contains(simplified))
        return {QStringLiteral("invalid"), simplified, false};
    return {QStringLiteral("abnormal"), simplified.isEmpty() ? ACCOUNT_ABNORMAL : simplified, false};
}

template <typename Result, typename Fn>
Result with_exception(const std::exception_ptr &error, Result none, Fn fn) {
    if (!error)
        return none;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return fn(e);
    } catch (...) {
        return fn(std::runtime_error("unknown error"));
    }
}

}  // namespace

AccountErrorTraits account_error_traits(const QString &error_text) {
    const QString lowered = error_text.toLower();
    AccountErrorTraits traits;
    // Only flood waits say both words (the wait for slow mode does not).
    traits.flood_wait = lowered.contains(QLatin1String("flood")) && lowered.contains(QLatin1String("wait"));
    const std::optional<qint64> code = telegram_code_in(error_text);
    traits.server_error = code && is_server_code(*code);
    traits.peer_unreachable = contains_any(lowered, peer_unreachable_markers());
    for (const QString &name : signed_out_names())
        traits.signed_out = traits.signed_out || lowered.contains(name.toLower());
    return traits;
}

AccountErrorTraits account_error_traits(const std::exception &error) {
    AccountErrorTraits traits = account_error_traits(error_text(error));
    if (const auto *telegram = dynamic_cast<const tg::TelegramError *>(&error)) {
        traits.flood_wait = traits.flood_wait || telegram->is_flood_wait();
        traits.server_error = traits.server_error || is_server_code(telegram->code());
        traits.signed_out = traits.signed_out || signed_out_names().contains(telegram->telegram_name());
    }
    return traits;
}

bool _is_account_restriction_error(const QString &error_text) {
    return restriction_in(error_text.toLower(), account_error_traits(error_text));
}

bool _is_account_restriction_error(const std::exception &error) {
    return restriction_in(examined_text(error), account_error_traits(error));
}

bool _is_account_restriction_error(const std::exception_ptr &error) {
    return with_exception(error, false,
                          [](const std::exception &e) { return _is_account_restriction_error(e); });
}

bool _is_ignorable_removal_error(const QString &error_text) {
    return ignorable_in(error_text.toLower(), account_error_traits(error_text));
}

bool _is_ignorable_removal_error(const std::exception &error) {
    // The message alone: the operator text of a deletion ("删除历史失败…") says nothing more.
    return ignorable_in(error_text(error).toLower(), account_error_traits(error));
}

bool _is_ignorable_removal_error(const std::exception_ptr &error) {
    return with_exception(error, false,
                          [](const std::exception &e) { return _is_ignorable_removal_error(e); });
}

AccountErrorStatus classify_account_error(const QString &error_text) {
    return classify(error_text, error_text.toLower(), account_error_traits(error_text));
}

AccountErrorStatus classify_account_error(const std::exception &error) {
    const QString message = error_text(error);
    return classify(message, message.toLower(), account_error_traits(error));
}

AccountErrorStatus classify_account_error(const std::exception_ptr &error) {
    return with_exception(error, classify_account_error(QString()),
                          [](const std::exception &e) { return classify_account_error(e); });
}

bool is_connection_outage(const QString &error_text) {
    const QString lowered = error_text.toLower();
    return lowered.contains(QLatin1String("timed out")) || lowered.contains(QLatin1String("timeout")) ||
           (lowered.contains(QLatin1String("connection")) && lowered.contains(QLatin1String("closed"))) ||
           lowered.contains(QLatin1String("connection refused")) || lowered.contains(QLatin1String("proxy")) ||
           lowered.contains(QLatin1String("socks"));
}

bool is_connection_outage(const std::exception_ptr &error) {
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutError &) {
        return true;
    } catch (const CancelledError &) {
        return true;
    } catch (const tg::TransportError &) {
        return true;
    } catch (const tg::TelegramError &telegram) {
        // Telegram's own trouble (5xx, -503 "Timeout"); a flood wait is the account's.
        return telegram.code() >= 500 || telegram.code() == -500 || telegram.code() == -503;
    } catch (const std::exception &other) {
        return is_connection_outage(error_text(other));
    } catch (...) {
        return false;
    }
}
