#pragma once

#include "core/async/async_guard.h"
#include "core/async/op_context.h"
#include "telegram/backend.h"
#include "telegram/client/device_profile.h"
#include "telegram/client/entity_cache.h"
#include "telegram/client/keyboard.h"
#include "telegram/client/peer_ref.h"
#include "telegram/client/telegram_event.h"
#include "telegram/client/update_box.h"
#include "telegram/errors.h"
#include "telegram/session/session_records.h"
#include "telegram/session/session_writer.h"
#include "telegram/tl/tl_object.h"
#include "telegram/tl/tl_value.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

class AsyncSemaphore;

namespace tg {
class FloodRegistry;
class SessionStore;
class TelegramClock;
class DialogIterator;
struct Dialog;

// How a client is built. The defaults are the values the program runs with.
struct ClientSettings {
    qint64 api_id = 0;
    QString api_hash;
    // The session file's path without ".session" (the store appends it); empty: a session kept in
    // memory only.
    QString session_path;
    std::optional<ProxySettings> proxy;  // none: a direct connection
    // Sent in initConnection on every connection of this client.
    DeviceProfile device = DeviceProfile::defaults();
    std::chrono::milliseconds request_timeout{12000};
    int connection_retries = 5;
    int request_retries = 5;
    std::chrono::milliseconds retry_delay{2000};
    // FLOOD_WAIT answers of at most this many seconds are slept through and the request repeated;
    // longer ones reach the caller.
    int flood_sleep_threshold = 60;
    bool auto_reconnect = true;
    // The home data centre's IPv6 addresses (from the configuration Telegram gave) are tried first
    // instead of only when its IPv4 address cannot be reached.
    bool prefer_ipv6 = false;
    // Empty: the process default (the sandbox world, or the network transport).
    BackendFactory backend_factory;
    // Empty: real time.
    std::shared_ptr<TelegramClock> clock;
    // How often the client looks whether updates went quiet for 15 minutes (it then asks Telegram
    // for what it may have missed).
    std::chrono::milliseconds idle_check_interval{60000};
    // Where the session file is written (peers learnt from answers, the own id, the home data
    // centre); empty: the background session writers. Never the client's own thread.
    SessionWriteExecutor session_write_executor;
};

// Telegram's client library for this program: one account's connection, its login, its dialogs,
// messages and peers, raw requests and update events.
//
// Thread: the thread that creates it (its event loop must run). It delivers events there, and every
// member is called there; several calls may be in flight at once (requests are pipelined). Each call
// takes an OpContext whose token cancels it where it stands, including retry pauses and flood-wait
// sleeps. Failures: TelegramError for Telegram's answers, TransportError texts for the connection,
// TimeoutError when no answer came within the request time-out after every retry, CancelledError,
// SessionStoreError for a session file that cannot be opened (its text says "database is locked"
// when another connection holds it).
class TelegramClient : public QObject {
    Q_OBJECT
public:
    explicit TelegramClient(ClientSettings settings, QObject *parent = nullptr);
    ~TelegramClient() override;

    const ClientSettings &settings() const { return _settings; }

    // --- lifecycle ------------------------------------------------------------------------------
    // Opens the session file and connects (with the connection retries). Completes when connected.
    // Single-flight: callers that arrive while an attempt runs (a request's reconnect, the automatic
    // reconnect after a drop, another caller) share that attempt and its outcome; a caller that gives
    // up leaves it running for the others, and the attempt stops when nobody waits for it any more.
    QCoro::Task<void> connect(OpContext ctx = {});
    // Ends the connection; pending calls fail, and so do retry pauses and flood-wait sleeps. Never
    // throws.
    QCoro::Task<void> disconnect();
    bool is_connected() const;
    // The data-centre table the server gave this connection (empty before it came, and over the
    // simulation).
    std::optional<DcConfig> dc_config() const;
    // `query` wrapped as the first request of a connection must be: invokeWithLayer(our layer,
    // initConnection(api id, device, system and app version, languages, query)).
    static TlObject with_connection_init(qint64 api_id, const TlObject &query,
                                         const DeviceProfile &device = DeviceProfile::defaults());
    // Whether the session is signed in (asks the server once; answered from memory afterwards).
    QCoro::Task<bool> is_user_authorized(OpContext ctx = {});
    // The own user; nothing when the session is not signed in.
    QCoro::Task<std::optional<TlObject>> get_me(OpContext ctx = {});
    // Closes the session file after writing what is still queued for it (on this thread, after a
    // write in progress on the writer's thread, so only writes not yet done cost time here). Errors
    // are swallowed; the client cannot connect again afterwards.
    void close_session_store();
    // The same on a worker, so the caller's thread never waits for those writes: the client stops
    // writing at once, the task ends once the file is closed.
    QCoro::Task<void> close_session_store_async();
    // Flood waits of at most this many seconds are slept through (the settings' value by default;
    // a call whose OpContext carries its own threshold uses that one).
    void set_flood_sleep_threshold(int seconds) { _settings.flood_sleep_threshold = seconds; }

    // --- login ----------------------------------------------------------------------------------
    // auth.sendCode; the answer's phone_code_hash.
    QCoro::Task<QString> send_code(QString phone, OpContext ctx = {});
    // auth.signIn with the code; the signed-in user. SESSION_PASSWORD_NEEDED when a two-step
    // password is set.
    QCoro::Task<TlObject> sign_in_code(QString phone, QString code, QString phone_code_hash,
                                       OpContext ctx = {});
    // The two-step password check (account.getPassword, SRP proof, auth.checkPassword). When the
    // server no longer knows the password state the proof was made for (SRP_ID_INVALID), the state
    // is read again and the check made once more.
    QCoro::Task<TlObject> sign_in_password(QString password, OpContext ctx = {});

    // --- dialogs --------------------------------------------------------------------------------
    // Dialogs in Telegram's order, fetched page by page as the caller advances; stop at any time.
    DialogIterator iter_dialogs(std::optional<int> limit = std::nullopt);
    QCoro::Task<QList<Dialog>> get_dialogs(std::optional<int> limit = std::nullopt, OpContext ctx = {});

    // --- messages -------------------------------------------------------------------------------
    // The latest `limit` messages, newest first.
    QCoro::Task<QList<TlObject>> get_messages(PeerRef peer, int limit, OpContext ctx = {});
    // Messages with id above `min_id`, oldest first, at most `limit`.
    QCoro::Task<QList<TlObject>> get_messages_after(PeerRef peer, int min_id, int limit, OpContext ctx = {});
    // One message; nothing when it does not exist.
    QCoro::Task<std::optional<TlObject>> get_message_by_id(PeerRef peer, int id, OpContext ctx = {});
    // The message `message` replies to; nothing when none.
    QCoro::Task<std::optional<TlObject>> get_reply_message(TlObject message, OpContext ctx = {});
    // Server-side search, newest first.
    QCoro::Task<QList<TlObject>> search_messages(PeerRef peer, QString query, int limit, OpContext ctx = {});
    // Sends text (no formatting entities); reply_to 0 for none. The sent message.
    QCoro::Task<TlObject> send_message(PeerRef peer, QString text, int reply_to = 0, OpContext ctx = {});
    // The edited message as the server answered it.
    QCoro::Task<TlObject> edit_message(PeerRef peer, int id, QString text, OpContext ctx = {});
    // messages.updatePinnedMessage.
    QCoro::Task<void> pin_message(PeerRef peer, int id, bool silent = true, bool pm_oneside = false,
                                  OpContext ctx = {});
    QCoro::Task<void> delete_messages(PeerRef peer, QList<int> ids, bool revoke = true, OpContext ctx = {});
    // messages.deleteHistory for users and basic groups (channels: leaving is the caller's step).
    QCoro::Task<void> delete_dialog(PeerRef peer, bool revoke, OpContext ctx = {});
    // Marks the whole history (or up to max_id) read: messages.readHistory or channels.readHistory.
    QCoro::Task<void> send_read_acknowledge(PeerRef peer, int max_id = 0, OpContext ctx = {});
    // messages.setTyping with the typing action.
    QCoro::Task<void> send_typing(PeerRef peer, OpContext ctx = {});

    // --- media and files (telegram_client_media.cpp) ---------------------------------------------
    // Sends one local file, with a caption ("" for none) and a reply (0 for none): pictures as photos
    // (above Telegram's 10 MB photo limit as documents), GIFs as animations, videos as videos (by
    // suffix, see upload_kind_for), anything else, or everything with force_document, as a plain
    // document. The sent message.
    QCoro::Task<TlObject> send_file(PeerRef peer, QString path, QString caption = {}, int reply_to = 0,
                                    bool force_document = false, OpContext ctx = {});
    // Several files as albums of at most ten (messages.sendMultiMedia), the caption on the first one.
    // Photos and videos group as they are; any other mix goes as documents, the one album Telegram
    // accepts for it. One path is the same as send_file. The sent messages, in the files' order.
    QCoro::Task<QList<TlObject>> send_files(PeerRef peer, QStringList paths, QString caption = {},
                                            int reply_to = 0, OpContext ctx = {});
    // Uploads a local file in 512 KB parts (upload.saveBigFilePart above 10 MB); the InputFile
    // (inputFile / inputFileBig) that media and profile photo requests take.
    QCoro::Task<TlObject> upload_file(QString path, OpContext ctx = {});
    QCoro::Task<TlObject> upload_bytes(QByteArray data, QString name, OpContext ctx = {});
    // Downloads into `target` (folders created; the file appears whole or not at all) and answers the
    // target, or "" when there is nothing to download. With keep_existing an existing target is
    // answered as it is, without a transfer. FILE_REFERENCE_EXPIRED reaches the caller (fetch the
    // message again for fresh references).
    // The media of a Message, MessageMedia, Photo or Document: a photo's largest size, a document's file.
    QCoro::Task<QString> download_media(TlObject source, QString target, bool keep_existing = false,
                                        OpContext ctx = {});
    // The largest thumbnail (largest_thumb) of a message's photo or document, a Photo or a Document.
    QCoro::Task<QString> download_thumb_largest(TlObject source, QString target, bool keep_existing = false,
                                                OpContext ctx = {});
    QCoro::Task<QString> download_document(TlObject document, QString target, bool keep_existing = false,
                                           OpContext ctx = {});
    // The profile photo of a user, basic group or channel ("me" for the own one); "" when it has none.
    QCoro::Task<QString> download_profile_photo(PeerRef peer, QString target, bool big = true,
                                                bool keep_existing = false, OpContext ctx = {});
    // messages.getCustomEmojiDocuments; unknown ids are left out.
    QCoro::Task<QList<TlObject>> get_custom_emoji_documents(QList<qint64> document_ids, OpContext ctx = {});

    // --- data centres for files (telegram_client_dcs.cpp) ------------------------------------------
    // Runs `request` on data centre `dc_id`: on the home connection for the home (or 0, or over a
    // backend that opens no connections of its own, which serves every data centre), else on one there
    // signed in with an authorisation exported from home. That connection is made on first use and
    // kept; its key is remembered for the rest of the process, so later clients of the session skip
    // the export. Flood waits and retries as invoke(); FILE_MIGRATE reaches the caller.
    QCoro::Task<TlValue> invoke_on_dc(int dc_id, TlObject request, OpContext ctx = {});
    // A permit for one file part request on data centre `dc_id` (0: home). A few per data centre at
    // a time, shared by every transfer of the client, so parallel parts never flood one centre.
    QCoro::Task<AsyncGuard> file_part_slot(int dc_id, CancelToken token);
    // The session's home data centre (0 before the session file named one).
    int home_dc() const { return _dc.dc_id; }

    // --- peers ----------------------------------------------------------------------------------
    // The input peer (InputPeerUser/Chat/Channel/Self), from the cache or by asking the server for
    // usernames, phone numbers and links. Unknown typed peers are not looked up: a peer must have
    // been seen before.
    QCoro::Task<TlObject> get_input_entity(PeerRef peer, OpContext ctx = {});
    // The full User / Chat / Channel object (asks the server).
    QCoro::Task<TlObject> get_entity(PeerRef peer, OpContext ctx = {});
    // The entity of a marked id known to the cache, fetched when only its row is known. Throws when
    // the id was never seen.
    QCoro::Task<TlObject> get_cached_entity(qint64 marked_id, OpContext ctx = {});
    // What the cache holds for a marked id right now (no request).
    std::optional<EntityCache::Entry> cached(qint64 marked_id) const;
    qint64 self_id() const { return _entities.self_id(); }

    // The chat and the sender of an event or a message, for handlers that need them whole: the
    // event's own object, else what the cache knows now (it may have learnt the peer since), else
    // fetched (the message asked for again, whose answer carries the peers it refers to; a peer the
    // session file knows only as a row is fetched in full). Null when Telegram gives nothing; errors
    // of the requests (transport, cancellation) pass on. A channel post's sender is the channel.
    QCoro::Task<TlObject> get_chat(TelegramEvent event, OpContext ctx = {});
    QCoro::Task<TlObject> get_sender(TelegramEvent event, OpContext ctx = {});
    QCoro::Task<TlObject> get_chat(TlObject message, OpContext ctx = {});
    QCoro::Task<TlObject> get_sender(TlObject message, OpContext ctx = {});

    // --- buttons (telegram_client_buttons.cpp) ---------------------------------------------------
    // Presses the button at (row, column) of a fetched message (message_buttons() places): a callback
    // button asks the bot (messages.getBotCallbackAnswer); URL, user-profile and switch-inline buttons
    // answer their target without a request; a reply-keyboard text button sends its text to the chat.
    // AppError when the message has no such button or the button does nothing a client can do.
    QCoro::Task<ButtonAnswer> click(TlObject message, int row, int column, OpContext ctx = {});

    // --- groups and channels (telegram_client_chats.cpp) -----------------------------------------
    // channels.joinChannel; the joined Channel (already a member: the same, without error).
    QCoro::Task<TlObject> join_channel(PeerRef channel, OpContext ctx = {});
    // messages.importChatInvite with the hash of an invite link (invite_hash_of); the joined chat.
    // INVITE_HASH_INVALID / INVITE_HASH_EXPIRED / INVITE_REQUEST_SENT reach the caller.
    QCoro::Task<TlObject> import_chat_invite(QString link_or_hash, OpContext ctx = {});
    // messages.checkChatInvite: chatInvite (not a member), chatInviteAlready or chatInvitePeek.
    QCoro::Task<TlObject> check_chat_invite(QString link_or_hash, OpContext ctx = {});
    // channels.leaveChannel for channels and supergroups.
    QCoro::Task<void> leave_channel(PeerRef channel, OpContext ctx = {});
    // messages.deleteChatUser removing the own user from a basic group.
    QCoro::Task<void> leave_chat(PeerRef chat, bool revoke_history = true, OpContext ctx = {});
    // users.getFullUser (users.userFull), channels.getFullChannel and messages.getFullChat
    // (messages.chatFull).
    QCoro::Task<TlObject> get_full_user(PeerRef user, OpContext ctx = {});
    QCoro::Task<TlObject> get_full_channel(PeerRef channel, OpContext ctx = {});
    QCoro::Task<TlObject> get_full_chat(PeerRef chat, OpContext ctx = {});

    // --- profile and per-peer settings (telegram_client_profile.cpp) -----------------------------
    // account.updateProfile: absent values are not sent, so Telegram keeps them. The own User.
    QCoro::Task<TlObject> update_profile(std::optional<QString> first_name, std::optional<QString> last_name,
                                         std::optional<QString> about, OpContext ctx = {});
    // account.updateUsername (without "@"; empty removes it). The own User.
    QCoro::Task<TlObject> update_username(QString username, OpContext ctx = {});
    // Uploads the picture and makes it the profile photo (photos.uploadProfilePhoto).
    QCoro::Task<TlObject> upload_profile_photo(QString path, OpContext ctx = {});
    // account.updateNotifySettings for one peer: mute (mute_until 2147483647, silent) or unmute (0).
    QCoro::Task<void> set_notify_settings(PeerRef peer, int mute_until, bool silent, OpContext ctx = {});
    // contacts.block / contacts.unblock; false when nothing changed.
    QCoro::Task<bool> block(PeerRef peer, OpContext ctx = {});
    QCoro::Task<bool> unblock(PeerRef peer, OpContext ctx = {});

    // --- raw requests ---------------------------------------------------------------------------
    // Sends any declared method and answers its result, with the retries, time-out and flood-wait
    // rules. Users and chats in the answer feed the entity cache; updates in it become events.
    QCoro::Task<TlValue> invoke(TlObject request, OpContext ctx = {});

    // --- events ---------------------------------------------------------------------------------
    int add_event_handler(EventKind kind, EventHandler handler, EventFilter filter = {});
    int add_event_callback(EventKind kind, EventCallback callback, EventFilter filter = {});
    bool remove_event_handler(int handler_id);
    int event_handler_count() const { return int(_handlers.size()); }

    // Wraps an Updates object the same way pushed updates are: cache, update order, then events.
    void _process_updates(const TlObject &updates);
    // The account's place in the update sequences (pts 0 until Telegram told it).
    UpdateState update_state() const { return _box.state(); }
    qint64 channel_update_pts(qint64 channel_id) const { return _box.channel_pts(channel_id); }

Q_SIGNALS:
    void disconnected(const QString &reason);

private:
    struct Handler {
        EventKind kind;
        EventHandler handler;
        EventCallback callback;
        EventFilter filter;
    };

    struct ConnectAttempt;
    QCoro::Task<void> _run_connect_attempt(std::shared_ptr<ConnectAttempt> attempt);
    QCoro::Task<void> _connect_once(CancelToken token);
    // Opens the session file and reads what the client keeps of it, on a worker.
    QCoro::Task<void> _open_store(CancelToken token);
    QCoro::Task<void> _ensure_connected(OpContext ctx);
    QCoro::Task<void> _pause(std::chrono::milliseconds duration, OpContext ctx);
    // Sits out a flood wait still standing for `method` (or the slow mode of `chat`) when it is at
    // most `threshold` seconds; throws the wait as Telegram's error otherwise, without asking it.
    QCoro::Task<void> _wait_out_flood(QString method, qint64 chat, int threshold, OpContext ctx);
    // Whether `failure` moves the session's home data centre: PHONE_MIGRATE and NETWORK_MIGRATE
    // before login, USER_MIGRATE always.
    bool _moves_home(const TelegramError &failure) const;
    // Makes data centre `dc_id` (its address from the connection's DC table) the session's home: the
    // connection closes, the session file's row names the new home without a key, and connecting
    // makes a key there.
    QCoro::Task<void> _move_home(int dc_id, OpContext ctx);
    QCoro::Task<TlValue> _check_password(QString password, OpContext ctx);
    QCoro::Task<TlObject> _peer_entity(qint64 marked_id, TlObject message, OpContext ctx);
    // One attempt on `backend` (null: the home connection) raced against the request time-out.
    QCoro::Task<QByteArray> _send_with_timeout(QByteArray bytes, OpContext ctx, TelegramBackend *backend = nullptr);
    struct ExportedSender;
    // The connection to `dc_id` for files, connected and signed in (telegram_client_dcs.cpp).
    QCoro::Task<std::shared_ptr<ExportedSender>> _ready_sender(int dc_id, OpContext ctx);
    void _drop_senders();
    QCoro::Task<TlObject> _complete_sign_in(TlValue answer);
    QCoro::Task<QList<TlObject>> _history(PeerRef peer, int offset_id, int add_offset, int limit, int min_id,
                                          OpContext ctx);
    QCoro::Task<QList<TlObject>> _fetch_ids(TlObject input_peer, QList<TlObject> ids, OpContext ctx);
    QCoro::Task<TlObject> _resolve_text(QString text, OpContext ctx);
    TlObject _first_message_of(const TlValue &updates) const;
    QList<TlObject> _messages_of(const TlValue &answer);

    void _absorb(const TlValue &answer);
    // --- update order (telegram_client_updates.cpp) ---
    void _load_update_state(const QList<UpdateStateRow> &rows);
    void _save_update_state();
    void _deliver(const QList<TlObject> &ready);
    void _updates_changed();
    void _note_pts_answer(const TlObject &request, const TlValue &answer);
    void _schedule_update_check();
    void _on_update_timer();
    void _on_session_renewed();
    QCoro::Task<void> _fetch_update_state();
    QCoro::Task<void> _catch_up();
    QCoro::Task<void> _common_difference(OpContext ctx);
    QCoro::Task<void> _channel_difference(qint64 channel_id, OpContext ctx);
    void _persist(const QList<EntityRow> &rows);
    void _on_update_bytes(const QByteArray &bytes);
    void _on_connection_lost(const QString &reason);
    void _on_refused(int transport_code);
    // Where the home connection goes: the session file's address, or the built-in table's for its
    // data centre when the file names none (or after the server refused the file's one).
    BackendEndpoint _home_endpoint() const;
    // The addresses to try for the home connection, in order: the home endpoint and the home data
    // centre's IPv6 addresses of the latest configuration (those first when IPv6 is preferred).
    QList<BackendEndpoint> _home_candidates() const;
    // The pause before retry `attempt` (from 1): the retry delay doubling, up to a minute.
    std::chrono::milliseconds _retry_pause(int attempt) const;
    void _dispatch(const TlObject &update);
    void _emit(TelegramEvent event);
    TlObject _entity_for(qint64 marked_id) const;

    ClientSettings _settings;
    std::shared_ptr<TelegramClock> _clock;
    std::shared_ptr<FloodRegistry> _floods;  // shared with the other clients of the session file
    std::shared_ptr<SessionStore> _store;    // read on this thread when opened only
    std::unique_ptr<SessionWriter> _writer;  // every write to the file goes through it
    SessionDc _dc;                           // the file's home data centre, as last written
    bool _store_closed = false;
    std::shared_ptr<ConnectAttempt> _connecting;
    QPointer<TelegramBackend> _backend;
    EntityCache _entities;
    bool _connected = false;
    bool _user_disconnected = false;
    bool _init_sent = false;
    // Telegram dropped the session's key (-404): signed out, never connected again by itself.
    bool _key_dead = false;
    // -444 refusals of the data centre: the built-in address is tried once, then the client stops.
    int _dc_refusals = 0;
    bool _dc_fallback_used = false;
    bool _dc_stopped = false;
    bool _dc_refused_pending = false;  // the loss about to be reported was a -444
    std::optional<bool> _authorized;
    QString _login_phone;
    std::map<int, Handler> _handlers;
    UpdateBox _box;
    UpdateState _saved_common;                // as last written to the session file
    std::map<qint64, qint64> _saved_channels;
    std::map<qint64, qint64> _channel_top;    // channel → highest message id handed to handlers
    qint64 _last_update_ms = 0;
    bool _catching_up = false;
    QTimer _update_timer;
    std::map<int, std::shared_ptr<ExportedSender>> _senders;     // data centre → its file connection
    std::map<int, std::shared_ptr<AsyncSemaphore>> _part_slots;  // data centre → part permits
    int _next_handler = 1;
    CancelToken _life;  // cancelled on disconnect: ends retry pauses and reconnection attempts
};

// One dialog as the iteration presents it.
struct Dialog {
    TlObject dialog;      // the TL dialog
    TlObject entity;      // User / Chat / Channel
    TlObject input_peer;  // null when the entity carries no usable hash
    TlObject peer;        // Peer object
    qint64 id = 0;        // marked id
    QString name;
    int unread_count = 0;
    TlObject message;  // the last message; null when none
    bool is_self = false;
    bool is_user = false;
    bool is_group = false;    // basic group, or a channel flagged megagroup or gigagroup
    bool is_channel = false;  // a Channel object (broadcast or supergroup)
};

// Incremental dialog iteration: next() fetches the following page when the current one is used up.
// Belongs to the client's thread; holds the client weakly (a dead client ends the iteration).
class DialogIterator {
public:
    DialogIterator(TelegramClient *client, std::optional<int> limit);
    // The next dialog, or nothing at the end (or once the limit is reached).
    QCoro::Task<std::optional<Dialog>> next(OpContext ctx = {});

private:
    QPointer<TelegramClient> _client;
    std::optional<int> _limit;
    int _given = 0;
    QList<Dialog> _buffer;
    bool _exhausted = false;
    TlObject _offset_peer;
    int _offset_date = 0;
    int _offset_id = 0;
    QList<qint64> _seen;
};

}  // namespace tg
