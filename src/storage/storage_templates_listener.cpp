// Message templates and the listener configuration row.
#include "storage/storage.h"

// Id 0 inserts a row and returns the id it got. Any other id updates that row and comes back
// unchanged, whether or not a row matched.
qint64 Storage::save_template(qint64 template_id, const TemplateRecord &payload) {
    // Defaults apply to updates as well as inserts, so saving an empty name over an existing
    // template writes the placeholder rather than keeping the old name. Only an empty string
    // counts: a name made of spaces is stored as it is.
    const QString name = payload.name.isEmpty() ? QStringLiteral("未命名模版") : payload.name;
    const QString type = payload.template_type.isEmpty() ? QStringLiteral("text") : payload.template_type;
    const int enabled = payload.enabled ? 1 : 0;
    return transaction([&](SqlConnection &db) -> qint64 {
        // Taken once, so a new row starts with created_at equal to updated_at.
        const QString stamp = now();
        if (template_id != 0) {
            // created_at is left out on purpose of the column list: an edit must not change when
            // the template was made.
            db.execute(QStringLiteral(
                           "UPDATE templates SET name = ?, template_type = ?, content = ?, media_path = ?, "
                           "enabled = ?, updated_at = ? WHERE id = ?"),
                       {name, type, payload.content, payload.media_path, enabled, stamp, template_id});
            return template_id;
        }
        db.execute(QStringLiteral("INSERT INTO templates (name, template_type, content, media_path, enabled, "
                                  "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                   {name, type, payload.content, payload.media_path, enabled, stamp, stamp});
        // Has to be read on the same connection and before any other insert, since SQLite keeps
        // only the latest rowid per connection.
        return db.last_insert_rowid();
    });
}

void Storage::delete_template(qint64 template_id) {
    transaction([&](SqlConnection &db) {
        db.execute(QStringLiteral("DELETE FROM templates WHERE id = ?"), {template_id});
    });
}

QList<TemplateRecord> Storage::get_templates() {
    return transaction([](SqlConnection &db) {
        QList<TemplateRecord> templates;
        // Sorting by id keeps the list order stable: editing a template does not move it.
        for (const SqlRow &row : db.query(QStringLiteral("SELECT * FROM templates ORDER BY id ASC")))
            templates.append(TemplateRecord::from_map(row));
        return templates;
    });
}

std::optional<TemplateRecord> Storage::get_template(qint64 template_id) {
    return transaction([&](SqlConnection &db) -> std::optional<TemplateRecord> {
        const auto row = db.query_one(QStringLiteral("SELECT * FROM templates WHERE id = ?"), {template_id});
        if (!row)
            return std::nullopt;
        return TemplateRecord::from_map(*row);
    });
}

// Converts the map first, so both overloads share one default rule and one statement.
void Storage::save_listener_config(const QVariantMap &payload) {
    save_listener_config(ListenerConfig::from_map(payload));
}

// Replaces all the settings in row 1, not just the changed ones. last_message_id is overwritten
// too and can go down here, unlike in raise_listener_last_message_id. To change one setting, start
// from the stored configuration, or the other columns take whatever the payload holds.
void Storage::save_listener_config(const ListenerConfig &payload) {
    // 0 is read as "not set" and stored as 5. Other values, negative ones included, pass through
    // unchanged.
    const int heartbeat = payload.heartbeat_seconds == 0 ? 5 : payload.heartbeat_seconds;
    transaction([&](SqlConnection &db) {
        // Row 1 always exists after the schema step, but a file edited by hand may have lost it.
        db.execute(
            QStringLiteral(
                "INSERT INTO listener_config (id, listener_session, source_group_id, source_group_link, "
                "source_group_title, last_message_id, enabled, heartbeat_seconds, "
                "auto_join_source_for_user_id, updated_at) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(id) DO UPDATE SET listener_session = excluded.listener_session, "
                "source_group_id = excluded.source_group_id, source_group_link = excluded.source_group_link, "
                "source_group_title = excluded.source_group_title, last_message_id = "
                "excluded.last_message_id, "
                "enabled = excluded.enabled, heartbeat_seconds = excluded.heartbeat_seconds, "
                "auto_join_source_for_user_id = excluded.auto_join_source_for_user_id, "
                "updated_at = excluded.updated_at"),
            {payload.listener_session, payload.source_group_id, payload.source_group_link,
             payload.source_group_title, payload.last_message_id, payload.enabled ? 1 : 0, heartbeat,
             payload.auto_join_source_for_user_id ? 1 : 0, now()});
    });
}

std::optional<ListenerConfig> Storage::get_listener_config() {
    return transaction([](SqlConnection &db) -> std::optional<ListenerConfig> {
        const auto row = db.query_one(QStringLiteral("SELECT * FROM listener_config WHERE id = 1"));
        if (!row)
            return std::nullopt;
        return ListenerConfig::from_map(*row);
    });
}

// Writes the flag and the stamp alone, so switching the listener on or off leaves the session, the
// source group and the last message id as they are. If row 1 is missing, the insert creates it and
// the schema decides the remaining columns.
void Storage::set_listener_enabled(bool enabled) {
    transaction([&](SqlConnection &db) {
        db.execute(QStringLiteral("INSERT INTO listener_config (id, enabled, updated_at) VALUES (1, ?, ?) "
                                  "ON CONFLICT(id) DO UPDATE SET enabled = excluded.enabled, "
                                  "updated_at = excluded.updated_at"),
                   {enabled ? 1 : 0, now()});
    });
}

// Moves the stored mark forward only and returns the mark that now stands. With 120 stored,
// passing 100 leaves and returns 120, while passing 150 stores and returns 150. Message ids may
// therefore be reported late or out of order.
qint64 Storage::raise_listener_last_message_id(qint64 message_id) {
    return transaction([&](SqlConnection &db) {
        // In the update part, a bare column name means the row as it was before the statement and
        // "excluded" means the values offered, so the CASE still compares with the old mark.
        // COALESCE is needed because SQLite's two-argument MAX gives NULL when either side is
        // NULL. The stamp changes only when the mark really moves.
        db.execute(QStringLiteral("INSERT INTO listener_config (id, last_message_id, updated_at) VALUES (1, ?, ?) "
                                  "ON CONFLICT(id) DO UPDATE SET "
                                  "last_message_id = MAX(COALESCE(last_message_id, 0), excluded.last_message_id), "
                                  "updated_at = CASE WHEN excluded.last_message_id > COALESCE(last_message_id, 0) "
                                  "THEN excluded.updated_at ELSE updated_at END"),
                   {message_id, now()});
        // Read back inside the same transaction, because the result may be higher than message_id.
        const auto row = db.query_one(QStringLiteral("SELECT last_message_id FROM listener_config WHERE id = 1"));
        return row ? row->value(QStringLiteral("last_message_id")).toLongLong() : qint64(0);
    });
}
