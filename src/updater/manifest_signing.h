#pragma once

#include <QByteArray>
#include <QJsonObject>

#include <optional>

// The maker's side of the update manifest: signing with the private key the maker keeps. Used by
// the signing tool in tools/; the program itself only verifies. Failures throw AppError.

// Signs `manifest` with the PEM Ed25519 private key. The result always carries an explicit
// `version_code` (computed from `version` when absent) and the product identifier; it is refused
// when the code is not above `previous_version_code` (the last release; none for the first), when
// the product identifier is foreign, or when the download address or checksum is missing.
QJsonObject sign_update_manifest(QJsonObject manifest, const QByteArray &private_key_pem,
                                 std::optional<qint64> previous_version_code);

// The version code a published manifest stands for: its `version_code`, else the code of its version.
qint64 manifest_version_code(const QJsonObject &manifest);

// Base64 with the URL-safe alphabet and no padding.
QByteArray encode_manifest_signature(const QByteArray &signature);
