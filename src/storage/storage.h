#pragma once

#include "core/logger.h"
#include "core/paths.h"
#include "storage/records.h"
#include "storage/sqlite_db.h"

#include <QHash>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

// The one gateway to the application database. Any thread: every operation opens its own short
// connection under the store's re-entrant lock and runs as one transaction, committed when it
// finishes and rolled back when it raises. An operation called inside another one re-enters the lock
// and joins the outer transaction (as a savepoint, so its own failure undoes only its own writes).
// Slow operations belong on the database writer thread, not the GUI thread.
class Storage : public LogStore {
public:
    static constexpr int BUSY_TIMEOUT_MS = 30000;

    // Creates the parent folder and the file, then the schema and its migrations. Raises AppError
    // naming the file when it cannot be opened or created.
    explicit Storage(const QString &db_path = database_path());
    ~Storage() override;
    Storage(const Storage &) = delete;
    Storage &operator=(const Storage &) = delete;

    const QString &db_path() const { return _db_path; }

    // Local wall-clock time, "yyyy-MM-dd HH:mm:ss".
    static QString now();

    // A new configured connection (WAL set on the first one this object opens).
    std::unique_ptr<SqlConnection> connect();

    // The transaction scope: holds the lock, yields the connection, commits on commit(), rolls back
    // when destroyed without it. Nested scopes on the same thread share the outer connection.
    class Cursor {
    public:
        explicit Cursor(Storage &storage);
        ~Cursor();
        Cursor(const Cursor &) = delete;
        Cursor &operator=(const Cursor &) = delete;

        SqlConnection &db() { return *_db; }
        void commit();

    private:
        Storage &_storage;
        std::unique_lock<std::recursive_mutex> _lock;
        SqlConnection *_db = nullptr;
        int _depth = 0;
        bool _done = false;
    };

    // A scope for a caller that runs several statements itself: `auto cur = storage.cursor();
    // ... cur.db() ...; cur.commit();`.
    Cursor cursor() { return Cursor(*this); }

    // Runs f(SqlConnection &) in one scope; its result is returned after the commit.
    template <class F>
    auto transaction(F &&f) -> std::invoke_result_t<F, SqlConnection &> {
        Cursor cursor(*this);
        if constexpr (std::is_void_v<std::invoke_result_t<F, SqlConnection &>>) {
            f(cursor.db());
            cursor.commit();
        } else {
            auto result = f(cursor.db());
            cursor.commit();
            return result;
        }
    }

    // ---- Logs ----
    void add_log(const LogRecord &record);
    void add_logs(const QList<LogRecord> &records) override;
    QList<LogRecord> get_logs(const QString &level = {}, const QString &module = {}, int limit = 300);

    // ---- Accounts ----
    // Inserts, or overwrites every column but id and created_at of the row with that session_name.
    void upsert_session_account(const AccountRecord &account);
    void remove_session_account(const QString &session_name);
    QList<AccountRecord> get_session_accounts(const QString &account_type = {});
    std::optional<AccountRecord> get_session_account(const QString &session_name);

    // ---- Dialog preferences ----
    std::optional<DialogPref> get_dialog_pref(const QString &session_name, qint64 peer_id);
    QList<DialogPref> get_dialog_prefs(const QString &session_name);
    // Absent arguments leave the flag unchanged. Empty result: the row was deleted (no flag left) or
    // the arguments were invalid.
    std::optional<DialogPref> set_dialog_pref(const QString &session_name, qint64 peer_id,
                                              std::optional<bool> pinned = std::nullopt,
                                              std::optional<bool> muted = std::nullopt,
                                              std::optional<bool> blocked = std::nullopt,
                                              std::optional<bool> hidden = std::nullopt,
                                              std::optional<QString> pinned_at = std::nullopt);

    // ---- Message history cache ----
    QString get_message_history_cache(const QString &session_name, const QString &peer_key);
    void set_message_history_cache(const QString &session_name, const QString &peer_key,
                                   const QString &payload_json);
    void clear_message_history_cache(const QString &session_name, const QString &peer_key = {});

    // ---- Templates ----
    qint64 save_template(qint64 template_id, const TemplateRecord &payload);
    void delete_template(qint64 template_id);
    QList<TemplateRecord> get_templates();
    std::optional<TemplateRecord> get_template(qint64 template_id);

    // ---- Listener configuration ----
    void save_listener_config(const ListenerConfig &payload);
    void save_listener_config(const QVariantMap &payload);
    std::optional<ListenerConfig> get_listener_config();
    // Column updates for the listener itself: only the column it owns changes, so what the operator
    // saved on the listener tab meanwhile survives. Row 1 is created when missing.
    void set_listener_enabled(bool enabled);
    // Raises last_message_id to `message_id` when that is higher, never lowers it; the stored value.
    qint64 raise_listener_last_message_id(qint64 message_id);

    // ---- Proxies (passwords stored protected, returned plain) ----
    // Raises AppError and stores nothing when id, name, proxy_type, host or port is missing.
    void add_proxy(const QVariantMap &payload);
    void add_proxy(const ProxyRow &row);
    void delete_proxy(const QString &proxy_id);
    void clear_proxies();
    void update_proxy_note(const QString &proxy_id, const QString &note);
    int rebind_all_accounts(const QStringList &proxy_ids, const QString &account_type = {});
    QList<ProxyRow> get_proxies();
    std::optional<ProxyRow> get_proxy(const QString &proxy_id);

    // ---- Review targets (pure) ----
    static QString normalize_review_username(const QString &value);
    static QString normalize_review_target(const QString &value);
    static QStringList _dedupe_usernames(const QStringList &values);
    static QStringList extract_usernames(const QString &text);
    static QString extract_review_content_summary(const QString &text);

    static const QRegularExpression &_USERNAME_PATTERN();
    static const QRegularExpression &_PLAIN_USERNAME_PATTERN();
    static const QRegularExpression &_PLAIN_USER_ID_PATTERN();
    static const QRegularExpression &_URL_USERNAME_PATTERN();
    static const QRegularExpression &_REVIEW_USERNAME_PARAM_PATTERN();
    static const QRegularExpression &_TG_USER_ID_PATTERN();
    static const QRegularExpression &_REVIEW_USER_ID_PARAM_PATTERN();
    static const QRegularExpression &_TYPED_USER_ID_PATTERN();
    static const QRegularExpression &_DEEP_LINK_DOMAIN_PATTERN();

    // ---- Captured messages ----
    // False, changing nothing, when the (listener_session, chat_id, message_id) row exists.
    bool store_captured_message(const CapturedMessage &payload);
    QList<CapturedMessage> get_captured_messages(int limit = 200);
    QHash<QString, qint64> get_captured_message_max_ids(const QString &listener_session = {});
    std::optional<CapturedMessage> get_captured_message(const QString &chat_id, qint64 message_id,
                                                        const QString &listener_session = {});

    // ---- Review items ----
    QList<ReviewItem> create_review_items_from_text(const QString &text, const QString &source_chat_id = {},
                                                    qint64 source_message_id = 0,
                                                    const QString &source_message_time = {},
                                                    const QString &source_text = {},
                                                    const QStringList &target_usernames = {},
                                                    const QMap<QString, QString> &target_customer_names = {});
    bool has_review_item_for_source(const QString &source_chat_id, qint64 source_message_id,
                                    const QString &username = {});
    QList<ReviewItem> get_review_items(const QString &bucket = QStringLiteral("pending"), int limit = 300);
    std::optional<ReviewItem> get_review_item(qint64 item_id);
    // update_review_item_status, made only when the item's status is one of `from_statuses` at that
    // moment, in one statement: two decisions on one item (approve and reject, or a second approval
    // from a row shown before the first finished) can never both go ahead. True when the item moved.
    bool transition_review_item(qint64 item_id, const QStringList &from_statuses, const QString &status,
                                std::optional<QString> assigned_session = std::nullopt,
                                std::optional<int> assigned_slot = std::nullopt,
                                std::optional<qint64> template_id = std::nullopt,
                                std::optional<int> round_no = std::nullopt,
                                std::optional<QString> result_text = std::nullopt);
    void update_review_item_status(qint64 item_id, const QString &status,
                                   std::optional<QString> assigned_session = std::nullopt,
                                   std::optional<int> assigned_slot = std::nullopt,
                                   std::optional<qint64> template_id = std::nullopt,
                                   std::optional<int> round_no = std::nullopt,
                                   std::optional<QString> result_text = std::nullopt);
    // Settles this run's items: sent ones complete, cancelled ones cancel, unsent ones go. An item
    // left "sending" may have reached its customer, so it is kept (completed, with the unknown-outcome
    // text) and its capture is never turned into a second item.
    int finalize_review_items_on_shutdown();
    // The result text of a review send that may or may not have been delivered.
    static QString review_outcome_unknown_text();
    // The statuses of a bucket ("pending", "completed", "canceled"; any other name: pending).
    static QStringList review_bucket_statuses(const QString &bucket);

    // ---- Round robin ----
    RoundRobinState get_round_robin_state();
    // Raises AppError "没有可用发送账号" when no usable name is given.
    RoundRobinSlot reserve_round_robin_slot(const QStringList &ordered_sessions);
    void reset_round_robin();

    // ---- Account runtime flags ----
    std::optional<RuntimeFlag> get_account_runtime_flag(const QString &session_name);
    QMap<QString, RuntimeFlag> get_account_runtime_flags(const QStringList &session_names = {});
    void set_account_runtime_flag(const QString &session_name, const QString &forced_status,
                                  const QString &note = {});
    void clear_account_runtime_flag(const QString &session_name);

private:
    void _create_schema();
    RoundRobinState _read_round_robin_state(SqlConnection &db);

    QString _db_path;
    std::recursive_mutex _lock;
    bool _wal_set = false;                  // guarded by _lock
    SqlConnection *_active = nullptr;       // the open transaction's connection; guarded by _lock
    std::unique_ptr<SqlConnection> _owned;  // owner of _active
    int _depth = 0;                         // nesting of scopes on the lock-holding thread
};
