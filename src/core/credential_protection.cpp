/*
 * Turns credentials into prefixed Base64 text and back, leaving the encryption to the platform's
 * protector. The prefix alone decides how a stored value is read: without a known one it passes
 * through as plain text. Sealing uses the current protector's prefix, while recognition covers
 * both known ones.
 */
#include "core/credential_protection.h"

#include "core/logger.h"
#include "core/platform/credential_protector.h"

namespace {

const QString *protected_prefix_of(const QString &stored) {
    for (const QString *prefix : {&AES_GCM_CREDENTIAL_PREFIX, &DPAPI_CREDENTIAL_PREFIX}) {
        if (stored.startsWith(*prefix))
            return prefix;
    }
    return nullptr;
}

}  // namespace

QString protect_credential(const QString &plain) {
    // Without this an empty credential would be stored as a sealed value and no longer look empty.
    if (plain.isEmpty())
        return {};
    CredentialProtector &protector = platform_credential_protector();
    const QByteArray sealed = protector.seal(plain.toUtf8());
    return protector.prefix() + QString::fromLatin1(sealed.toBase64());
}

QString reveal_credential(const QString &stored) {
    const QString *prefix = protected_prefix_of(stored);
    if (!prefix)
        return stored;
    CredentialProtector &protector = platform_credential_protector();
    std::optional<QByteArray> plain;
    // A value bearing the other scheme's prefix is recognised but not openable here, so it falls
    // through to the warning and reads as empty.
    if (*prefix == protector.prefix()) {
        // Strict decoding makes a damaged character fail here instead of being skipped and passing
        // altered bytes to the protector.
        const auto decoded = QByteArray::fromBase64Encoding(stored.mid(prefix->size()).toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            plain = protector.open(*decoded);
    }
    if (!plain) {
        // Only the fact goes to the log: neither the stored value nor anything derived from it.
        LOGGER.warning(QStringLiteral("config"), QStringLiteral("已保存的凭据无法解密，按空值处理"),
                       QStringLiteral("可能由其他用户或其他电脑加密，请重新填写"));
        return {};
    }
    return QString::fromUtf8(*plain);
}

bool is_protected_credential(const QString &stored) {
    return protected_prefix_of(stored) != nullptr;
}
