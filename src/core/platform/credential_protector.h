#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The operating system's per-user protection of secrets at rest. One form per platform: DPAPI on
// Windows, AES-256-GCM with a per-user key file elsewhere. Any thread.
class CredentialProtector {
public:
    virtual ~CredentialProtector() = default;

    // The marker that starts every value this form writes.
    virtual QString prefix() const = 0;
    // Throws AppError when no protection is available (key cannot be created or read).
    virtual QByteArray seal(const QByteArray &plain) = 0;
    // Empty optional when the value cannot be opened (another user's key, damaged data).
    virtual std::optional<QByteArray> open(const QByteArray &sealed) = 0;
};

// The form this build uses.
CredentialProtector &platform_credential_protector();

// Markers of every form, so a value written on another platform is still recognised as protected.
inline const QString AES_GCM_CREDENTIAL_PREFIX = QStringLiteral("aesgcm1:");
inline const QString DPAPI_CREDENTIAL_PREFIX = QStringLiteral("dpapi1:");
