// libFuzzer target for the TL codec (built by scripts/fuzz with clang; tests/fuzz/tl_codec.fuzz).
//
// The first byte picks how the rest is read: as any object, as a method call, as the answer to
// messages.getHistory, or as a Vector<User>. Whatever decodes must also encode again, and decoding that
// encoding must give the same bytes once more; the dictionary form must be producible. Decode errors are
// the expected outcome for most inputs; anything else (a crash, a sanitizer report, an encode error on
// decoded data, a changed round trip) is a finding.

#include "fuzz_support.h"
#include "telegram/tl/tl.h"

#include <cstdint>

namespace {

TlObject history_request() {
    return TlObject("messages.getHistory", {{"peer", TlObject("inputPeerEmpty")},
                                            {"offset_id", 0},
                                            {"offset_date", 0},
                                            {"add_offset", 0},
                                            {"limit", 1},
                                            {"max_id", 0},
                                            {"min_id", 0},
                                            {"hash", 0}});
}

TlObject users_request() {
    return TlObject("users.getUsers", {{"id", TlVector{TlObject("inputUserSelf")}}});
}

// A few well-formed inputs, so the fuzzer starts from the shapes Telegram really sends.
void write_seeds(const QString &dir) {
    const TlObject button("keyboardButtonCallback", {{"text", "私聊"}, {"data", QByteArray("chat:1\xff")}});
    const TlObject markup(
        "replyInlineMarkup",
        {{"rows", TlVector{TlObject("keyboardButtonRow", {{"buttons", TlVector{button}}})}}});
    const TlObject message("message",
                           {{"id", 5},
                            {"peer_id", TlObject("peerChannel", {{"channel_id", 77}})},
                            {"from_id", TlObject("peerUser", {{"user_id", 12345}})},
                            {"date", 1700000000},
                            {"message", "hello"},
                            {"reply_markup", markup},
                            {"entities", TlVector{TlObject("messageEntityMentionName",
                                                           {{"offset", 0}, {"length", 5}, {"user_id", 9}})}},
                            {"views", 1},
                            {"forwards", 2}});
    const TlObject user("user",
                        {{"id", 12345}, {"access_hash", 99LL}, {"first_name", "A"}, {"username", "a_b"}});
    const TlObject answer("messages.messages", {{"messages", TlVector{message}},
                                                {"topics", TlVector{}},
                                                {"chats", TlVector{}},
                                                {"users", TlVector{user}}});
    write_fuzz_seed(dir, QStringLiteral("message"), 0, tl_serialize(message));
    write_fuzz_seed(dir, QStringLiteral("request"), 1, tl_serialize(history_request()));
    write_fuzz_seed(dir, QStringLiteral("history"), 2, tl_serialize(answer));
    write_fuzz_seed(dir, QStringLiteral("history-gzip"), 2, tl_gzip_pack(tl_serialize(answer)));
    write_fuzz_seed(dir, QStringLiteral("users"), 3,
                    tl_serialize_result(users_request(), TlValue(TlVector{user})));
}

void check_round_trip(const TlValue &decoded, const TlTypeRef &type) {
    const QByteArray once = tl_serialize(decoded, type);
    const QByteArray twice = tl_serialize(tl_parse_value(once, type), type);
    fuzz_check(once == twice);
    (void)tl_dict_json(decoded);
}

}  // namespace

void write_fuzz_seeds(const QString &dir) {
    write_seeds(dir);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    static const TlObject history = history_request();
    static const TlObject users = users_request();
    static const TlTypeRef any_object{TlTypeRef::Kind::Any, "X", {}};
    const QByteArrayView input(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    TlValue decoded;
    TlTypeRef type;
    try {
        switch (data[0] % 4) {
            case 0:
                decoded = TlValue(tl_parse_object(input));
                type = any_object;
                break;
            case 1:
                decoded = TlValue(tl_parse_request(input));
                type = any_object;
                break;
            case 2:
                decoded = tl_parse_result(history, input);
                type = tl_result_type(history);
                break;
            default:
                decoded = tl_parse_result(users, input);
                type = tl_result_type(users);
                break;
        }
    } catch (const TlDecodeError &) {
        return 0;
    }
    check_round_trip(decoded, type);
    return 0;
}
