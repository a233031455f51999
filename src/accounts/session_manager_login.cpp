// Logging a new account in with phone, code and two-step password, and storing a client's profile.
#include "accounts/account_companion.h"
#include "accounts/session_manager.h"

#include "core/async/run_blocking.h"
#include "core/logger.h"
#include "core/ui_text.h"
#include "storage/storage.h"
#include "telegram/errors.h"

#include <QFileInfo>

#include <functional>

namespace {

// Asks has() before reading, so an absent field and an empty one both come back as an empty string
// and callers need only one test for both.
QString text_field(const TlObject &user, const char *field) {
    if (!user.has(field))
        return {};
    return user.get_string(field);
}

// The second value is returned untested, so the result is still empty when both are. With a empty
// and b "123" the answer is "123"; with a "9" it is "9" whatever b holds.
QString first_non_empty(const QString &a, const QString &b) {
    return a.isEmpty() ? b : a;
}

// Throws instead of returning a flag, so send_login_code stops before its first write to storage
// when the name is refused.
void require_valid_name(const QString &session_name) {
    if (!SessionManager::is_valid_session_name(session_name))
        throw AppError(QStringLiteral("账号名称无效：%1").arg(session_name));
}

// The operator's sentence for a failed sign-in step.
QString login_failure_text(const std::exception &error) {
    if (auto *telegram = dynamic_cast<const tg::TelegramError *>(&error)) {
        if (telegram->is(QStringLiteral("PHONE_CODE_INVALID")))
            return QStringLiteral("验证码错误");
        if (telegram->is(QStringLiteral("PHONE_CODE_EXPIRED")))
            return QStringLiteral("验证码已过期，请重新获取");
        if (telegram->is(QStringLiteral("PASSWORD_HASH_INVALID")))
            return QStringLiteral("2FA 密码错误");
        if (telegram->is_flood_wait())
            return QStringLiteral("操作过快，请等待 %1 秒").arg(telegram->seconds());
    }
    // Anything else in the operator's words; a text no rule knows stays in the log only.
    const QString simplified = simplify_error_text(error);
    return is_operator_text(simplified) ? simplified : QStringLiteral("登录失败，请重新获取验证码后重试");
}

// An exception_ptr cannot be looked into directly, so the error is rethrown here and sorted by the
// catch clauses. The pointer must hold an exception, because rethrowing a null one is undefined.
// True means that the code step was passed and the account still wants its two-step password.
bool needs_password(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const tg::TelegramError &telegram) {
        return telegram.is(QStringLiteral("SESSION_PASSWORD_NEEDED"));
    } catch (...) {
        return false;
    }
}

// Whatever does not derive from std::exception carries no text that could be read, so it gets a
// fixed sentence.
QString failure_text(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return login_failure_text(e);
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

// Separates a stop request from a real failure, by the same rethrow as above. Callers test for a
// null pointer before they come here.
bool is_cancellation(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Reads the account's record (a new one when there is none), names it, marks it active, lets
// `fill` add what the step learnt and stores it: on a worker, since the add-account dialog runs the
// login from the GUI thread.
QCoro::Task<void> update_login_record(Storage *storage, QString name, QString type, CancelToken token,
                                      std::function<void(AccountRecord &)> fill) {
    auto update = [storage, name, type, fill] {
        AccountRecord record = storage->get_session_account(name).value_or(AccountRecord());
        record.session_name = name;
        record.account_type = type;
        fill(record);
        record.is_active = true;
        storage->upsert_session_account(record);
    };
    QCoro::Task<void> updating = run_blocking(std::move(update), std::move(token));
    co_await std::move(updating);
}

}  // namespace

QCoro::Task<LoginContext> SessionManager::send_login_code(QString phone, QString session_name,
                                                          QString account_type, QString proxy_id,
                                                          OpContext ctx) {
    QPointer<SessionManager> self(this);
    const double close_limit = _limits.close_disconnect;
    const QString normalized = normalize_phone(phone);
    const QString name = session_name.trimmed();
    const QString type = normalize_account_type(account_type);
    require_valid_name(name);

    const QString given_proxy = proxy_id.trimmed();
    QCoro::Task<void> marking = update_login_record(&_storage, name, type, ctx.token, [given_proxy](AccountRecord &record) {
        if (!given_proxy.isEmpty())
            record.proxy_id = given_proxy;
    });
    co_await std::move(marking);
    if (!self)
        throw CancelledError();

    QCoro::Task<ClientPtr> building = build_client_async(name, type, false, ctx.token);
    ClientPtr client = co_await std::move(building);
    if (!self)
        throw CancelledError();
    std::exception_ptr failure;
    QString hash;
    try {
        co_await client->connect(ctx);
        hash = co_await client->send_code(normalized, ctx);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await release_client(client, close_limit);
        std::rethrow_exception(failure);
    }
    if (!self) {
        co_await release_client(client, close_limit);
        throw CancelledError();
    }
    LOGGER.info(QStringLiteral("login"), QStringLiteral("验证码已发送"),
                name + QLatin1Char(' ') + normalized);
    co_return LoginContext{client, normalized, hash};
}

QCoro::Task<Outcome> SessionManager::complete_login(LoginContext login, QString code, QString password,
                                                    QString session_name, QString account_type, QString proxy_id,
                                                    OpContext ctx) {
    QPointer<SessionManager> self(this);
    const double close_limit = _limits.close_disconnect;
    const QString name = session_name.trimmed();
    const QString type = normalize_account_type(account_type);
    const ClientPtr client = login.client;
    const QString phone = login.phone;
    std::shared_ptr<bool> awaiting_password =
        login.awaiting_password ? login.awaiting_password : std::make_shared<bool>(false);
    Outcome outcome;
    std::exception_ptr failure;
    bool signed_in = false;
    try {
        if (!client)
            throw AppError(QStringLiteral("登录未完成"));
        // The operator may take minutes over the code or the password: a connection that dropped
        // meanwhile is opened again (same session file, so Telegram still knows this login).
        if (!client->is_connected())
            co_await client->connect(ctx);
        if (!*awaiting_password) {
            std::exception_ptr sign_in_error;
            try {
                co_await client->sign_in_code(phone, code.trimmed(), login.phone_code_hash, ctx);
            } catch (...) {
                sign_in_error = std::current_exception();
            }
            if (sign_in_error) {
                if (!needs_password(sign_in_error))
                    std::rethrow_exception(sign_in_error);
                *awaiting_password = true;
            }
        }
        bool finished = false;
        if (*awaiting_password) {
            QString trimmed_password = password.trimmed();
            if (trimmed_password.isEmpty()) {
                // The seller's companion may carry the account's two-step password.
                const QString companion = session_path_for(name, type) + QStringLiteral(".json");
                QCoro::Task<QString> reading = run_blocking(
                    [companion] {
                        const auto read = AccountCompanion::read(companion);
                        return read ? read->two_fa().trimmed() : QString();
                    },
                    ctx.token);
                trimmed_password = co_await std::move(reading);
                if (!self)
                    throw CancelledError();
            }
            if (trimmed_password.isEmpty()) {
                LOGGER.info(QStringLiteral("login"), QStringLiteral("验证码正确，等待两步验证密码"), name);
                outcome = {false, QStringLiteral("该账号已启用 2FA，请输入两步验证密码")};
                finished = true;
            } else {
                co_await client->sign_in_password(trimmed_password, ctx);
            }
        }
        if (!finished) {
            if (!co_await client->is_user_authorized(ctx)) {
                outcome = {false, QStringLiteral("登录未完成")};
            } else {
                std::optional<TlObject> me = co_await client->get_me(ctx);
                if (!self)
                    throw CancelledError();
                const QString proxy = proxy_id.trimmed();
                auto fill = [me, phone, proxy](AccountRecord &record) {
                    record.phone = me ? first_non_empty(text_field(*me, "phone"), phone) : phone;
                    record.user_id = me ? QString::number(me->get_long("id")) : QString();
                    record.username = me ? text_field(*me, "username") : QString();
                    record.first_name = me ? text_field(*me, "first_name") : QString();
                    record.last_name = me ? text_field(*me, "last_name") : QString();
                    record.proxy_id = proxy;
                };
                QCoro::Task<void> storing = update_login_record(&_storage, name, type, ctx.token, std::move(fill));
                co_await std::move(storing);
                if (!self)
                    throw CancelledError();
                co_await _download_own_avatar(client, name, ctx);
                LOGGER.info(QStringLiteral("login"), QStringLiteral("账号登录成功"),
                            name + QLatin1Char(' ') + phone);
                outcome = {true, QStringLiteral("登录成功")};
                signed_in = true;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (signed_in) {
        // The session file keeps the authorisation; the pool connects afresh when the account is used.
        co_await release_client(client, close_limit);
        if (self)
            Q_EMIT self->accounts_changed();
    }
    if (failure) {
        if (is_cancellation(failure))
            std::rethrow_exception(failure);
        LOGGER.warning(QStringLiteral("login"), QStringLiteral("登录未完成"), error_text(failure));
        co_return Outcome{false, failure_text(failure)};
    }
    co_return outcome;
}

// Refreshes the stored record from the live profile by merging: a field the profile lacks keeps
// its stored value. Without a profile nothing is written and the answer is nullopt.
QCoro::Task<std::optional<AccountRecord>> SessionManager::_persist_profile_from_client(
    ClientPtr client, QString session_name, QString account_type, bool download_avatar, OpContext ctx) {
    QPointer<SessionManager> self(this);
    std::optional<TlObject> me = co_await client->get_me(ctx);
    if (!self)
        throw CancelledError();
    if (!me || me->is_null())
        co_return std::nullopt;
    const QString name = session_name.trimmed();
    const TlObject user = *me;
    const QString avatar = avatar_cache_path(name);
    // On a worker: the GUI thread never waits for the database (nor for a file check).
    QCoro::Task<std::pair<AccountRecord, bool>> storing = run_blocking(
        [storage = &_storage, name, account_type, user, avatar] {
            const AccountRecord existing = storage->get_session_account(name).value_or(AccountRecord());
            AccountRecord record;
            record.session_name = name;
            record.account_type = account_type;
            record.phone = first_non_empty(text_field(user, "phone"), existing.phone);
            // An id of 0 counts as unknown and keeps the stored one, while 42 is written as "42".
            const qint64 id = user.has("id") ? user.get_long("id") : 0;
            record.user_id = id != 0 ? QString::number(id) : existing.user_id;
            record.username = first_non_empty(text_field(user, "username"), existing.username);
            record.first_name = first_non_empty(text_field(user, "first_name"), existing.first_name);
            record.last_name = first_non_empty(text_field(user, "last_name"), existing.last_name);
            // The profile says nothing about the proxy, so it is carried over into the new record
            // by hand.
            record.proxy_id = existing.proxy_id;
            record.is_active = true;
            storage->upsert_session_account(record);
            return std::make_pair(record, QFileInfo::exists(avatar));
        },
        ctx.token);
    const std::pair<AccountRecord, bool> stored = co_await std::move(storing);
    // The manager may have gone while the worker ran; the stored record is still returned then,
    // just without a download.
    if (download_avatar && self && !stored.second)
        co_await _download_own_avatar(client, name, ctx);
    co_return stored.first;
}

// Does not look for a cached file itself. complete_login calls it after each successful login,
// _persist_profile_from_client only when the file is absent.
QCoro::Task<void> SessionManager::_download_own_avatar(ClientPtr client, QString session_name,
                                                       OpContext ctx) {
    const QString target = avatar_cache_path(session_name);
    std::exception_ptr failure;
    try {
        QCoro::Task<QString> downloading =
            client->download_profile_photo(tg::PeerRef(QStringLiteral("me")), target, true, false, ctx);
        co_await std::move(downloading);
    } catch (...) {
        failure = std::current_exception();
    }
    // Without the photo the avatar shows initials; only a cancellation of the caller passes on.
    if (failure && is_cancellation(failure))
        std::rethrow_exception(failure);
}
