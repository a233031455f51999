#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <optional>

// The signed update manifest: its canonical signed form, Ed25519 verification and the checks that
// turn it into an UpdateInfo. Failures throw AppError with the operator's text. Any thread; the
// fetching functions block and belong on a worker thread.

struct UpdateInfo {
    QString version;
    qint64 version_code = 0;
    QString download_url;  // absolute
    QString sha256;        // lower-case hex
    qint64 size = 0;       // bytes; 0 when not given
    QStringList notes;     // trimmed, none blank
    bool mandatory = false;
    QJsonObject raw;       // the verified manifest without its signature

    QString notes_text() const { return notes.join(QLatin1Char('\n')); }
};
Q_DECLARE_METATYPE(UpdateInfo)

inline const QString MANIFEST_TOO_LARGE_TEXT = QStringLiteral("更新清单过大，已拒绝更新。");
inline const QString MANIFEST_FORMAT_TEXT = QStringLiteral("更新清单格式错误。");
inline const QString MANIFEST_NO_SIGNATURE_TEXT = QStringLiteral("更新清单缺少签名，已拒绝更新。");
inline const QString MANIFEST_BAD_KEY_TEXT = QStringLiteral("更新公钥无效，已拒绝更新。");
inline const QString MANIFEST_BAD_SIGNATURE_TEXT = QStringLiteral("更新清单签名无效，已拒绝更新。");
inline const QString MANIFEST_FOREIGN_TEXT = QStringLiteral("更新清单不属于当前软件。");
inline const QString MANIFEST_NO_URL_TEXT = QStringLiteral("更新清单缺少下载地址。");
inline const QString MANIFEST_NO_SHA_TEXT = QStringLiteral("更新清单缺少文件校验值。");

// Runs of decimal digits, the first four clamped to 0..999 and combined base 1000; no digits: 0.
qint64 parse_version_code(const QString &text);
qint64 current_version_code();

// The signed form: compact JSON, keys sorted by code point at every level, non-ASCII as itself,
// short escapes for control characters, integers in plain decimal, other numbers shortest round-trip.
QByteArray canonical_json(const QJsonValue &value);
// The bytes a manifest's signature covers: the object without its top-level "signature".
QByteArray manifest_signed_bytes(QJsonObject manifest);

// The 64-byte signature from its text: URL-safe or standard alphabet, "=" padding optional. Empty
// when the text is not such a signature.
QByteArray decode_manifest_signature(const QString &text);

// Verifies `manifest`'s signature against the PEM public key; throws the texts above.
void _verify_manifest_signature(const QJsonObject &manifest, const QByteArray &public_key_pem);

// Checks a fetched manifest body (at most MAX_MANIFEST_BYTES, BOM tolerated) and reads it; relative
// download URLs are resolved against `manifest_url`.
UpdateInfo parse_update_manifest(const QByteArray &body, const QUrl &manifest_url,
                                 const QByteArray &public_key_pem);

// Fetches and checks the manifest named by the update settings. Without an update server it throws
// NO_UPDATE_SERVER_TEXT and opens no connection.
UpdateInfo fetch_update_info(std::chrono::milliseconds timeout = std::chrono::seconds(8));
// The update when it is newer than the running version, else none.
std::optional<UpdateInfo> get_update_if_available(std::chrono::milliseconds timeout = std::chrono::seconds(8));

// The skip-for-days choice, kept in "update_state.json" in the data folder.
bool should_skip_auto_prompt(const UpdateInfo &info);
void remember_skip_for_days(const UpdateInfo &info, int days = 7);
