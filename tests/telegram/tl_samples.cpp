/*
 * Builds repeatable TL objects from the schema. fill walks a constructor's parameters and asks
 * sample_value for each one it does not skip; sample_value calls back into fill for nested
 * objects. The depth passed round that loop varies the scalar values and cuts off vectors of
 * objects. For boxed types the constructor comes from a cost search in which cost_of_ctor and
 * cost_of_type call each other, and the choices stay cached for the life of the process.
 * message_heavy_answer stands apart and assembles its reply by hand from constructor and field
 * names.
 */
#include "tl_samples.h"

#include <QHash>

namespace tl_samples {

namespace {

using Kind = TlTypeRef::Kind;

// How many nested objects the cheapest construction of a type needs; types that can only be built
// through themselves never reach the chosen constructor because a cheaper one always exists.
int cost_of_type(const QByteArray &type, QHash<QByteArray, int> &memo);

// Counts 1 for the object itself plus its required object fields; scalars add nothing. A
// constructor with an int, a vector and one boxed field whose type costs 1 comes to 2.
int cost_of_ctor(const TlConstructor &ctor, QHash<QByteArray, int> &memo) {
    int cost = 1;
    for (const TlParam &param : ctor.params) {
        if (param.is_optional())
            continue;
        const TlTypeRef &type = param.type.is_vector() ? param.type.element.first() : param.type;
        if (param.type.is_vector())
            continue;  // an empty vector is always possible
        // A boxed field may use any constructor of its type, so its price is searched for. A bare
        // field adds a flat 2 without recursing, as sample_value does not choose bare constructors
        // by cost.
        if (type.kind == Kind::Boxed)
            cost += cost_of_type(type.name, memo);
        else if (type.kind == Kind::Bare)
            cost += 2;
    }
    return cost;
}

int cost_of_type(const QByteArray &type, QHash<QByteArray, int> &memo) {
    if (auto it = memo.constFind(type); it != memo.constEnd())
        return it.value();
    // The placeholder must be stored before the loop, because cost_of_ctor can come back to this
    // same type and would otherwise recurse without end. A type with constructors A (no fields)
    // and B (one field of the type itself) sees 1 for A and 1000001 for B, so 1 is kept. A type
    // without a finite choice stays at 1000000, which also caps the sums built on it.
    memo.insert(type, 1000000);  // in progress: a cycle is expensive
    int best = 1000000;
    for (const TlConstructor *ctor : TlSchema::instance().constructors_of(type))
        best = std::min(best, cost_of_ctor(*ctor, memo));
    memo.insert(type, best);
    return best;
}

const TlConstructor *cheapest_constructor(const QByteArray &type) {
    static QHash<QByteArray, const TlConstructor *> chosen;
    if (auto it = chosen.constFind(type); it != chosen.constEnd())
        return it.value();
    // The memo is fresh for each lookup: a cost worked out while a cycle was open depends on the
    // type the search began with, so it is not carried over to another type.
    QHash<QByteArray, int> memo;
    const TlConstructor *best = nullptr;
    int best_cost = 0;
    for (const TlConstructor *ctor : TlSchema::instance().constructors_of(type)) {
        const int cost = cost_of_ctor(*ctor, memo);
        // The strict comparison keeps the first constructor in schema order on a tie, which makes
        // the choice repeatable.
        if (!best || cost < best_cost) {
            best = ctor;
            best_cost = cost;
        }
    }
    // A type without constructors is cached as null, so the result can be dereferenced only for
    // types the schema can build.
    chosen.insert(type, best);
    return best;
}

// Fields left out are simply not set on the object. The index i is the position among all
// parameters, flag words included, so skipping one does not shift the later ones.
TlObject fill(const TlConstructor &ctor, Flags flags, int depth) {
    TlObject object(&ctor);
    for (int i = 0; i < ctor.params.size(); ++i) {
        const TlParam &param = ctor.params[i];
        if (param.is_flag_word())
            continue;
        if (param.is_optional()) {
            // Even sets the fields on bits 0, 2, 4 and so on; a required field does not come
            // through this test.
            const bool set = flags == Flags::All || (flags == Flags::Even && param.flag_bit % 2 == 0);
            if (!set)
                continue;
        }
        object.set_at(i, sample_value(param.type, depth + 1));
    }
    return object;
}

}  // namespace

TlValue sample_value(const TlTypeRef &type, int depth) {
    // The salt makes values at different depths differ: depth 0 gives 3, depth 1 gives 10, depth 2
    // gives 17. An Int is then -1003, -1010 or -1017, so fields swapped between levels show up in
    // a comparison.
    const int salt = depth * 7 + 3;
    switch (type.kind) {
        case Kind::Int:
            return TlValue(qint32(-1000 - salt));
        case Kind::Long:
            return TlValue(qint64(0x0123456789abcdefLL + salt));
        case Kind::Double:
            return TlValue(0.25 + salt);
        // The remainder keeps the repeated byte within 0xA0 to 0xAF here and 0x50 to 0x5F for
        // Int256, whatever the depth.
        case Kind::Int128:
            return TlValue::int128(QByteArray(16, char(0xA0 + salt % 16)));
        case Kind::Int256:
            return TlValue::int256(QByteArray(32, char(0x50 + salt % 16)));
        case Kind::String:
            return TlValue(QStringLiteral("文字 text %1").arg(salt));
        // The length 9 is given explicitly because the literal starts with a zero byte, where a
        // plain C string would end.
        case Kind::Bytes:
            return TlValue(QByteArray("\x00\xff\x10 bytes", 9) + QByteArray::number(salt));
        case Kind::Bool:
            return TlValue(depth % 2 == 0);
        case Kind::True:
            return TlValue(true);
        case Kind::Vector:
        case Kind::BareVector: {
            const TlTypeRef &element = type.element.first();
            const bool objects = element.kind == Kind::Boxed || element.kind == Kind::Bare;
            // Costs treat a vector as free, yet it is filled with two elements here, so a type
            // that contains itself through a vector would recurse forever without this cut at
            // depth 4. Vectors of scalars need no cut. The two elements use different depths to be
            // distinguishable: an Int vector at depth 1 holds -1017 and -1024.
            if (objects && depth > 3)
                return TlValue(TlVector{});
            return TlValue(TlVector{sample_value(element, depth + 1), sample_value(element, depth + 2)});
        }
        case Kind::Boxed: {
            const TlConstructor *ctor = cheapest_constructor(type.name);
            return TlValue(fill(*ctor, Flags::None, depth));
        }
        case Kind::Bare: {
            const TlConstructor *ctor = TlSchema::instance().find(type.name);
            // The name of a bare type may be a constructor or a type. If no constructor has that
            // name, or it belongs to a method, the first constructor of the type is used, so the
            // type must have at least one.
            if (!ctor || ctor->is_method)
                ctor = TlSchema::instance().constructors_of(type.name).first();
            return TlValue(fill(*ctor, Flags::None, depth));
        }
        case Kind::Any:
            return TlValue(TlObject("help.getConfig"));
        case Kind::Flags:
        case Kind::Generic:
            break;
    }
    return {};
}

// Starting at depth 0 puts the object's own fields at depth 1, so a top-level Int field is -1010.
// The flags apply to this object only.
TlObject sample_object(const TlConstructor &ctor, Flags flags) {
    return fill(ctor, flags, 0);
}

TlObject message_heavy_answer(int count) {
    TlVector messages;
    messages.reserve(count);
    for (int i = 0; i < count; ++i) {
        const TlObject button_url("keyboardButtonUrl",
                                  {{"text", "打开链接"}, {"url", "https://example.org/a?id=12345"}});
        const TlObject button_cb("keyboardButtonCallback",
                                 {{"text", "私聊"}, {"data", QByteArray("chat:1234567890")}});
        const TlObject row("keyboardButtonRow", {{"buttons", TlVector{button_url, button_cb}}});
        // Fields derived from i keep the messages distinct: i = 3 gives id 1003, sender 5550003
        // and 13 views. The entity ranges match the text: offset 0, length 2 covers the first
        // word, and offset 3, length 10 covers "@customer_" without the number.
        TlObject message(
            "message",
            {{"id", 1000 + i},
             {"peer_id", TlObject("peerChannel", {{"channel_id", 1987654321}})},
             {"from_id", TlObject("peerUser", {{"user_id", 5550000 + i}})},
             {"date", 1700000000 + i},
             {"message", QStringLiteral("客户 @customer_%1 需要联系 user:%2 — a longer line of text "
                                        "so that the message has a realistic length")
                             .arg(i)
                             .arg(5550000 + i)},
             {"reply_markup", TlObject("replyInlineMarkup", {{"rows", TlVector{row}}})},
             {"entities", TlVector{TlObject("messageEntityBold", {{"offset", 0}, {"length", 2}}),
                                   TlObject("messageEntityMentionName",
                                            {{"offset", 3}, {"length", 10}, {"user_id", 77}})}},
             {"views", 10 + i},
             {"forwards", i}});
        messages.append(message);
    }
    TlVector users;
    // The number of users is fixed at 20, independent of count. Their ids start at 5550000 like
    // the senders', so messages 0 to 19 find their sender here. Users 0, 5, 10 and 15 are bots and
    // only they get a bot_info_version; the others pass an empty value.
    for (int i = 0; i < 20; ++i)
        users.append(TlObject("user", {{"id", 5550000 + i},
                                       {"access_hash", -1234567890123LL * (i + 1)},
                                       {"first_name", "名字"},
                                       {"username", QStringLiteral("user_%1").arg(i)},
                                       {"bot", i % 5 == 0},
                                       {"bot_info_version", i % 5 == 0 ? TlValue(3) : TlValue()}}));
    // The id repeats the channel_id in each message's peer_id, so the messages resolve to this
    // chat.
    TlVector chats{TlObject("channel", {{"id", 1987654321},
                                        {"access_hash", 42LL},
                                        {"title", "监听群"},
                                        {"photo", TlObject("chatPhotoEmpty")},
                                        {"date", 1600000000},
                                        {"megagroup", true}})};
    return TlObject("messages.messages",
                    {{"messages", messages}, {"chats", chats}, {"users", users}, {"topics", TlVector{}}});
}

}  // namespace tl_samples
