#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

// Reading an update manifest: one strict reading of its text, its canonical signed form and the
// checks that turn it into an UpdateInfo. The maker's signing tool reads drafts the same way, so
// whatever it signs is exactly what the program accepts. Pure functions; failures throw AppError
// with the operator's text. Any thread.

struct UpdateInfo {
    QString version;
    qint64 version_code = 0;
    QString download_url;  // absolute
    QString sha256;        // lower-case hex
    qint64 size = 0;       // bytes, 1..MAX_UPDATE_PACKAGE_BYTES for a checked manifest
    QStringList notes;     // trimmed, none blank
    bool mandatory = false;
    QJsonObject raw;       // the verified manifest without its signature

    QString notes_text() const { return notes.join(QLatin1Char('\n')); }
};
Q_DECLARE_METATYPE(UpdateInfo)

inline constexpr qint64 MAX_MANIFEST_BYTES = 262144;
// The largest update package the program downloads. The download stops at the signed size, so a
// server that never ends its answer cannot fill the disk.
inline constexpr qint64 MAX_UPDATE_PACKAGE_BYTES = 300LL * 1024 * 1024;

inline const QString MANIFEST_TOO_LARGE_TEXT = QStringLiteral("更新清单过大，已拒绝更新。");
inline const QString MANIFEST_FORMAT_TEXT = QStringLiteral("更新清单格式错误。");
inline const QString MANIFEST_DUPLICATE_KEY_TEXT = QStringLiteral("更新清单含有重复字段，已拒绝更新。");
inline const QString MANIFEST_NO_SIGNATURE_TEXT = QStringLiteral("更新清单缺少签名，已拒绝更新。");
inline const QString MANIFEST_BAD_KEY_TEXT = QStringLiteral("更新公钥无效，已拒绝更新。");
inline const QString MANIFEST_BAD_SIGNATURE_TEXT = QStringLiteral("更新清单签名无效，已拒绝更新。");
inline const QString MANIFEST_FOREIGN_TEXT = QStringLiteral("更新清单不属于当前软件。");
inline const QString MANIFEST_NO_URL_TEXT = QStringLiteral("更新清单缺少下载地址。");
inline const QString MANIFEST_NO_SHA_TEXT = QStringLiteral("更新清单缺少文件校验值。");
inline const QString MANIFEST_BAD_SIZE_TEXT =
    QStringLiteral("更新清单缺少有效的文件大小（须为不超过 300 MB 的正整数），已拒绝更新。");
// %1: the field's name.
inline const QString MANIFEST_FIELD_TYPE_TEXT = QStringLiteral("更新清单字段 %1 类型错误，已拒绝更新。");

// Runs of decimal digits, the first four clamped to 0..999 and combined base 1000; no digits: 0.
qint64 parse_version_code(const QString &text);

// The signed form: compact JSON, keys sorted by code point at every level, non-ASCII as itself,
// short escapes for control characters, integers in plain decimal, other numbers shortest round-trip.
QByteArray canonical_json(const QJsonValue &value);
// The bytes a manifest's signature covers: the object without its top-level "signature".
QByteArray manifest_signed_bytes(QJsonObject manifest);

// The 64-byte signature from its text: URL-safe or standard alphabet, "=" padding optional. Empty
// when the text is not such a signature.
QByteArray decode_manifest_signature(const QString &text);

// The manifest object of a body of at most MAX_MANIFEST_BYTES (an initial BOM tolerated). Refused:
// not a JSON object, a key given twice in any object, or text that is not valid Unicode (which
// other readers would each read their own way).
QJsonObject read_manifest_object(const QByteArray &body);

// The types and values of the known fields: booleans for `mandatory` and `force`, integers for
// `size` (required, 1..MAX_UPDATE_PACKAGE_BYTES) and `version_code` (not negative), texts for the
// others, and a text or a list of texts for `notes`. Further keys may hold anything.
void check_manifest_fields(const QJsonObject &manifest);

// The checked manifest (signature already verified and removed) as an UpdateInfo; a relative
// download address is resolved against `manifest_url`.
UpdateInfo update_info_from_manifest(const QJsonObject &manifest, const QUrl &manifest_url);

// Reads, verifies and checks a fetched body: `verify` throws when the signature does not hold.
using ManifestVerifier = std::function<void(const QJsonObject &manifest)>;
UpdateInfo read_update_manifest(const QByteArray &body, const QUrl &manifest_url, const ManifestVerifier &verify);
