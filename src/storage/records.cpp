/*
 * Supplies the field tables that drive conversion of the storage structs to and from maps and
 * JSON. Each fields() function builds its table once, on first use, and hands out a reference to
 * that same object afterwards. Most entries tie a key directly to a struct member, while a few
 * carry a fixed value or a text computed from other members. Because keys are the member names,
 * renaming a member also renames its key for every reader of the map form.
 */
#include "storage/records.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Compact form has no spaces or line breaks, so an array of 1 and 3 becomes [1,3] and an empty
// array becomes [].
QString compact_json(const QJsonArray &array) {
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

}  // namespace

// A new member of the struct takes part in conversions only once it is listed here. An account map
// without is_active reads as active, because the member's default is true.
const RecordFields<AccountRecord> &AccountRecord::fields() {
    using R = AccountRecord;
    // user_id and proxy_id are text while id is a 64-bit integer, so the two kinds of id convert
    // differently.
    static const RecordFields<R> table{
        RECORD_FIELD(id),         RECORD_FIELD(session_name), RECORD_FIELD(account_type),
        RECORD_FIELD(phone),      RECORD_FIELD(user_id),      RECORD_FIELD(username),
        RECORD_FIELD(first_name), RECORD_FIELD(last_name),    RECORD_FIELD(proxy_id),
        RECORD_FIELD(is_active),  RECORD_FIELD(created_at),   RECORD_FIELD(updated_at)};
    return table;
}

// Both enabled and id fall back to their member defaults when absent, so a map with only a name
// and content reads as an enabled template with id 0.
const RecordFields<TemplateRecord> &TemplateRecord::fields() {
    using R = TemplateRecord;
    static const RecordFields<R> table{
        RECORD_FIELD(id),         RECORD_FIELD(name),       RECORD_FIELD(template_type),
        RECORD_FIELD(content),    RECORD_FIELD(media_path), RECORD_FIELD(enabled),
        RECORD_FIELD(created_at), RECORD_FIELD(updated_at)};
    return table;
}

// The struct has no id member, which is why the key is supplied as a constant instead of a field.
// A map lacking the other keys reads as a disabled listener with a heartbeat of 5 seconds.
const RecordFields<ListenerConfig> &ListenerConfig::fields() {
    using R = ListenerConfig;
    // The table has a single row, id 1.
    static const RecordFields<R> table{record_constant<R>("id", 1),
                                       RECORD_FIELD(listener_session),
                                       RECORD_FIELD(source_group_id),
                                       RECORD_FIELD(source_group_link),
                                       RECORD_FIELD(source_group_title),
                                       RECORD_FIELD(last_message_id),
                                       RECORD_FIELD(enabled),
                                       RECORD_FIELD(heartbeat_seconds),
                                       RECORD_FIELD(auto_join_source_for_user_id),
                                       RECORD_FIELD(updated_at)};
    return table;
}

// A record with both times empty is written with 9 keys instead of 11. The password is an ordinary
// field here, so the map and JSON forms carry its plain value.
const RecordFields<ProxyRow> &ProxyRow::fields() {
    using R = ProxyRow;
    static const RecordFields<R> table{RECORD_FIELD(id),
                                       RECORD_FIELD(name),
                                       RECORD_FIELD(proxy_type),
                                       RECORD_FIELD(host),
                                       RECORD_FIELD(port),
                                       RECORD_FIELD(username),
                                       RECORD_FIELD(password),
                                       RECORD_FIELD(enabled),
                                       RECORD_FIELD(note),
                                       RECORD_FIELD(created_at, RecordFieldOption::OmitWhenEmpty),
                                       RECORD_FIELD(updated_at, RecordFieldOption::OmitWhenEmpty)};
    return table;
}

// An absent flag key reads as false, so a map naming only the session and peer describes a dialog
// with no preference set.
const RecordFields<DialogPref> &DialogPref::fields() {
    using R = DialogPref;
    static const RecordFields<R> table{
        RECORD_FIELD(session_name), RECORD_FIELD(peer_id), RECORD_FIELD(pinned),    RECORD_FIELD(muted),
        RECORD_FIELD(blocked),      RECORD_FIELD(hidden),  RECORD_FIELD(pinned_at), RECORD_FIELD(updated_at)};
    return table;
}

// chat_id and sender_id are strings but message_id is a 64-bit integer; code comparing ids has to
// respect that split. raw_json travels as one string and is not parsed into fields.
const RecordFields<CapturedMessage> &CapturedMessage::fields() {
    using R = CapturedMessage;
    static const RecordFields<R> table{RECORD_FIELD(id),
                                       RECORD_FIELD(listener_session),
                                       RECORD_FIELD(chat_id),
                                       RECORD_FIELD(message_id),
                                       RECORD_FIELD(sender_id),
                                       RECORD_FIELD(sender_name),
                                       RECORD_FIELD(sender_username),
                                       RECORD_FIELD(text_content),
                                       RECORD_FIELD(message_time),
                                       RECORD_FIELD(raw_json),
                                       RECORD_FIELD(created_at)};
    return table;
}

// An absent status reads as "pending_review". The numeric members read as 0 when their key is
// absent, so after reading a map a missing assigned_slot, template_id or round_no cannot be told
// from a stored 0.
const RecordFields<ReviewItem> &ReviewItem::fields() {
    using R = ReviewItem;
    static const RecordFields<R> table{RECORD_FIELD(id),
                                       RECORD_FIELD(username),
                                       RECORD_FIELD(customer_name),
                                       RECORD_FIELD(source_chat_id),
                                       RECORD_FIELD(source_message_id),
                                       RECORD_FIELD(source_message_time),
                                       RECORD_FIELD(source_text),
                                       RECORD_FIELD(status),
                                       RECORD_FIELD(assigned_session),
                                       RECORD_FIELD(assigned_slot),
                                       RECORD_FIELD(template_id),
                                       RECORD_FIELD(round_no),
                                       RECORD_FIELD(result_text),
                                       RECORD_FIELD(created_at),
                                       RECORD_FIELD(updated_at)};
    return table;
}

// To change the state through a map, change used_slots and used_sessions: editing just the JSON
// texts has no effect on the record read back.
const RecordFields<RoundRobinState> &RoundRobinState::fields() {
    using R = RoundRobinState;
    // The stored JSON texts travel beside the parsed lists; they are written, never read back.
    static const RecordFields<R> table{
        record_constant<R>("id", 1),
        RECORD_FIELD(round_no),
        record_computed<R>("used_slots_json",
                           [](const R &state) {
                               // The integers are appended one by one, in list order, since
                               // QJsonArray has no direct conversion from QList<int>. Slots 1 and
                               // 3 give the text [1,3].
                               QJsonArray array;
                               for (int slot : state.used_slots)
                                   array.append(slot);
                               return QVariant(compact_json(array));
                           }),
        record_computed<R>("used_sessions_json",
                           [](const R &state) {
                               // The JSON writer does the quoting and escaping, so sessions a and
                               // b give ["a","b"] and a quote inside a name cannot break the text.
                               return QVariant(compact_json(QJsonArray::fromStringList(state.used_sessions)));
                           }),
        RECORD_FIELD(used_slots),
        RECORD_FIELD(used_sessions),
        RECORD_FIELD(updated_at)};
    return table;
}

// With slots counted from 1, the default 0 read from a map without the slot key cannot be mistaken
// for a real position.
const RecordFields<RoundRobinSlot> &RoundRobinSlot::fields() {
    using R = RoundRobinSlot;
    static const RecordFields<R> table{RECORD_FIELD(round_no), RECORD_FIELD(slot),
                                       RECORD_FIELD(session_name)};
    return table;
}

// All four members are strings, so an absent key reads as an empty string, the same as a flag
// stored with empty text.
const RecordFields<RuntimeFlag> &RuntimeFlag::fields() {
    using R = RuntimeFlag;
    static const RecordFields<R> table{RECORD_FIELD(session_name), RECORD_FIELD(forced_status),
                                       RECORD_FIELD(note), RECORD_FIELD(updated_at)};
    return table;
}
