// The short-lived memory of each account's last health state, and the locked-file test.
#include "accounts/session_manager.h"

// Remembers one health state per session name with the time it was stored, and tells whether an
// error text means a locked database. The three overloads lead to the text test: a stored
// exception is rethrown to reach its text, while a null pointer or a foreign exception type
// answers false. Reading a state runs the same test on its status text.
bool _is_database_locked_error(const QString &text) {
    const QString lower = text.toLower();
    return lower.contains(QLatin1String("database is locked")) ||
           lower.contains(QStringLiteral("数据库被占用"));
}

bool _is_database_locked_error(const std::exception &error) {
    return _is_database_locked_error(error_text(error));
}

bool _is_database_locked_error(const std::exception_ptr &error) {
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return _is_database_locked_error(e);
    } catch (...) {
        return false;
    }
}

std::optional<QVariantMap> SessionManager::_get_cached_state(const QString &session_name, double ttl_s) {
    const auto it = _inspect_cache.find(session_name);
    if (it == _inspect_cache.end())
        return std::nullopt;
    // An age equal to ttl_s still counts: with 5.0, an entry aged 5.0 is served and one aged 5.1
    // is not. The expired entry stays, so a call with a longer ttl_s can still get it.
    if (_now_wall() - it->ts > ttl_s)
        return std::nullopt;
    // A busy answer described a moment, not the account: it must never stand in for a new check.
    const QString status = it->state.value(QStringLiteral("status")).toString();
    const QString status_text = it->state.value(QStringLiteral("status_text")).toString();
    if (status == QLatin1String("busy") || _is_database_locked_error(status_text)) {
        _inspect_cache.erase(it);
        return std::nullopt;
    }
    return it->state;
}

void SessionManager::_set_cached_state(const QString &session_name, const QVariantMap &state) {
    _inspect_cache.insert(session_name, CachedHealthState{_now_wall(), state});
}

void SessionManager::clear_cached_state(const QString &session_name) {
    _inspect_cache.remove(session_name);
}
