#include "telegram/sim/sandbox.h"

#include "core/config_store.h"
#include "core/logger.h"
#include "core/paths.h"
#include "telegram/mtproto/mtproto_backend.h"
#include "telegram/mtproto_server/mtproto_server.h"
#include "telegram/session/dc_addresses.h"
#include "telegram/session/session_store.h"
#include "telegram/sim/sim_backend.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTimer>

#include <mutex>

namespace tg::sim::sandbox {
namespace {

constexpr int TYPING_LEAD_MS = 2500;

// Guards the shared pointer in world_slot(), not the world behind it. Callers of active_world()
// get their own copy of the pointer and use it without this lock.
std::mutex world_mutex;
std::shared_ptr<SimWorld> &world_slot() {
    static std::shared_ptr<SimWorld> world;
    return world;
}

// Stands in for the network when the world file is broken: a sandbox run must never go online, so
// every connection fails with the reason.
class RefusingBackend : public TelegramBackend {
public:
    RefusingBackend(QString why, QObject *parent) : TelegramBackend(parent), _why(std::move(why)) {}
    QCoro::Task<QByteArray> connect_to(BackendEndpoint, CancelToken) override {
        // This is a coroutine because of the co_return below, so the exception is stored in the
        // task and reaches the caller when it awaits, like a real connection failure.
        throw TransportError(TransportError::Kind::ConnectFailed,
                             QStringLiteral("Connection refused: ") + _why);
        co_return QByteArray();
    }
    QCoro::Task<void> disconnect_from() override { co_return; }
    bool is_connected() const override { return false; }
    QCoro::Task<QByteArray> invoke(QByteArray, CancelToken) override {
        throw TransportError(TransportError::Kind::Closed, QStringLiteral("Connection closed: ") + _why);
        co_return QByteArray();
    }
    BackendEndpoint default_endpoint() const override {
        BackendEndpoint endpoint;
        endpoint.server_address = SimWorld::server_address();
        return endpoint;
    }

private:
    QString _why;
};

// The reason is captured by value, so the factory can build backends long after install() has
// returned. Each backend belongs to the parent it is given.
BackendFactory closed_network(const QString &why) {
    return [why](QObject *parent) -> TelegramBackend * { return new RefusingBackend(why, parent); };
}

// Sign-ins made in the program (a new account added in sandbox mode) are kept in the application
// root, as key digests only, so their session files stay signed in after a restart.
QString sign_ins_path() {
    return QDir(data_dir()).filePath(QStringLiteral("sandbox_sign_ins.json"));
}

void keep_sign_ins(const std::shared_ptr<SimWorld> &world) {
    QFile file(sign_ins_path());
    if (file.open(QIODevice::ReadOnly)) {
        const QJsonObject known = QJsonDocument::fromJson(file.readAll()).object();
        // The file maps the hex form of a key digest to a user id. Ids pass through a JSON double,
        // which is exact up to 2^53. A missing file, or one that is not a JSON object, adds
        // nothing.
        for (auto it = known.begin(); it != known.end(); ++it)
            world->remember_sign_in(QByteArray::fromHex(it.key().toLatin1()), qint64(it.value().toDouble()));
    }
    // Set after the stored entries are replayed, so the replay does not go through this listener
    // and rewrite the file.
    world->set_sign_in_listener([](const QByteArray &digest, qint64 user_id) {
        // The listener reads the whole file, adds one entry and writes it back. Without a lock
        // around all three, two sign-ins at once could each write a version that lacks the other.
        static std::mutex file_mutex;
        std::lock_guard lock(file_mutex);
        QFile store(sign_ins_path());
        QJsonObject known;
        if (store.open(QIODevice::ReadOnly))
            known = QJsonDocument::fromJson(store.readAll()).object();
        // Closed before the replacement, because Windows may refuse to rename a new file over one
        // that is still open.
        store.close();
        known.insert(QString::fromLatin1(digest.toHex()), double(user_id));
        // QSaveFile writes to a temporary file and replaces the real one in commit(), so an
        // interrupted write leaves the earlier list intact.
        QSaveFile out(sign_ins_path());
        if (out.open(QIODevice::WriteOnly)) {
            out.write(QJsonDocument(known).toJson());
            out.commit();
        }
    });
}

void start_tickers(const std::shared_ptr<SimWorld> &world, const QList<WorldTicker> &tickers) {
    QObject *owner = QCoreApplication::instance();
    if (!owner)
        return;
    for (const WorldTicker &ticker : tickers) {
        auto *timer = new QTimer(owner);
        auto state = std::make_shared<WorldTickerState>();
        auto step = [world, ticker, state] {
            try {
                run_ticker_step(*world, ticker, *state);
            } catch (const std::exception &e) {
                LOGGER.warning(QStringLiteral("sandbox"), QStringLiteral("ticker_failed"),
                               QString::fromUtf8(e.what()));
            }
        };
        QObject::connect(timer, &QTimer::timeout, owner, [world, ticker, step, owner, timer] {
            timer->setInterval(ticker.every_seconds * 1000);
            if (!ticker.types) {
                step();
                return;
            }
            // A customer types for a moment before the message arrives.
            try {
                world->typing(ticker.from, ticker.to);
            } catch (const std::exception &) {
            }
            QTimer::singleShot(TYPING_LEAD_MS, owner, step);
        });
        const int first = ticker.first_after_seconds > 0 ? ticker.first_after_seconds : ticker.every_seconds;
        timer->start(first * 1000);
    }
}

}  // namespace

std::shared_ptr<SimWorld> active_world() {
    std::lock_guard lock(world_mutex);
    return world_slot();
}

InstallResult install_from_environment() {
    // A value of spaces only counts as unset; the default result then reports active as false and
    // nothing is installed.
    const QString path = qEnvironmentVariable("TESSALINE_SANDBOX").trimmed();
    if (path.isEmpty())
        return {};
    return install(path);
}

InstallResult install(const QString &world_path) {
    InstallResult result;
    result.active = true;
    result.world_path = QFileInfo(world_path).absoluteFilePath();
    WorldFile file;
    try {
        file = load_world_file(result.world_path);
    } catch (const std::exception &e) {
        result.error = QString::fromUtf8(e.what());
        set_default_backend_factory(closed_network(result.error));
        LOGGER.error(QStringLiteral("sandbox"), QStringLiteral("沙盒世界加载失败"), result.error);
        return result;
    }
    result.world_name = file.name;
    {
        std::lock_guard lock(world_mutex);
        world_slot() = file.world;
    }
    const bool wire = qEnvironmentVariableIntValue("TESSALINE_SANDBOX_WIRE") == 1;
    mtproto::MtprotoServer *server = nullptr;
    if (wire && QCoreApplication::instance()) {
        // The sandbox over the real wire: a local MTProto server in front of the world, and clients
        // that reach it through the real transport (trusting only its key).
        server = new mtproto::MtprotoServer(file.world, system_clock(), QCoreApplication::instance());
        if (!server->listen()) {
            result.error = server->error_text();
            set_default_backend_factory(closed_network(result.error));
            LOGGER.error(QStringLiteral("sandbox"), QStringLiteral("沙盒服务器启动失败"), result.error);
            return result;
        }
        mtproto::MtprotoSettings settings;
        settings.trust_telegram_keys = false;
        settings.extra_keys = {server->key().public_key()};
        BackendEndpoint local;
        local.dc_id = SimWorld::DC_ID;
        local.server_address = QStringLiteral("127.0.0.1");
        local.port = server->port();
        settings.endpoint_override = local;
        // Sessions imported from forms that keep only the data-centre number reach the sandbox too.
        set_known_dc_address(SimWorld::DC_ID, {local.server_address, local.port});
        set_default_backend_factory(mtproto::mtproto_backend_factory(settings));
        mtproto::set_process_mtproto_settings(settings);
        result.wire_port = server->port();
        // The same server as an MTProto proxy on a port of its own, for proxy links to point at.
        const QString proxy_secret = qEnvironmentVariable("TESSALINE_SANDBOX_MTPROXY_SECRET").trimmed();
        if (!proxy_secret.isEmpty()) {
            const std::optional<mtproto::MtproxySecret> secret = mtproto::MtproxySecret::parse(proxy_secret);
            const quint16 proxy_port = quint16(qEnvironmentVariableIntValue("TESSALINE_SANDBOX_MTPROXY_PORT"));
            if (!secret || !server->listen_mtproxy(*secret, QHostAddress::LocalHost, proxy_port)) {
                // The secret is a credential: the log says what failed, never the secret.
                LOGGER.error(QStringLiteral("sandbox"), QStringLiteral("沙盒 MTProto 代理启动失败"),
                             secret ? server->error_text() : QStringLiteral("密钥格式错误"));
            } else {
                result.mtproxy_port = server->mtproxy_port();
                LOGGER.info(QStringLiteral("sandbox"), QStringLiteral("沙盒 MTProto 代理已启动"),
                            QStringLiteral("127.0.0.1:%1").arg(result.mtproxy_port));
            }
        }
    } else {
        set_default_backend_factory(sim_backend_factory(file.world));
        set_known_dc_address(SimWorld::DC_ID, {SimWorld::server_address(), SimWorld::PORT});
    }
    keep_sign_ins(file.world);

    for (const WorldAccount &account : file.accounts) {
        const qint64 user_id = account.user_id;
        // An account that is not signed in keeps a key the world does not accept.
        const QByteArray key =
            !account.signed_in ? file.world->inspect<QByteArray>([user_id](const SimState &s) { return s.session_key(user_id); })
            : server           ? server->authorize(user_id)
                               : file.world->authorize(user_id);
        const QString folder =
            account.account_type == QLatin1String("listener") ? listener_sessions_dir() : sessions_dir();
        const QString base = QDir(folder).filePath(account.session_name);
        const QString session_file = SessionStore::file_path_for(base);
        if (QFileInfo::exists(session_file))
            continue;
        try {
            SessionStore store(base);
            SessionDc dc;
            dc.dc_id = SimWorld::DC_ID;
            dc.server_address = SimWorld::server_address();
            dc.port = SimWorld::PORT;
            dc.auth_key = key;
            store.set_dc(dc);
            store.set_self_user_id(account.user_id);
            store.close();
            result.written_sessions.append(session_file);
        } catch (const std::exception &e) {
            LOGGER.warning(QStringLiteral("sandbox"), QStringLiteral("session_write_failed"),
                           session_file + QStringLiteral(": ") + QString::fromUtf8(e.what()));
        }
    }
    if (!has_api_credentials() && file.api_id > 0 && !file.api_hash.isEmpty()) {
        try {
            save_api_credentials(QString::number(file.api_id), file.api_hash);
        } catch (const std::exception &e) {
            LOGGER.warning(QStringLiteral("sandbox"), QStringLiteral("config_write_failed"),
                           QString::fromUtf8(e.what()));
        }
    }
    start_tickers(file.world, file.tickers);
    LOGGER.info(QStringLiteral("sandbox"), QStringLiteral("沙盒模式已启用"),
                file.name + QStringLiteral(" ") + result.world_path);
    return result;
}

}  // namespace tg::sim::sandbox
