#pragma once

// The stored records, one plain struct per table row; member names are the column names. Each reads
// from and writes to the map form that crosses layers (Qt item roles, queued signals, JSON).
//
// Each record declares its fields once: RECORD_CONVERSIONS(Type) in the struct, and in records.cpp
// (or the .cpp of the record's own layer) the table
//     const RecordFields<Type> &Type::fields() {
//         using R = Type;
//         static const RecordFields<R> table{RECORD_FIELD(id), RECORD_FIELD(name), ...};
//         return table;
//     }
// to_map/from_map, to_json/from_json and the item-model roles all come from that table; the member's
// type decides how its value is written and read, and a member's default is the value an absent key
// reads as. A key with a rule of its own says only that rule (RecordFieldOption::OmitWhenEmpty,
// record_constant, record_computed). Members may be std::optional, other records, and lists of them
// (a QList<QList<ButtonCell>> of button rows converts as it is). See core/record_fields.h.

#include "core/record_fields.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// A row of session_accounts.
struct AccountRecord {
    qint64 id = 0;
    QString session_name;
    QString account_type;
    QString phone;
    QString user_id;
    QString username;
    QString first_name;
    QString last_name;
    QString proxy_id;
    bool is_active = true;
    QString created_at;
    QString updated_at;

    RECORD_CONVERSIONS(AccountRecord)
};

// A row of templates; also the payload of save_template (id and times ignored there).
struct TemplateRecord {
    qint64 id = 0;
    QString name;
    QString template_type;
    QString content;
    QString media_path;
    bool enabled = true;  // an absent key in a map counts as true
    QString created_at;
    QString updated_at;

    RECORD_CONVERSIONS(TemplateRecord)
};

// Row 1 of listener_config.
struct ListenerConfig {
    QString listener_session;
    QString source_group_id;
    QString source_group_link;
    QString source_group_title;
    qint64 last_message_id = 0;
    bool enabled = false;
    int heartbeat_seconds = 5;
    bool auto_join_source_for_user_id = false;
    QString updated_at;

    RECORD_CONVERSIONS(ListenerConfig)
};

// A row of proxies. `password` is always the plain value here; only the table holds it protected.
struct ProxyRow {
    QString id;
    QString name;
    QString proxy_type;
    QString host;
    int port = 0;
    QString username;
    QString password;
    bool enabled = true;
    QString note;
    QString created_at;  // empty: add_proxy stamps the current time
    QString updated_at;

    // Keys with empty created_at/updated_at are left out, so add_proxy stamps them.
    RECORD_CONVERSIONS(ProxyRow)
};

// A row of dialog_prefs. Only rows with at least one flag set exist.
struct DialogPref {
    QString session_name;
    qint64 peer_id = 0;
    bool pinned = false;
    bool muted = false;
    bool blocked = false;
    bool hidden = false;
    QString pinned_at;
    QString updated_at;

    RECORD_CONVERSIONS(DialogPref)
};

// A row of captured_messages.
struct CapturedMessage {
    qint64 id = 0;
    QString listener_session;
    QString chat_id;
    qint64 message_id = 0;
    QString sender_id;
    QString sender_name;
    QString sender_username;
    QString text_content;
    QString message_time;
    QString raw_json;
    QString created_at;

    RECORD_CONVERSIONS(CapturedMessage)
};

// A row of review_items.
struct ReviewItem {
    qint64 id = 0;
    QString username;  // the normalised target: "@name" or "User:digits"
    QString customer_name;
    QString source_chat_id;
    qint64 source_message_id = 0;
    QString source_message_time;
    QString source_text;
    QString status = QStringLiteral("pending_review");
    QString assigned_session;
    int assigned_slot = 0;
    qint64 template_id = 0;
    int round_no = 0;
    QString result_text;
    QString created_at;
    QString updated_at;

    RECORD_CONVERSIONS(ReviewItem)
};

// Row 1 of round_robin_state with its JSON columns parsed.
struct RoundRobinState {
    int round_no = 1;
    QList<int> used_slots;
    QStringList used_sessions;
    QString updated_at;

    // Carries the stored JSON texts (used_slots_json, used_sessions_json) beside the parsed lists.
    RECORD_CONVERSIONS(RoundRobinState)
};

// The answer of reserve_round_robin_slot.
struct RoundRobinSlot {
    int round_no = 1;
    int slot = 0;  // 1-based position in the list the reservation was made over
    QString session_name;

    RECORD_CONVERSIONS(RoundRobinSlot)
};

// A row of account_runtime_flags.
struct RuntimeFlag {
    QString session_name;
    QString forced_status;
    QString note;
    QString updated_at;

    RECORD_CONVERSIONS(RuntimeFlag)
};

Q_DECLARE_METATYPE(AccountRecord)
Q_DECLARE_METATYPE(TemplateRecord)
Q_DECLARE_METATYPE(ListenerConfig)
Q_DECLARE_METATYPE(ProxyRow)
Q_DECLARE_METATYPE(DialogPref)
Q_DECLARE_METATYPE(CapturedMessage)
Q_DECLARE_METATYPE(ReviewItem)
Q_DECLARE_METATYPE(RuntimeFlag)
Q_DECLARE_METATYPE(RoundRobinState)
Q_DECLARE_METATYPE(RoundRobinSlot)
