/*
 * Changes the account's own name, bio and username, and sets notifications and blocking for other
 * peers. The methods that take a peer resolve it with get_input_entity first, so an unknown peer
 * throws before any change is sent. The outcome is the server's answer; no local state is altered
 * here.
 */
#include "telegram/client/telegram_client.h"
#include "telegram/client/tl_peers.h"
#include "telegram/errors.h"

// The own profile, per-peer notify settings and blocking.
namespace tg {

QCoro::Task<TlObject> TelegramClient::update_profile(std::optional<QString> first_name,
                                                     std::optional<QString> last_name,
                                                     std::optional<QString> about, OpContext ctx) {
    TlObject request("account.updateProfile");
    // A field without a value is left out of the request and stays as it is, while an empty string
    // is sent as a new value.
    if (first_name)
        request.set("first_name", *first_name);
    if (last_name)
        request.set("last_name", *last_name);
    if (about)
        request.set("about", *about);
    co_return (co_await invoke(request, ctx)).to_object();
}

QCoro::Task<TlObject> TelegramClient::update_username(QString username, OpContext ctx) {
    // Trimmed before the signs are removed, so " @@name " becomes "name". An empty result is sent
    // too, which is how Telegram drops a username.
    QString name = username.trimmed();
    while (name.startsWith(QLatin1Char('@')))
        name.remove(0, 1);
    const TlObject request("account.updateUsername", {{"username", name}});
    co_return (co_await invoke(request, ctx)).to_object();
}

QCoro::Task<void> TelegramClient::set_notify_settings(PeerRef peer, int mute_until, bool silent,
                                                      OpContext ctx) {
    const TlObject input = co_await get_input_entity(peer, ctx);
    // mute_until is a point in Unix time, not a duration. Both fields go out on each call, so a
    // caller changing one must pass the current value of the other.
    const TlObject settings("inputPeerNotifySettings", {{"mute_until", mute_until}, {"silent", silent}});
    const TlObject request(
        "account.updateNotifySettings",
        {{"peer", TlObject("inputNotifyPeer", {{"peer", input}})}, {"settings", settings}});
    co_await invoke(request, ctx);
}

QCoro::Task<bool> TelegramClient::block(PeerRef peer, OpContext ctx) {
    const TlObject input = co_await get_input_entity(peer, ctx);
    const TlObject request("contacts.block", {{"id", input}});
    co_return (co_await invoke(request, ctx)).to_bool();
}

QCoro::Task<bool> TelegramClient::unblock(PeerRef peer, OpContext ctx) {
    const TlObject input = co_await get_input_entity(peer, ctx);
    const TlObject request("contacts.unblock", {{"id", input}});
    co_return (co_await invoke(request, ctx)).to_bool();
}

}  // namespace tg
