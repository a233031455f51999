#include "telegram/session/foreign_session_file.h"

#include "core/app_error.h"
#include "telegram/session/dc_addresses.h"

#include <QFile>
#include <QSet>
#include <QUrl>

#include <sqlite3.h>

namespace tg {
namespace {

constexpr int kKeySize = 256;

// A read-only handle: nothing of the other client's file changes while it is read.
class ReadOnlyDb {
public:
    explicit ReadOnlyDb(const QString &path) {
        const QByteArray uri = QUrl::fromLocalFile(path).toEncoded() + "?mode=ro";
        if (sqlite3_open_v2(uri.constData(), &_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
            SQLITE_OK) {
            close();
            throw AppError(QStringLiteral("无法打开会话文件"));
        }
        sqlite3_busy_timeout(_db, 350);
    }
    ~ReadOnlyDb() { close(); }
    ReadOnlyDb(const ReadOnlyDb &) = delete;
    ReadOnlyDb &operator=(const ReadOnlyDb &) = delete;

    QSet<QString> column_names(const char *table) {
        QSet<QString> names;
        const QByteArray sql = QByteArray("pragma table_info(") + table + ")";
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(_db, sql.constData(), -1, &stmt, nullptr) != SQLITE_OK)
            throw AppError(QStringLiteral("会话文件无法读取"));
        while (sqlite3_step(stmt) == SQLITE_ROW)
            names.insert(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1))));
        sqlite3_finalize(stmt);
        return names;
    }

    sqlite3 *handle() const { return _db; }

private:
    void close() {
        if (_db)
            sqlite3_close(_db);
        _db = nullptr;
    }
    sqlite3 *_db = nullptr;
};

bool is_other_layout(ReadOnlyDb &db) {
    const QSet<QString> sessions = db.column_names("sessions");
    const QSet<QString> version = db.column_names("version");
    return sessions.contains(QStringLiteral("dc_id")) && sessions.contains(QStringLiteral("test_mode")) &&
           sessions.contains(QStringLiteral("auth_key")) &&
           !sessions.contains(QStringLiteral("server_address")) && version.contains(QStringLiteral("number"));
}

}  // namespace

bool ForeignSessionFile::is_other_client_file(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = file.read(100);
    if (header.size() < 100 || !header.startsWith(QByteArrayLiteral("SQLite format 3\0")))
        return false;
    int page_size = (quint8(header[16]) << 8) | quint8(header[17]);
    if (page_size == 1)
        page_size = 65536;
    file.seek(0);
    const QByteArray first_page = file.read(page_size);
    if (!first_page.contains("test_mode"))
        return false;
    try {
        ReadOnlyDb db(path);
        return is_other_layout(db);
    } catch (const std::exception &) {
        return false;
    }
}

ImportedSession ForeignSessionFile::read(const QString &path) {
    ReadOnlyDb db(path);
    if (!is_other_layout(db))
        throw AppError(QStringLiteral("不是可识别的会话文件格式"));
    const bool has_api_id = db.column_names("sessions").contains(QStringLiteral("api_id"));
    const QByteArray sql = has_api_id
                               ? "select dc_id, test_mode, auth_key, user_id, is_bot, api_id from sessions"
                               : "select dc_id, test_mode, auth_key, user_id, is_bot from sessions";
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sql.constData(), -1, &stmt, nullptr) != SQLITE_OK)
        throw AppError(QStringLiteral("会话文件无法读取"));
    ImportedSession session;
    bool found = false;
    bool test_mode = false;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        found = true;
        session.dc_id = sqlite3_column_int(stmt, 0);
        test_mode = sqlite3_column_int(stmt, 1) != 0;
        const int size = sqlite3_column_bytes(stmt, 2);
        const void *blob = sqlite3_column_blob(stmt, 2);
        if (blob && size > 0)
            session.auth_key = QByteArray(static_cast<const char *>(blob), size);
        if (sqlite3_column_type(stmt, 3) == SQLITE_INTEGER)
            session.user_id = sqlite3_column_int64(stmt, 3);
        session.is_bot = sqlite3_column_int(stmt, 4) != 0;
        if (has_api_id && sqlite3_column_type(stmt, 5) == SQLITE_INTEGER)
            session.api_id = sqlite3_column_int64(stmt, 5);
    }
    sqlite3_finalize(stmt);
    if (!found)
        throw AppError(QStringLiteral("会话文件中没有登录信息"));
    if (test_mode)
        throw AppError(QStringLiteral("测试服务器的会话无法导入"));
    if (session.auth_key.size() != kKeySize)
        throw AppError(QStringLiteral("会话文件中没有有效的授权密钥"));
    const auto address = known_dc_address(session.dc_id);
    if (!address)
        throw AppError(QStringLiteral("会话文件的数据中心编号无效：%1").arg(session.dc_id));
    session.server_address = address->server_address;
    session.port = address->port;
    return session;
}

}  // namespace tg
