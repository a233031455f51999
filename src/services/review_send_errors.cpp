#include "services/review_send_errors.h"

#include "core/app_error.h"
#include "telegram/backend.h"
#include "telegram/errors.h"

namespace review_send_errors {

QString kind_name_of(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const tg::TelegramError &telegram) {
        return telegram.kind();
    } catch (const TimeoutError &) {
        return QStringLiteral("TimeoutError");
    } catch (const CancelledError &) {
        return QStringLiteral("CancelledError");
    } catch (...) {
        return {};
    }
}

QString telegram_name_of(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const tg::TelegramError &telegram) {
        return telegram.telegram_name();
    } catch (...) {
        return {};
    }
}

QString message_of(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return error_text(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// The send ran out of time, a chat service already called its outcome unknown, its connection
// broke once the request could have been written (the client has already repeated it as often as it repeats anything), or
// Telegram failed inside (5xx, and -503 "Timeout", which it sends when its own answer was late).
bool is_outcome_unknown(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutError &) {
        return true;
    } catch (const OutcomeUnknownError &) {
        return true;
    } catch (const tg::TransportError &) {
        return true;
    } catch (const tg::TelegramError &telegram) {
        return telegram.code() >= 500 || telegram.code() == -500 || telegram.code() == -503;
    } catch (...) {
        return false;
    }
}

const QStringList &delivering_methods() {
    static const QStringList methods{QStringLiteral("messages.sendMessage"), QStringLiteral("messages.sendMedia"),
                                     QStringLiteral("messages.sendMultiMedia")};
    return methods;
}

}  // namespace review_send_errors
