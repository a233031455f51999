#pragma once

#include "telegram/tl/tl_object.h"

#include <QString>

#include <optional>
#include <variant>

namespace tg {

// Anything a caller may name a peer with: a TL object (User, Chat, Channel, an input peer or a Peer),
// a text (a username with or without "@", a phone number, a public link, "User:123", "PeerChannel:5",
// "me"), or a marked id. Cheap to copy; any thread.
class PeerRef {
public:
    PeerRef() = default;
    PeerRef(const TlObject &object) : _value(object) {}
    PeerRef(const QString &text) : _value(text) {}
    PeerRef(const char *text) : _value(QString::fromUtf8(text)) {}
    PeerRef(qint64 marked_id) : _value(marked_id) {}
    PeerRef(int marked_id) : _value(qint64(marked_id)) {}

    static PeerRef user(qint64 id);
    static PeerRef chat(qint64 id);
    static PeerRef channel(qint64 id);

    bool is_empty() const;
    const TlObject *object() const { return std::get_if<TlObject>(&_value); }
    const QString *text() const { return std::get_if<QString>(&_value); }
    std::optional<qint64> marked_id() const;
    // A short description for error texts: the text, the id or the object's readable form.
    QString describe() const;

private:
    std::variant<std::monostate, TlObject, QString, qint64> _value;
};

}  // namespace tg
