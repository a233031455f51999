/*
 * Runs the simulated Telegram server: it holds the world's state, sign-ins, open connections,
 * injected faults and request records behind one mutex. A connection attaches with an auth key and
 * a mailbox, then sends requests to handle, which unwraps and records them, applies faults and
 * account checks, and calls the handler registered for the method. Code that steers the world
 * changes its data through mutate. On both paths the clock is synchronised first, the change
 * queues its updates in the state, and _deliver_pushes logs them and sends them to the mailboxes
 * of the accounts concerned. A change that throws has its queued updates discarded.
 */
#include "telegram/sim/sim_world.h"

#include "core/logger.h"
#include "telegram/sim/sim_bots.h"
#include "telegram/sim/sim_render.h"
#include "telegram/text_util.h"
#include "telegram/tl/tl_codec.h"
#include "telegram/tl/tl_error.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <algorithm>
#include <limits>

namespace tg::sim {
namespace {

// Used when an injected fault carries no code of its own. The name alone decides: FLOOD_WAIT_30
// gives 420, CHAT_WRITE_FORBIDDEN gives 403, and a name that matches nothing gives 400.
int default_code(const QString &error) {
    if (error.startsWith(QLatin1String("FLOOD_WAIT_")) || error == QLatin1String("FROZEN_METHOD_INVALID") ||
        error.startsWith(QLatin1String("SLOWMODE_WAIT_")))
        return 420;
    if (error.startsWith(QLatin1String("AUTH_KEY_")) || error == QLatin1String("SESSION_REVOKED") ||
        error.startsWith(QLatin1String("USER_DEACTIVATED")) || error == QLatin1String("SESSION_EXPIRED"))
        return 401;
    if (error.endsWith(QLatin1String("_FORBIDDEN")) || error.contains(QLatin1String("PRIVACY")))
        return 403;
    if (error.startsWith(QLatin1String("INTERNAL")) || error.endsWith(QLatin1String("_TIMEOUT")))
        return 500;
    return 400;
}

QByteArray rpc_error(int code, const QString &name) {
    return tl_serialize(TlObject("rpc_error", {{"error_code", code}, {"error_message", name}}));
}

// The generator writes whole 32-bit words, so the key's size must stay a multiple of four: 256
// bytes are filled as 64 words.
QByteArray random_key() {
    QByteArray key(256, '\0');
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(key.data()),
                                         reinterpret_cast<quint32 *>(key.data() + key.size()));
    return key;
}

// A new basic group or channel without a creation date is created now, and enters the dialog list
// of every member the world runs as an account.
template <typename Group>
void add_group(SimState &s, std::map<qint64, Group> &table, Group group, const PeerKey &key) {
    if (group.date == 0)
        group.date = s.now;
    // Compiled only for groups that have a message box of their own, that is channels; a basic
    // group has no pts here. A higher pts set by the caller is kept.
    if constexpr (requires { group.box.pts; })
        group.box.pts = std::max(group.box.pts, s.pts_base);
    table[group.id] = group;
    for (qint64 member : group.members)
        if (s.accounts.count(member))
            s.account(member).dialogs[key].order_date = group.date;
}

}  // namespace

// Sets no code, so handle derives one from the error name through default_code whenever the code
// is zero.
SimFault SimFault::rpc(QString error, QString method, qint64 account, bool one_shot) {
    SimFault f;
    f.kind = Kind::RpcError;
    f.error = std::move(error);
    f.method = std::move(method);
    f.account = account;
    f.one_shot = one_shot;
    return f;
}

SimFault SimFault::drop(QString method, qint64 account, bool one_shot) {
    SimFault f;
    f.kind = Kind::DropConnection;
    f.method = std::move(method);
    f.account = account;
    f.one_shot = one_shot;
    return f;
}

SimFault SimFault::timeout(QString method, qint64 account, bool one_shot) {
    SimFault f = drop(std::move(method), account, one_shot);
    f.kind = Kind::Timeout;
    return f;
}

QString SimWorld::server_address() {
    return QStringLiteral("sim.tessaline.invalid");
}

// Handlers fill one table keyed by method name, which handle searches. The final sync gives the
// state a valid time before the first call.
SimWorld::SimWorld(std::shared_ptr<TelegramClock> clock, QByteArray secret)
    : _clock(std::move(clock)), _state(std::move(secret)) {
    register_auth_handlers(_handlers);
    register_peer_handlers(_handlers);
    register_dialog_handlers(_handlers);
    register_message_handlers(_handlers);
    register_media_handlers(_handlers);
    register_chat_handlers(_handlers);
    register_profile_handlers(_handlers);
    register_bot_handlers(_handlers);
    register_update_handlers(_handlers);
    _sync_time();
}

SimWorld::~SimWorld() = default;

// The caller must hold the lock; only the constructor, which nobody else can reach yet, runs it
// without. Both time fields come from a single clock reading, so they agree: 1500 ms gives second
// 1.
void SimWorld::_sync_time() {
    _state.now_ms = _clock->now_ms();
    _state.now = _state.now_ms / 1000;
    // Answers held back reach every connection of their chat, whoever's call noticed the time.
    if (sim_post_due_answers(_state))
        _deliver_pushes(0);
}

// Runs `change` under the lock at the current time and delivers what it queued to every
// connection. If it throws, its queued updates are dropped and the exception reaches the caller,
// but data it had already written is not rolled back.
void SimWorld::mutate(const std::function<void(SimState &)> &change) {
    std::lock_guard lock(_mutex);
    _sync_time();
    try {
        change(_state);
    } catch (...) {
        _state.pushes.clear();
        throw;
    }
    _deliver_pushes(0);
}

void SimWorld::add_user(const SimUser &user) {
    mutate([&](SimState &s) {
        s.users[user.id] = user;
        // A bot is a user without an account record, so it gets no dialogs of its own here.
        if (!user.bot)
            s.account(user.id);
    });
}

void SimWorld::set_password(qint64 user_id, const QString &password, const QString &hint) {
    // The key derivation is slow on purpose; do it outside the lock.
    const srp::Algo algo = srp::new_algo();
    const QByteArray verifier = srp::verifier(password, algo);
    mutate([&](SimState &s) {
        SimUser &u = s.user(user_id);
        // An empty password switches the check off through this flag alone; an algorithm and
        // verifier are stored all the same.
        u.has_password = !password.isEmpty();
        u.password_hint = hint;
        u.password_algo = algo;
        u.password_verifier = verifier;
    });
}

void SimWorld::add_chat(const SimChat &chat) {
    mutate([&](SimState &s) { add_group(s, s.chats, chat, PeerKey::chat(chat.id)); });
}

void SimWorld::add_channel(const SimChannel &channel) {
    mutate([&](SimState &s) { add_group(s, s.channels, channel, PeerKey::channel(channel.id)); });
}

SimPosted SimWorld::post(qint64 sender, const PeerKey &target, const SimContent &content, qint64 date) {
    SimPosted posted;
    mutate([&](SimState &s) { posted = s.post(sender, target, content, date); });
    return posted;
}

void SimWorld::read(qint64 reader, const PeerKey &peer, int max_id) {
    mutate([&](SimState &s) { s.read_history(reader, peer, max_id); });
}

void SimWorld::typing(qint64 actor, const PeerKey &peer) {
    mutate([&](SimState &s) { s.typing(actor, peer, TlObject("sendMessageTypingAction")); });
}

void SimWorld::set_deactivated(qint64 user_id, bool deactivated) {
    mutate([&](SimState &s) { s.user(user_id).deactivated = deactivated; });
}

void SimWorld::set_status(qint64 user_id, const SimStatus &status) {
    mutate([&](SimState &s) {
        SimStatus stamped = status;
        if (stamped.kind == StatusKind::Online)
            stamped.was_online = s.now;  // online until a few minutes from now
        s.user(user_id).status = stamped;
        const PeerKey them = PeerKey::user(user_id);
        for (const auto &[account, data] : s.accounts) {
            // Only accounts that have a dialog with the user hear of the change, and the user's
            // own account does not.
            if (account == user_id || !data.dialogs.count(them))
                continue;
            s.pushes.push_back(
                {account,
                 TlObject("updateUserStatus", {{"user_id", user_id}, {"status", render_status(stamped)}}),
                 {them}});
        }
    });
}

// The key is stable for an account, so repeated calls return the same one. A call after
// revoke_sessions signs that key in again.
QByteArray SimWorld::authorize(qint64 user_id) {
    std::lock_guard lock(_mutex);
    const QByteArray key = _state.session_key(user_id);
    _login.authorisations[key] = user_id;
    _state.account(user_id);
    return key;
}

// Keys are kept with account 0 rather than erased: open connections stay open but count as signed
// out, and attach, finding the key known, does not look it up among the remembered ones.
// Remembered digests go too, so a key not yet seen by this world cannot sign in through them.
void SimWorld::revoke_sessions(qint64 user_id) {
    std::lock_guard lock(_mutex);
    for (auto &[key, user] : _login.authorisations)
        if (user == user_id)
            user = 0;
    std::erase_if(_login.remembered, [user_id](const auto &entry) { return entry.second == user_id; });
}

// Account 0 means every connection, signed in or not. Each mailbox is told before its entry goes.
void SimWorld::drop_connections(qint64 account) {
    std::lock_guard lock(_mutex);
    for (auto it = _connections.begin(); it != _connections.end();) {
        if (account == 0 || _account_of(it->second.auth_key) == account) {
            it->second.mailbox->drop(QStringLiteral("Connection closed by the server"));
            it = _connections.erase(it);
        } else {
            ++it;
        }
    }
}

// Here 0 is not a wildcard, unlike in drop_connections: it counts the connections whose key is not
// signed in.
int SimWorld::connection_count(qint64 account) const {
    std::lock_guard lock(_mutex);
    int count = 0;
    for (const auto &[id, c] : _connections)
        if (_account_of(c.auth_key) == account)
            ++count;
    return count;
}

// Counts attachments under the account the key had at that moment. A connection that signs in
// later stays counted under 0, and closing one does not lower the number.
int SimWorld::connections_opened(qint64 account) const {
    std::lock_guard lock(_mutex);
    auto it = _connections_opened.find(account);
    return it == _connections_opened.end() ? 0 : it->second;
}

void SimWorld::set_sign_in_listener(std::function<void(const QByteArray &, qint64)> listener) {
    std::lock_guard lock(_mutex);
    _login.on_signed_in = std::move(listener);
}

// `key_digest` must be the SHA-256 of the auth key, since attach hashes an unknown key that way to
// find its user.
void SimWorld::remember_sign_in(const QByteArray &key_digest, qint64 user_id) {
    std::lock_guard lock(_mutex);
    _login.remembered[key_digest] = user_id;
}

void SimWorld::set_login_code(const QString &code) {
    std::lock_guard lock(_mutex);
    _login.fixed_code = code;
}

void SimWorld::set_code_lifetime(int seconds) {
    std::lock_guard lock(_mutex);
    _login.code_lifetime_s = seconds;
}

QString SimWorld::last_login_code(const QString &phone) const {
    std::lock_guard lock(_mutex);
    auto it = _login.codes.find(digits_of(phone));
    return it == _login.codes.end() ? QString() : it->second.code;
}

void SimWorld::inject_fault(const SimFault &fault) {
    std::lock_guard lock(_mutex);
    _faults.append(fault);
}

void SimWorld::clear_faults() {
    std::lock_guard lock(_mutex);
    _faults.clear();
}

void SimWorld::set_latency(std::chrono::milliseconds latency) {
    std::lock_guard lock(_mutex);
    _latency = latency;
}

void SimWorld::set_account_latency(qint64 account, std::chrono::milliseconds latency) {
    std::lock_guard lock(_mutex);
    _account_latency[account] = latency;
}

void SimWorld::set_connect_latency(std::chrono::milliseconds latency) {
    std::lock_guard lock(_mutex);
    _connect_latency = latency;
}

std::chrono::milliseconds SimWorld::connect_latency() const {
    std::lock_guard lock(_mutex);
    return _connect_latency;
}

QList<SimRequestRecord> SimWorld::requests() const {
    std::lock_guard lock(_mutex);
    return QList<SimRequestRecord>(_requests.begin(), _requests.end());
}

// Account 0 sums over all accounts. The counts are kept apart from the records, so they still
// include requests trimmed from the record list.
int SimWorld::request_count(const QString &method, qint64 account) const {
    std::lock_guard lock(_mutex);
    if (account != 0) {
        const auto found = _request_counts.find({method, account});
        return found == _request_counts.end() ? 0 : found->second;
    }
    int count = 0;
    // Keys sort by method, then account, so a method's entries are adjacent. Starting at the
    // smallest possible account id finds the first of them, and the walk ends when the method
    // changes.
    for (auto it = _request_counts.lower_bound({method, std::numeric_limits<qint64>::min()});
         it != _request_counts.end() && it->first.first == method; ++it)
        count += it->second;
    return count;
}

void SimWorld::clear_requests() {
    std::lock_guard lock(_mutex);
    _requests.clear();
    _request_counts.clear();
}

void SimWorld::set_request_record_limit(int limit) {
    std::lock_guard lock(_mutex);
    // At least one record must survive trimming, because handle reads the newest record's method
    // right after it trims.
    _request_record_limit = std::max(1, limit);
    while (int(_requests.size()) > _request_record_limit)
        _requests.pop_front();
}

// Returns 0 both for an unknown key and for one that is known but not signed in. The caller holds
// the lock.
qint64 SimWorld::_account_of(const QByteArray &auth_key) const {
    auto it = _login.authorisations.find(auth_key);
    return it == _login.authorisations.end() ? 0 : it->second;
}

// Opens a connection. An empty key stands for a client without one and is replaced by a fresh
// random key, which the caller gets back along with the connection id.
SimWorld::Attached SimWorld::attach(const QByteArray &auth_key, std::shared_ptr<SimMailbox> mailbox) {
    std::lock_guard lock(_mutex);
    const QByteArray key = auth_key.isEmpty() ? random_key() : auth_key;
    // Runs before the new connection is stored, so a match is always another open connection with
    // the same key. One match is enough, and it is noted once.
    for (const auto &[id, c] : _connections)
        if (c.auth_key == key) {
            sim_note_key_reuse(_state, _account_of(key), key);
            break;
        }
    // Remembered sign-ins are consulted only the first time a key is seen; afterwards the entry in
    // authorisations decides, including a 0 left by a revocation.
    if (!_login.authorisations.count(key)) {
        auto remembered = _login.remembered.find(QCryptographicHash::hash(key, QCryptographicHash::Sha256));
        _login.authorisations[key] = remembered == _login.remembered.end() ? 0 : remembered->second;
    }
    const int id = _next_connection++;
    _connections[id] = Connection{key, std::move(mailbox)};
    ++_connections_opened[_account_of(key)];
    return {id, key};
}

void SimWorld::detach(int connection_id) {
    std::lock_guard lock(_mutex);
    _connections.erase(connection_id);
}

// The earliest injected fault that fits wins; account 0 and an empty method fit anything. A fault
// that is not one-shot stays and hides later ones for the same calls until clear_faults.
std::optional<SimFault> SimWorld::_take_fault(qint64 account, const QString &method) {
    for (int i = 0; i < _faults.size(); ++i) {
        const SimFault &f = _faults[i];
        if ((f.account != 0 && f.account != account) || (!f.method.isEmpty() && f.method != method))
            continue;
        // Copied before removal, because `f` refers into the list that removeAt changes.
        SimFault out = f;
        if (f.one_shot)
            _faults.removeAt(i);
        return out;
    }
    return std::nullopt;
}

// Answers one request with the lock held throughout. The order of the checks decides which error a
// client sees: injected faults first, then the account's refusals, a missing sign-in,
// deactivation, and last an unknown method.
SimReply SimWorld::handle(int connection_id, const QByteArray &bytes) {
    std::lock_guard lock(_mutex);
    _sync_time();
    auto conn = _connections.find(connection_id);
    if (conn == _connections.end())
        return {SimReply::Kind::Drop, {}, {}};
    const QByteArray key = conn->second.auth_key;
    const qint64 account = _account_of(key);

    SimReply reply;
    auto latency = _account_latency.find(account);
    // An account's own latency replaces the general one; the two are not added.
    reply.latency = latency == _account_latency.end() ? _latency : latency->second;

    TlObject outer;
    try {
        outer = tl_parse_request(bytes);
    } catch (const TlError &error) {
        LOGGER.warning(QStringLiteral("sandbox"), QStringLiteral("unreadable request"), error.text());
        reply.bytes = rpc_error(400, QStringLiteral("INPUT_REQUEST_INVALID"));
        return reply;
    }
    TlObject request = outer;
    // Wrappers may be nested, as in invokeWithLayer around initConnection around the real query,
    // so they are peeled until the method itself is left.
    while (request.is("invokeWithLayer") || request.is("initConnection") ||
           request.is("invokeWithoutUpdates"))
        request = request.get_object("query");
    const QByteArray method = request.name();
    // Recorded before any check, so requests that are then refused or hit by a fault are counted
    // too. Unreadable bytes never get this far.
    _requests.push_back({account, QString::fromLatin1(method), request, _clock->now_ms()});
    while (int(_requests.size()) > _request_record_limit)
        _requests.pop_front();
    ++_request_counts[{_requests.back().method, account}];

    if (auto fault = _take_fault(account, QString::fromLatin1(method))) {
        if (fault->kind == SimFault::Kind::DropConnection) {
            // `conn` is invalid from here on; the Drop reply tells the caller that the connection
            // is gone.
            _connections.erase(conn);
            return {SimReply::Kind::Drop, {}, reply.latency};
        }
        if (fault->kind == SimFault::Kind::Timeout)
            return {SimReply::Kind::Hang, {}, reply.latency};
        reply.bytes = rpc_error(fault->code ? fault->code : default_code(fault->error), fault->error);
        return reply;
    }

    if (auto refusal = sim_account_refusal(_state, key, account, method, request)) {
        reply.bytes = rpc_error(refusal->code, refusal->name);
        return reply;
    }
    if (account == 0 && !sim_method_allowed_unauthorised(method)) {
        reply.bytes = rpc_error(401, QStringLiteral("AUTH_KEY_UNREGISTERED"));
        return reply;
    }
    if (account != 0) {
        const SimUser *user = _state.find_user(account);
        if (user && user->deactivated) {
            reply.bytes = rpc_error(401, QStringLiteral("USER_DEACTIVATED"));
            return reply;
        }
    }
    auto handler = _handlers.constFind(method);
    if (handler == _handlers.constEnd()) {
        reply.bytes = rpc_error(400, QStringLiteral("INPUT_METHOD_INVALID"));
        return reply;
    }
    SimCall call{_state, _login, key, account, request, method};
    try {
        const TlValue answer = (*handler)(call);
        reply.bytes = tl_serialize_result(outer, answer);
    } catch (const SimRpcError &error) {
        _state.pushes.clear();
        reply.bytes = rpc_error(error.code, error.name);
        return reply;
    } catch (const std::exception &error) {
        _state.pushes.clear();
        LOGGER.error(QStringLiteral("sandbox"), QStringLiteral("simulated server fault"),
                     QString::fromLatin1(method) + QStringLiteral(": ") + QString::fromUtf8(error.what()));
        reply.bytes = rpc_error(500, QStringLiteral("INTERNAL_SERVER_ERROR"));
        return reply;
    }
    // For most of the world's steering calls nobody is left out, but here the calling connection
    // may be skipped. The account's other connections still get the update, and it is logged in
    // either case.
    _deliver_pushes(sim_pushes_reach_caller(method) ? 0 : connection_id);
    return reply;
}

// Empties the queue, sending each account its updates as one container. Must run under the lock; 0
// leaves no connection out.
void SimWorld::_deliver_pushes(int exclude_connection) {
    if (_state.pushes.empty())
        return;
    // Logging comes before the queue is cleared below, or getDifference would have nothing to
    // replay.
    _state.log_pushes();
    std::map<qint64, std::pair<TlVector, std::vector<PeerKey>>> per_account;
    for (const SimPush &push : _state.pushes) {
        auto &[updates, peers] = per_account[push.account];
        updates.append(push.update);
        peers.insert(peers.end(), push.mentions.begin(), push.mentions.end());
    }
    _state.pushes.clear();
    for (const auto &[account, content] : per_account) {
        QByteArray bytes;
        for (const auto &[id, c] : _connections) {
            if (id == exclude_connection || _account_of(c.auth_key) != account || account == 0)
                continue;
            // Rendered on the first matching connection and reused for the account's others; an
            // account with none costs no rendering and catches up from the log.
            if (bytes.isEmpty())
                bytes = tl_serialize(render_updates(_state, account, content.first, content.second));
            c.mailbox->deliver(bytes);
        }
    }
}

}  // namespace tg::sim
