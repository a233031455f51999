/*
 * Answers login requests against the state in call.login. send_code() files a code that sign_in()
 * consumes; sign_in() then either authorises the key or parks it in awaiting_password. For a
 * parked key, get_password() issues a challenge and check_password() verifies the proof before
 * authorising. export_authorization() and import_authorization() pass a sign-in to another key
 * through a one-time token. The handlers rely on rpc_fail() not returning: the lines after it use
 * what was just checked.
 */
#include "telegram/sim/sim_handler_util.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>

// Login, the two-step password and the session probes of the simulated server.
namespace tg::sim {
namespace {

QByteArray random_bytes(int count) {
    QByteArray out(count, '\0');
    for (int i = 0; i < count; ++i)
        out[i] = char(QRandomGenerator::system()->bounded(256));
    return out;
}

TlObject authorization(SimCall &call) {
    // The user is looked up through call.account, so callers run call.authorise() first.
    return TlObject("auth.authorization", {{"user", render_user(call.state, call.account, call.account)}});
}

TlValue send_code(SimCall &call) {
    const TlObject &r = call.request;
    if (r.get_int("api_id") <= 0 || r.get_string("api_hash").isEmpty())
        rpc_fail(400, "API_ID_INVALID");
    const QString phone = r.get_string("phone_number");
    const QString digits = digits_of(phone);
    static const QRegularExpression allowed(QStringLiteral("^\\+?[0-9 \\-()]+$"));
    // The digit count must be 7 to 15, and the written form may hold only digits, spaces, hyphens,
    // parentheses and one leading plus. A number with letters is refused however many digits it
    // has.
    if (digits.size() < 7 || digits.size() > 15 || !allowed.match(phone.trimmed()).hasMatch())
        rpc_fail(400, "PHONE_NUMBER_INVALID");
    // A number nobody owns still gets a code here; sign_in() is where it fails, with
    // PHONE_NUMBER_UNOCCUPIED.
    if (const SimUser *user = call.state.find_phone(digits); user && user->deactivated)
        rpc_fail(400, "PHONE_NUMBER_BANNED");
    SimLogin::PendingCode pending;
    // A fixed code from the login state wins. Otherwise the code is drawn from 10000 to 99998, as
    // the upper bound is exclusive, so it has five digits and no leading zero.
    pending.code = call.login.fixed_code.isEmpty()
                       ? QString::number(QRandomGenerator::system()->bounded(10000, 99999))
                       : call.login.fixed_code;
    pending.hash = QString::fromLatin1(random_bytes(9).toHex());
    pending.created = call.state.now;
    // Filed under the digits, so a second request for the same number replaces the first, and the
    // earlier hash then counts as expired.
    call.login.codes[digits] = pending;
    return TlObject("auth.sentCode",
                    {{"type", TlObject("auth.sentCodeTypeApp", {{"length", int(pending.code.size())}})},
                     {"phone_code_hash", pending.hash}});
}

TlValue sign_in(SimCall &call) {
    const TlObject &r = call.request;
    const QString digits = digits_of(r.get_string("phone_number"));
    const QString code = r.get_string("phone_code").trimmed();
    auto pending = call.login.codes.find(digits);
    if (r.get_string("phone_code_hash").isEmpty())
        rpc_fail(400, "PHONE_CODE_HASH_EMPTY");
    if (code.isEmpty())
        rpc_fail(400, "PHONE_CODE_EMPTY");
    // One error covers three cases: no code was requested, the hash belongs to another request, or
    // the code is too old. The comparison is strict, so a code exactly code_lifetime_s old still
    // passes.
    if (pending == call.login.codes.end() || pending->second.hash != r.get_string("phone_code_hash") ||
        call.state.now - pending->second.created > call.login.code_lifetime_s)
        rpc_fail(400, "PHONE_CODE_EXPIRED");
    // A wrong code leaves the entry in place, so the client can try again with the same hash.
    if (pending->second.code != code)
        rpc_fail(400, "PHONE_CODE_INVALID");
    const SimUser *user = call.state.find_phone(digits);
    if (!user || user->bot)
        rpc_fail(400, "PHONE_NUMBER_UNOCCUPIED");
    // The code is used up here even when a password is still to come; from then on the parked key
    // carries the login.
    call.login.codes.erase(pending);
    if (user->has_password) {
        // Remembers which user this key may finish signing in as. The 401 is the normal signal to
        // go on to the password step.
        call.login.awaiting_password[call.auth_key] = user->id;
        rpc_fail(401, "SESSION_PASSWORD_NEEDED");
    }
    call.authorise(user->id);
    return authorization(call);
}

qint64 password_user(SimCall &call) {
    // A signed-in key asks about its own account; otherwise the key must have been parked by
    // sign_in().
    if (call.account != 0)
        return call.account;
    auto it = call.login.awaiting_password.find(call.auth_key);
    if (it == call.login.awaiting_password.end())
        rpc_fail(401, "AUTH_KEY_UNREGISTERED");
    return it->second;
}

TlValue get_password(SimCall &call) {
    const SimUser &user = call.state.user(password_user(call));
    TlObject out("account.password", {{"new_algo", TlObject("passwordKdfAlgoUnknown")},
                                      {"new_secure_algo", TlObject("securePasswordKdfAlgoUnknown")},
                                      {"secure_random", random_bytes(32)}});
    // Without a password the answer carries no current algorithm and no challenge is stored.
    if (!user.has_password)
        return out;
    SimLogin::Challenge challenge;
    // Ids stay unique and rising despite the random part, which is 0 to 7918: counter 3 gives
    // 23757 to 31675, and counter 4 starts at 31676.
    challenge.srp_id = call.login.next_srp_id++ * 7919 + QRandomGenerator::system()->bounded(7919);
    challenge.user_id = user.id;
    challenge.challenge = srp::make_challenge(user.password_verifier, user.password_algo);
    // One challenge per key: asking again replaces the earlier one, whose srp_id is then refused.
    call.login.challenges[call.auth_key] = challenge;
    const srp::Algo &algo = user.password_algo;
    out.set("has_password", true);
    out.set("current_algo",
            TlObject("passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow",
                     {{"salt1", algo.salt1}, {"salt2", algo.salt2}, {"g", algo.g}, {"p", algo.p}}));
    out.set("srp_B", challenge.challenge.B);
    out.set("srp_id", challenge.srp_id);
    if (!user.password_hint.isEmpty())
        out.set("hint", user.password_hint);
    return out;
}

TlValue check_password(SimCall &call) {
    const qint64 user_id = password_user(call);
    const TlObject input = call.request.get_object("password");
    auto it = call.login.challenges.find(call.auth_key);
    // The user is compared as well, so a challenge made for one account cannot be answered for
    // another if the key has changed hands in between.
    if (!input.is("inputCheckPasswordSRP") || it == call.login.challenges.end() ||
        it->second.srp_id != input.get_long("srp_id") || it->second.user_id != user_id)
        rpc_fail(400, "SRP_ID_INVALID");
    // Copied because the erase below invalidates the iterator.
    const SimLogin::Challenge challenge = it->second;
    call.login.challenges.erase(it);  // one proof per challenge, right or wrong
    const SimUser &user = call.state.user(user_id);
    const srp::Proof proof{input.get_bytes("A"), input.get_bytes("M1")};
    if (!srp::check_proof(user.password_verifier, user.password_algo, challenge.challenge, proof))
        rpc_fail(400, "PASSWORD_HASH_INVALID");
    // Reached only with a valid proof. After a wrong password the key stays parked, so the client
    // can fetch a new challenge and try again.
    call.login.awaiting_password.erase(call.auth_key);
    call.authorise(user_id);
    return authorization(call);
}

TlValue log_out(SimCall &call) {
    // The entry stays with user id 0, the account value that password_user() takes as not signed
    // in.
    call.login.authorisations[call.auth_key] = 0;
    return TlObject("auth.loggedOut");
}

// Lends the session's authorisation to another data centre.
TlValue export_authorization(SimCall &call) {
    const int dc_id = call.request.get_int("dc_id");
    if (dc_id <= 0)
        rpc_fail(400, "DC_ID_INVALID");
    const qint64 id = call.login.next_export_id++;
    // The id rises with each export, so repeated exports from one key to the same data centre
    // still hash different input.
    QByteArray bytes = QCryptographicHash::hash(call.auth_key + QByteArray::number(id) + QByteArray::number(dc_id),
                                                QCryptographicHash::Sha256);
    call.login.exports[id] = SimLogin::Export{call.account, bytes};
    return TlObject("auth.exportedAuthorization", {{"id", id}, {"bytes", bytes}});
}

// Signs a new key in with an authorisation another data centre lent.
TlValue import_authorization(SimCall &call) {
    auto it = call.login.exports.find(call.request.get_long("id"));
    if (it == call.login.exports.end() || it->second.bytes != call.request.get_bytes("bytes"))
        rpc_fail(400, "AUTH_BYTES_INVALID");
    const qint64 user_id = it->second.user_id;
    // A token works once. Wrong bytes fail above without using it up, and the user id is copied
    // out before the entry goes.
    call.login.exports.erase(it);
    call.authorise(user_id);
    return authorization(call);
}

TlValue get_state(SimCall &call) {
    int unread = 0;
    // The total is summed over the account's dialogs on each call; qts and seq are reported as
    // constant zeros.
    for (const PeerKey &peer : call.state.dialog_order(call.account))
        unread += call.state.unread_count(call.account, peer);
    return TlObject("updates.state", {{"pts", call.state.account_pts(call.account)},
                                      {"qts", 0},
                                      {"date", int(call.state.now)},
                                      {"seq", 0},
                                      {"unread_count", unread}});
}

}  // namespace

// The keys are the request names as the client sends them, so a handler is found only under the
// exact spelling used here.
void register_auth_handlers(SimHandlerTable &table) {
    table.insert("auth.sendCode", send_code);
    table.insert("auth.signIn", sign_in);
    table.insert("account.getPassword", get_password);
    table.insert("auth.checkPassword", check_password);
    table.insert("auth.logOut", log_out);
    table.insert("updates.getState", get_state);
    table.insert("auth.exportAuthorization", export_authorization);
    table.insert("auth.importAuthorization", import_authorization);
}

}  // namespace tg::sim
