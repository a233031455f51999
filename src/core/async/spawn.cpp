/*
 * Filters the errors that end up with no handler. A context's exception, or its message when there
 * is none, is turned into text, compared with a list of teardown phrases and logged only if
 * nothing matches. It keeps no state between calls apart from the constant list.
 */
#include "core/async/spawn.h"

#include "core/logger.h"

#include <QStringList>

namespace {

// Teardown noise: errors raised because the program is closing or an owner is already gone.
const QStringList &ignored_fragments() {
    // Entries must be lower case, because the details are lowered before the search and the
    // fragments are not.
    static const QStringList fragments = {
        QStringLiteral("already deleted"),
        QStringLiteral("has been deleted"),
        QStringLiteral("event loop is closed"),
        QStringLiteral("cannot schedule new futures after shutdown"),
        QStringLiteral("cannot enter into task"),
        QStringLiteral("task was destroyed but it is pending"),
        QStringLiteral("closed event loop"),
        QStringLiteral("database is locked"),
    };
    return fragments;
}

constexpr int kMaxDetails = 800;

}  // namespace

bool is_ignored_loop_error(const QString &details) {
    const QString lowered = details.toLower();
    for (const QString &fragment : ignored_fragments()) {
        if (lowered.contains(fragment))
            return true;
    }
    return false;
}

void handle_loop_exception(const LoopExceptionContext &context) {
    QString details;
    if (context.error) {
        try {
            // Rethrowing is how the stored pointer's type is recovered. The cancellation handler
            // stands first so that a cancellation returns before any text is built.
            std::rethrow_exception(context.error);
        } catch (const CancelledError &) {
            return;
        } catch (const std::exception &error) {
            details = error_text(error);
        } catch (...) {
            details = QStringLiteral("unknown error");
        }
    } else {
        details = context.message;
    }
    if (is_ignored_loop_error(details))
        return;
    // The cut comes after the matching, so a teardown phrase beyond character 800 still silences
    // the error.
    LOGGER.warning(QStringLiteral("app"), QStringLiteral("事件循环异常"), details.left(kMaxDetails));
}
