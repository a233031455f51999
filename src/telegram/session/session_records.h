#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tg {

// Rows of the ".session" file, as the store reads and writes them.

// The home data centre and the key the account is authorised with there.
struct SessionDc {
    int dc_id = 0;  // 0 while the file names no data centre yet
    QString server_address;
    int port = 0;
    QByteArray auth_key;  // 256 bytes, or empty when there is none
    std::optional<qint64> takeout_id;
};

// One peer the client has seen with a usable access hash.
struct EntityRow {
    qint64 id = 0;                // marked peer id (see peer_id.h)
    qint64 hash = 0;              // access hash; 0 for basic groups
    QString username;             // lower case, empty when none
    std::optional<qint64> phone;  // digits of the phone number, stored as an integer
    QString name;                 // display name, empty when none
    qint64 date = 0;              // Unix time of the last upsert; 0 when the file has none
};

// The update state of the account (id 0) or of one channel (its bare id).
struct UpdateStateRow {
    qint64 id = 0;
    qint64 pts = 0;
    qint64 qts = 0;
    qint64 date = 0;  // Unix time
    qint64 seq = 0;
};

// One uploaded file that can be sent again without uploading it.
struct SentFileRow {
    enum Type : int { Document = 0, Photo = 1 };
    QByteArray md5_digest;
    qint64 file_size = 0;
    int type = Document;
    qint64 id = 0;
    qint64 hash = 0;  // the access hash of the uploaded document or photo
};

}  // namespace tg
