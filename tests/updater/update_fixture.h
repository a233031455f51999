#pragma once

#include "updater/update_manifest.h"
#include "updater/update_settings.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace update_fixture {

struct Ed25519Keys {
    QByteArray private_pem;
    QByteArray public_pem;
};

// A fresh key pair, made by OpenSSL for this test run.
Ed25519Keys generate_keys();

// The PEM public key of a fresh P-256 key: valid, but not Ed25519.
QByteArray generate_ec_public_pem();

// Signs the canonical form of `manifest` (without its signature) as it stands: no checks, so tests
// can sign manifests the program must refuse for other reasons.
QJsonObject sign_raw(QJsonObject manifest, const QByteArray &private_pem);

struct ZipEntry {
    QString name;  // ends with "/" for a folder
    QByteArray data;
    bool executable = false;
};
void write_zip(const QString &path, const QList<ZipEntry> &entries);

QString sha256_hex(const QByteArray &bytes);

// Replaces the update settings for its lifetime.
class SettingsScope {
public:
    explicit SettingsScope(const UpdateSettings &settings) { set_update_settings(settings); }
    ~SettingsScope() { reset_update_settings(); }
    SettingsScope(const SettingsScope &) = delete;
    SettingsScope &operator=(const SettingsScope &) = delete;
};

}  // namespace update_fixture

Q_DECLARE_METATYPE(update_fixture::ZipEntry)
