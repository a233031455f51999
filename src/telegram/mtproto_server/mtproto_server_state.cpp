// The server's own state: listening, keys and their salts over time, the data-centre table, scripted
// faults and the answers kept for resent sending calls.
#include "telegram/mtproto_server/mtproto_server.h"

#include "telegram/sim/sim_world.h"

#include <QTcpServer>

#include <algorithm>

namespace tg::mtproto {

// The loopback test comes first, so a refused address never creates or touches the socket. _error
// is written only on failure; callers go by the return value.
bool MtprotoServer::listen(const QHostAddress &address, quint16 port) {
    if (!address.isLoopback()) {
        _error = QStringLiteral("refusing to listen on %1: only loopback addresses are served").arg(address.toString());
        return false;
    }
    // The socket object is made once and reused by later calls, because connecting newConnection
    // again would run _on_new_connection() twice for one client.
    if (!_server) {
        _server = new QTcpServer(this);
        QObject::connect(_server, &QTcpServer::newConnection, this, &MtprotoServer::_on_new_connection);
    }
    if (!_server->listen(address, port)) {
        _error = _server->errorString();
        return false;
    }
    return true;
}

// Zero until listen() has succeeded; after listening with port 0 this is the port the system
// picked.
quint16 MtprotoServer::port() const {
    return _server ? _server->serverPort() : 0;
}

bool MtprotoServer::listen_mtproxy(const MtproxySecret &secret, const QHostAddress &address, quint16 port) {
    if (!address.isLoopback()) {
        _error = QStringLiteral("refusing to listen on %1: only loopback addresses are served").arg(address.toString());
        return false;
    }
    if (!_proxy_server) {
        _proxy_server = new QTcpServer(this);
        QObject::connect(_proxy_server, &QTcpServer::newConnection, this, &MtprotoServer::_on_new_proxy_connection);
    }
    _proxy_port_secret = secret;
    if (!_proxy_server->listen(address, port)) {
        _error = _proxy_server->errorString();
        return false;
    }
    return true;
}

quint16 MtprotoServer::mtproxy_port() const {
    return _proxy_server ? _proxy_server->serverPort() : 0;
}

// A key that is already known keeps its state: add_key() would replace the entry and lose its
// salts and sessions.
void MtprotoServer::register_auth_key(const QByteArray &auth_key) {
    if (!_keys.contains(auth_key_id(auth_key)))
        add_key(auth_key, _random->next_long());
}

QByteArray MtprotoServer::authorize(qint64 user_id) {
    const QByteArray key = _world->authorize(user_id);
    register_auth_key(key);
    return key;
}

// Files the salt under the window of the current server time: with windows of 1800 seconds, second
// 3700 belongs to window 2.
void MtprotoServer::add_key(const QByteArray &auth_key, qint64 salt) {
    KeyState state;
    state.auth_key = auth_key;
    state.salts.insert(_clock->now_seconds() / _salt_window, salt);
    _keys.insert(auth_key_id(auth_key), state);
}

// The pointer leads into the hash itself, so it must not be kept across add_key(), which may move
// the entries.
MtprotoServer::KeyState *MtprotoServer::key_state(const QByteArray &key_id) {
    auto it = _keys.find(key_id);
    return it == _keys.end() ? nullptr : &it.value();
}

void MtprotoServer::add_fault(const ServerFault &fault) {
    _faults.append(fault);
}

std::optional<ServerFault> MtprotoServer::take_fault(const QString &method) {
    for (int i = 0; i < _faults.size(); ++i) {
        ServerFault &fault = _faults[i];
        // The key exchange is spoilt only by faults that name it.
        const bool matches = fault.method.isEmpty() ? method != QLatin1String(kKeyExchange) : fault.method == method;
        if (!matches)
            continue;
        if (fault.repeat == 0)
            return fault;  // every time, for good
        if (--fault.repeat > 0)
            return fault;
        return _faults.takeAt(i);
    }
    return std::nullopt;
}

void MtprotoServer::note_client_msg_id(qint64 session_id, qint64 msg_id) {
    qint64 &last = _last_client_ids[session_id];
    if (msg_id <= last)
        ++_ids_out_of_order;
    last = std::max(last, msg_id);
}

std::optional<QByteArray> MtprotoServer::cached_answer(const QByteArray &fingerprint) const {
    auto it = _answers.find(fingerprint);
    if (it == _answers.end())
        return std::nullopt;
    return it.value();
}

void MtprotoServer::cache_answer(const QByteArray &fingerprint, const QByteArray &answer) {
    _answers.insert(fingerprint, answer);
}

qint64 MtprotoServer::current_salt(KeyState &state, qint64 now) {
    const qint64 window = now / _salt_window;
    auto it = state.salts.find(window);
    if (it == state.salts.end())
        it = state.salts.insert(window, _random->next_long());
    return it.value();
}

// Asking for the current salt also creates it when the window has none yet. The contains() test
// keeps a missing previous window from matching a salt of 0, the default that value() returns.
bool MtprotoServer::accepts_salt(KeyState &state, qint64 salt, qint64 now) {
    const qint64 window = now / _salt_window;
    return salt == current_salt(state, now) || (state.salts.contains(window - 1) && state.salts.value(window - 1) == salt);
}

// Overwrites this window's entry, so the salt it held stops being accepted at once, while the
// previous window's salt stays valid.
qint64 MtprotoServer::change_salt(KeyState &state, qint64 now) {
    const qint64 salt = _random->next_long();
    state.salts.insert(now / _salt_window, salt);
    return salt;
}

// Salts announced here are stored by current_salt(), so the same values are accepted when their
// windows come. With 1800-second windows, now = 3700 and num = 2 give 3600 to 7200 and 5400 to
// 9000. A num below 1 still yields one salt.
QList<FutureSalt> MtprotoServer::future_salts_of(KeyState &state, int num, qint64 now) {
    QList<FutureSalt> out;
    const int count = std::clamp(num, 1, _max_future_salts);
    const qint64 first = now / _salt_window;
    for (qint64 window = first; window < first + count; ++window) {
        FutureSalt salt;
        salt.valid_since = window * _salt_window;
        // The old salt is still accepted through the next window.
        salt.valid_until = (window + 2) * _salt_window;
        salt.salt = current_salt(state, salt.valid_since);
        out.append(salt);
    }
    return out;
}

void MtprotoServer::set_dc_table(int this_dc, const QList<DcOption> &table) {
    _this_dc = this_dc;
    _dc_table = table;
}

int MtprotoServer::file_home(const TlObject &location) const {
    qint64 id = 0;
    if (location.is("inputPhotoFileLocation") || location.is("inputDocumentFileLocation"))
        id = location.get_long("id");
    else if (location.is("inputPeerPhotoFileLocation"))
        id = location.get_long("photo_id");
    // Other location types and a zero id end here without asking the world.
    if (id == 0)
        return 0;
    return _world->inspect<int>([id](const sim::SimState &state) { return state.files.home_dc(id); });
}

DcConfig MtprotoServer::dc_config() const {
    DcConfig config;
    config.this_dc = _this_dc;
    config.date = _clock->now_seconds();
    config.expires = config.date + 3600;
    if (_dc_table) {
        config.dc_options = *_dc_table;
        return config;
    }
    // The port is read when the configuration is built, so the default table names a usable port
    // only after listen().
    const auto own = [this](int id, const QString &ip) {
        DcOption option;
        option.id = id;
        option.ip_address = ip;
        option.port = port();
        return option;
    };
    config.dc_options.append(own(_this_dc, QStringLiteral("127.0.0.1")));
    DcOption v6 = own(_this_dc, QStringLiteral("::1"));
    v6.ipv6 = true;
    config.dc_options.append(v6);
    DcOption media = own(4, QStringLiteral("127.0.0.1"));
    media.media_only = true;
    config.dc_options.append(media);
    DcOption first = own(1, QStringLiteral("127.0.0.1"));
    first.is_static = true;
    config.dc_options.append(first);
    return config;
}

}  // namespace tg::mtproto
