/*
 * Rethrows a stored exception and reads its text in a handler, which gives three readings of one
 * error. A null pointer reads "no error". Something thrown that is not a std::exception passes
 * through to the caller.
 */
#include "support/telegram_failure.h"

#include "telegram/errors.h"

namespace test_support {

QString error_text_of(const std::exception_ptr &error) {
    if (!error)
        return QStringLiteral("no error");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

QString error_name_of(const std::exception_ptr &error) {
    if (!error)
        return QStringLiteral("no error");
    try {
        // Handlers are tried in order, so the TelegramError one stands before the general one.
        std::rethrow_exception(error);
    } catch (const tg::TelegramError &e) {
        return e.rpc_message();
    } catch (const std::exception &e) {
        return QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
}

QString telegram_name_of(const std::exception_ptr &error) {
    if (!error)
        return QStringLiteral("no error");
    try {
        std::rethrow_exception(error);
    } catch (const tg::TelegramError &e) {
        return e.telegram_name();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

}  // namespace test_support
