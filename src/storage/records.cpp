#include "storage/records.h"

#include "storage/record_values.h"

#include <QJsonArray>
#include <QJsonDocument>

using record_values::flag;
using record_values::integer;
using record_values::text;

namespace {
inline QString k(const char *key) {
    return QString::fromLatin1(key);
}
inline int bit(bool value) {
    return value ? 1 : 0;
}
}  // namespace

QVariantMap AccountRecord::to_map() const {
    return {{k("id"), id},
            {k("session_name"), session_name},
            {k("account_type"), account_type},
            {k("phone"), phone},
            {k("user_id"), user_id},
            {k("username"), username},
            {k("first_name"), first_name},
            {k("last_name"), last_name},
            {k("proxy_id"), proxy_id},
            {k("is_active"), bit(is_active)},
            {k("created_at"), created_at},
            {k("updated_at"), updated_at}};
}

AccountRecord AccountRecord::from_map(const QVariantMap &map) {
    AccountRecord r;
    r.id = integer(map, k("id"));
    r.session_name = text(map, k("session_name"));
    r.account_type = text(map, k("account_type"));
    r.phone = text(map, k("phone"));
    r.user_id = text(map, k("user_id"));
    r.username = text(map, k("username"));
    r.first_name = text(map, k("first_name"));
    r.last_name = text(map, k("last_name"));
    r.proxy_id = text(map, k("proxy_id"));
    r.is_active = flag(map, k("is_active"), true);
    r.created_at = text(map, k("created_at"));
    r.updated_at = text(map, k("updated_at"));
    return r;
}

QVariantMap TemplateRecord::to_map() const {
    return {{k("id"), id},
            {k("name"), name},
            {k("template_type"), template_type},
            {k("content"), content},
            {k("media_path"), media_path},
            {k("enabled"), bit(enabled)},
            {k("created_at"), created_at},
            {k("updated_at"), updated_at}};
}

TemplateRecord TemplateRecord::from_map(const QVariantMap &map) {
    TemplateRecord r;
    r.id = integer(map, k("id"));
    r.name = text(map, k("name"));
    r.template_type = text(map, k("template_type"));
    r.content = text(map, k("content"));
    r.media_path = text(map, k("media_path"));
    r.enabled = flag(map, k("enabled"), true);
    r.created_at = text(map, k("created_at"));
    r.updated_at = text(map, k("updated_at"));
    return r;
}

QVariantMap ListenerConfig::to_map() const {
    return {{k("id"), 1},
            {k("listener_session"), listener_session},
            {k("source_group_id"), source_group_id},
            {k("source_group_link"), source_group_link},
            {k("source_group_title"), source_group_title},
            {k("last_message_id"), last_message_id},
            {k("enabled"), bit(enabled)},
            {k("heartbeat_seconds"), heartbeat_seconds},
            {k("auto_join_source_for_user_id"), bit(auto_join_source_for_user_id)},
            {k("updated_at"), updated_at}};
}

ListenerConfig ListenerConfig::from_map(const QVariantMap &map) {
    ListenerConfig r;
    r.listener_session = text(map, k("listener_session"));
    r.source_group_id = text(map, k("source_group_id"));
    r.source_group_link = text(map, k("source_group_link"));
    r.source_group_title = text(map, k("source_group_title"));
    r.last_message_id = integer(map, k("last_message_id"));
    r.enabled = flag(map, k("enabled"));
    r.heartbeat_seconds = int(integer(map, k("heartbeat_seconds"), 5));
    r.auto_join_source_for_user_id = flag(map, k("auto_join_source_for_user_id"));
    r.updated_at = text(map, k("updated_at"));
    return r;
}

QVariantMap ProxyRow::to_map() const {
    QVariantMap map{{k("id"), id},
                    {k("name"), name},
                    {k("proxy_type"), proxy_type},
                    {k("host"), host},
                    {k("port"), port},
                    {k("username"), username},
                    {k("password"), password},
                    {k("enabled"), bit(enabled)},
                    {k("note"), note}};
    if (!created_at.isEmpty())
        map.insert(k("created_at"), created_at);
    if (!updated_at.isEmpty())
        map.insert(k("updated_at"), updated_at);
    return map;
}

ProxyRow ProxyRow::from_map(const QVariantMap &map) {
    ProxyRow r;
    r.id = text(map, k("id"));
    r.name = text(map, k("name"));
    r.proxy_type = text(map, k("proxy_type"));
    r.host = text(map, k("host"));
    r.port = int(integer(map, k("port")));
    r.username = text(map, k("username"));
    r.password = text(map, k("password"));
    r.enabled = flag(map, k("enabled"), true);
    r.note = text(map, k("note"));
    r.created_at = text(map, k("created_at"));
    r.updated_at = text(map, k("updated_at"));
    return r;
}

QVariantMap DialogPref::to_map() const {
    return {{k("session_name"), session_name}, {k("peer_id"), peer_id},      {k("pinned"), bit(pinned)},
            {k("muted"), bit(muted)},          {k("blocked"), bit(blocked)}, {k("hidden"), bit(hidden)},
            {k("pinned_at"), pinned_at},       {k("updated_at"), updated_at}};
}

DialogPref DialogPref::from_map(const QVariantMap &map) {
    DialogPref r;
    r.session_name = text(map, k("session_name"));
    r.peer_id = integer(map, k("peer_id"));
    r.pinned = flag(map, k("pinned"));
    r.muted = flag(map, k("muted"));
    r.blocked = flag(map, k("blocked"));
    r.hidden = flag(map, k("hidden"));
    r.pinned_at = text(map, k("pinned_at"));
    r.updated_at = text(map, k("updated_at"));
    return r;
}

QVariantMap CapturedMessage::to_map() const {
    return {{k("id"), id},
            {k("listener_session"), listener_session},
            {k("chat_id"), chat_id},
            {k("message_id"), message_id},
            {k("sender_id"), sender_id},
            {k("sender_name"), sender_name},
            {k("sender_username"), sender_username},
            {k("text_content"), text_content},
            {k("message_time"), message_time},
            {k("raw_json"), raw_json},
            {k("created_at"), created_at}};
}

CapturedMessage CapturedMessage::from_map(const QVariantMap &map) {
    CapturedMessage r;
    r.id = integer(map, k("id"));
    r.listener_session = text(map, k("listener_session"));
    r.chat_id = text(map, k("chat_id"));
    r.message_id = integer(map, k("message_id"));
    r.sender_id = text(map, k("sender_id"));
    r.sender_name = text(map, k("sender_name"));
    r.sender_username = text(map, k("sender_username"));
    r.text_content = text(map, k("text_content"));
    r.message_time = text(map, k("message_time"));
    r.raw_json = text(map, k("raw_json"));
    r.created_at = text(map, k("created_at"));
    return r;
}

QVariantMap ReviewItem::to_map() const {
    return {{k("id"), id},
            {k("username"), username},
            {k("customer_name"), customer_name},
            {k("source_chat_id"), source_chat_id},
            {k("source_message_id"), source_message_id},
            {k("source_message_time"), source_message_time},
            {k("source_text"), source_text},
            {k("status"), status},
            {k("assigned_session"), assigned_session},
            {k("assigned_slot"), assigned_slot},
            {k("template_id"), template_id},
            {k("round_no"), round_no},
            {k("result_text"), result_text},
            {k("created_at"), created_at},
            {k("updated_at"), updated_at}};
}

ReviewItem ReviewItem::from_map(const QVariantMap &map) {
    ReviewItem r;
    r.id = integer(map, k("id"));
    r.username = text(map, k("username"));
    r.customer_name = text(map, k("customer_name"));
    r.source_chat_id = text(map, k("source_chat_id"));
    r.source_message_id = integer(map, k("source_message_id"));
    r.source_message_time = text(map, k("source_message_time"));
    r.source_text = text(map, k("source_text"));
    if (map.contains(k("status")))
        r.status = text(map, k("status"));
    r.assigned_session = text(map, k("assigned_session"));
    r.assigned_slot = int(integer(map, k("assigned_slot")));
    r.template_id = integer(map, k("template_id"));
    r.round_no = int(integer(map, k("round_no")));
    r.result_text = text(map, k("result_text"));
    r.created_at = text(map, k("created_at"));
    r.updated_at = text(map, k("updated_at"));
    return r;
}

QVariantMap RoundRobinState::to_map() const {
    QJsonArray slots_array;
    for (int s : used_slots)
        slots_array.append(s);
    QVariantList slots_list;
    for (int s : used_slots)
        slots_list.append(s);
    return {
        {k("id"), 1},
        {k("round_no"), round_no},
        {k("used_slots_json"), QString::fromUtf8(QJsonDocument(slots_array).toJson(QJsonDocument::Compact))},
        {k("used_sessions_json"),
         QString::fromUtf8(
             QJsonDocument(QJsonArray::fromStringList(used_sessions)).toJson(QJsonDocument::Compact))},
        {k("used_slots"), slots_list},
        {k("used_sessions"), used_sessions},
        {k("updated_at"), updated_at}};
}

QVariantMap RoundRobinSlot::to_map() const {
    return {{k("round_no"), round_no}, {k("slot"), slot}, {k("session_name"), session_name}};
}

QVariantMap RuntimeFlag::to_map() const {
    return {{k("session_name"), session_name},
            {k("forced_status"), forced_status},
            {k("note"), note},
            {k("updated_at"), updated_at}};
}

RuntimeFlag RuntimeFlag::from_map(const QVariantMap &map) {
    RuntimeFlag r;
    r.session_name = text(map, k("session_name"));
    r.forced_status = text(map, k("forced_status"));
    r.note = text(map, k("note"));
    r.updated_at = text(map, k("updated_at"));
    return r;
}
