#pragma once

#include "telegram/session/session_records.h"
#include "telegram/tl/tl_object.h"
#include "telegram/tl/tl_value.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace tg {

// The peers a client has been shown, with the access hashes that make them addressable: filled from
// every answer and update, and mirrored into the session file so that a peer seen once stays
// resolvable after the client is rebuilt. Owned by one client; its thread only.
class EntityCache {
public:
    struct Entry {
        qint64 marked_id = 0;
        qint64 access_hash = 0;
        QString username;  // lower case
        QString phone;     // digits
        QString name;
        TlObject object;  // the full object when seen in this run; null when only the file knew it
    };

    // Takes in the users and chats of an answer. Returns the rows that are new or changed, for the
    // session file. Objects without a usable hash (min users) refresh names only.
    QList<EntityRow> add(const TlVector &users, const TlVector &chats);
    QList<EntityRow> add_object(const TlObject &entity);
    // Rows read back from the session file.
    void load(const QList<EntityRow> &rows);
    void clear();

    std::optional<Entry> by_id(qint64 marked_id) const;
    std::optional<Entry> by_username(const QString &username) const;
    std::optional<Entry> by_phone(const QString &phone) const;
    // The input peer for a cached peer; null when unknown.
    TlObject input_peer(qint64 marked_id) const;

    qint64 self_id() const { return _self_id; }
    void set_self_id(qint64 id) { _self_id = id; }
    int size() const { return int(_entries.size()); }

private:
    std::optional<EntityRow> _store(const TlObject &entity);

    QHash<qint64, Entry> _entries;
    qint64 _self_id = 0;
};

}  // namespace tg
