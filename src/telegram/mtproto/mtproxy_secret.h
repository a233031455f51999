#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The secret of an MTProto proxy (MTProxy) as proxy links carry it: 16 key bytes, optionally behind
// a one-byte mode prefix ("dd": padded intermediate; "ee": fake TLS, followed by the domain the
// disguise names). Pure, QtCore only, so the proxy line parser and its fuzz target can use it.
namespace tg::mtproto {

class MtproxySecret {
public:
    enum class Mode { Plain, Padded, FakeTls };

    // Hex digits (either case) or base64, URL-safe or standard, with or without padding, as links
    // give it. nullopt for anything that is not one of the three forms.
    static std::optional<MtproxySecret> parse(const QString &text);
    // The same from the raw bytes.
    static std::optional<MtproxySecret> from_bytes(const QByteArray &bytes);

    Mode mode() const { return _mode; }
    // The 16 bytes both ends mix into the obfuscation keys (and, for fake TLS, the HMAC key).
    const QByteArray &key() const { return _key; }
    // The fake-TLS domain; empty for the other modes.
    const QByteArray &domain() const { return _domain; }
    // Prefix, key and domain: what the link carried.
    QByteArray bytes() const;
    QString hex() const { return QString::fromLatin1(bytes().toHex()); }

    bool operator==(const MtproxySecret &) const = default;

private:
    Mode _mode = Mode::Plain;
    QByteArray _key;
    QByteArray _domain;
};

}  // namespace tg::mtproto
