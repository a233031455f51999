// Round-robin choice of the next sending account.
#include "storage/storage.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// A damaged column reads as an empty list: a reservation must never fail on stored state.
QJsonArray parse_array(const QVariant &value) {
    // Empty or broken JSON gives a document that is not an array, which leads to the empty list.
    const QJsonDocument document = QJsonDocument::fromJson(value.toString().toUtf8());
    return document.isArray() ? document.array() : QJsonArray();
}

QString compact(const QJsonArray &array) {
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

}  // namespace

// Works on the caller's connection so that a reservation can read and write in one transaction.
// Without a stored row the default state is returned; a stored round below 1 is raised to 1, and
// list elements of the wrong type are skipped.
RoundRobinState Storage::_read_round_robin_state(SqlConnection &db) {
    RoundRobinState state;
    const auto row = db.query_one(QStringLiteral("SELECT * FROM round_robin_state WHERE id = 1"));
    if (!row)
        return state;
    state.round_no = int(row->value(QStringLiteral("round_no")).toLongLong());
    if (state.round_no < 1)
        state.round_no = 1;
    state.updated_at = row->value(QStringLiteral("updated_at")).toString();
    for (const QJsonValue &value : parse_array(row->value(QStringLiteral("used_slots_json")))) {
        if (value.isDouble())
            state.used_slots.append(value.toInt());
    }
    for (const QJsonValue &value : parse_array(row->value(QStringLiteral("used_sessions_json")))) {
        if (value.isString())
            state.used_sessions.append(value.toString());
    }
    return state;
}

RoundRobinState Storage::get_round_robin_state() {
    return transaction([this](SqlConnection &db) { return _read_round_robin_state(db); });
}

// Picks the first session not yet used in this round. With A, B, C and A used, it returns B as
// slot 2 and stores A, B as used. Use is tracked by name, so reordering the list does not give an
// account a second turn.
RoundRobinSlot Storage::reserve_round_robin_slot(const QStringList &ordered_sessions) {
    QStringList candidates;
    for (const QString &name : ordered_sessions) {
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty())
            candidates.append(trimmed);
    }
    // Throws before any state changes, and guarantees that index 0 exists when a new round starts.
    if (candidates.isEmpty())
        throw AppError(QStringLiteral("没有可用发送账号"));

    // Read and write in one transaction: two reservations can never hand out the same account.
    return transaction([&](SqlConnection &db) {
        RoundRobinState state = _read_round_robin_state(db);
        int index = -1;
        for (int i = 0; i < candidates.size(); ++i) {
            if (!state.used_sessions.contains(candidates.at(i))) {
                index = i;
                break;
            }
        }
        // Every candidate has had its turn, so the next round begins with the first. Used names
        // missing from the present list stay recorded until this point, so an account that returns
        // mid-round is not chosen again.
        if (index < 0) {
            state.round_no += 1;
            state.used_sessions.clear();
            index = 0;
        }
        const QString selected = candidates.at(index);
        state.used_sessions.append(selected);

        // Slots are rebuilt from the names against the present order, counting from 1. The choice
        // above does not read them.
        QJsonArray used_slots;
        for (int i = 0; i < candidates.size(); ++i) {
            if (state.used_sessions.contains(candidates.at(i)))
                used_slots.append(i + 1);
        }
        db.execute(QStringLiteral(
                       "INSERT INTO round_robin_state (id, round_no, used_slots_json, updated_at, "
                       "used_sessions_json) VALUES (1, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                       "round_no = excluded.round_no, used_slots_json = excluded.used_slots_json, "
                       "updated_at = excluded.updated_at, used_sessions_json = excluded.used_sessions_json"),
                   {state.round_no, compact(used_slots), now(),
                    compact(QJsonArray::fromStringList(state.used_sessions))});
        // The slot is the position after blank names were dropped, so for the list "", A the
        // session A has slot 1.
        return RoundRobinSlot{state.round_no, index + 1, selected};
    });
}

// Creates the row or overwrites it, so it works before the first reservation too. The next
// reservation returns the first candidate in round 1.
void Storage::reset_round_robin() {
    transaction([](SqlConnection &db) {
        db.execute(
            QStringLiteral("INSERT INTO round_robin_state (id, round_no, used_slots_json, updated_at, "
                           "used_sessions_json) VALUES (1, 1, '[]', ?, '[]') ON CONFLICT(id) DO UPDATE SET "
                           "round_no = 1, used_slots_json = '[]', updated_at = excluded.updated_at, "
                           "used_sessions_json = '[]'"),
            {now()});
    });
}
