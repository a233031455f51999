#pragma once

#include "core/platform/credential_protector.h"

#include <QHash>
#include <QMutex>

// AES-256-GCM under a random 32-byte key kept in the user's private configuration folder
// (TESSALINE_KEY_DIR overrides it), created readable by its owner only. Sealed layout:
// 12-byte nonce, ciphertext, 16-byte tag; the prefix is authenticated as associated data.
// Any thread.
class AesGcmProtector : public CredentialProtector {
public:
    static constexpr int KEY_BYTES = 32;
    static constexpr int NONCE_BYTES = 12;
    static constexpr int TAG_BYTES = 16;

    QString prefix() const override { return AES_GCM_CREDENTIAL_PREFIX; }
    QByteArray seal(const QByteArray &plain) override;
    std::optional<QByteArray> open(const QByteArray &sealed) override;

    // The folder holding the key file, as resolved now.
    static QString key_dir();
    static QString key_path();

private:
    // The key of the current key folder; created on first use when `create` is set.
    std::optional<QByteArray> _key(bool create);

    QMutex _mutex;
    QHash<QString, QByteArray> _keys;  // key file path -> key, so a changed folder is honoured
};
