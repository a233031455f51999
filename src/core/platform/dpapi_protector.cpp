/*
 * Hands secrets to Windows DPAPI for encryption and decryption, and compiles to nothing on other
 * systems. Both directions pass the same entropy, copy the buffer that Windows allocated into a
 * QByteArray and release the original. A failed seal throws, while a failed open gives an empty
 * optional.
 */
#include "core/platform/dpapi_protector.h"

#if defined(Q_OS_WIN)
#include "core/app_error.h"

#include <dpapi.h>
#include <windows.h>

namespace {

// Ties the blob to this program, so another application of the same user cannot open it by accident.
const wchar_t ENTROPY[] = L"tessaline-credential";

DATA_BLOB entropy_blob() {
    DATA_BLOB blob;
    blob.pbData = reinterpret_cast<BYTE *>(const_cast<wchar_t *>(ENTROPY));
    // Counts the terminating null too: 21 two-byte characters, 42 bytes. Text and length must stay
    // as they are, or existing blobs no longer open.
    blob.cbData = sizeof(ENTROPY);
    return blob;
}

}  // namespace

QByteArray DpapiProtector::seal(const QByteArray &plain) {
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE *>(const_cast<char *>(plain.constData()))};
    DATA_BLOB entropy = entropy_blob();
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"tessaline", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        throw AppError(QStringLiteral("无法加密保存凭据"));
    QByteArray sealed(reinterpret_cast<const char *>(out.pbData), static_cast<qsizetype>(out.cbData));
    LocalFree(out.pbData);
    return sealed;
}

std::optional<QByteArray> DpapiProtector::open(const QByteArray &sealed) {
    DATA_BLOB in{static_cast<DWORD>(sealed.size()),
                 reinterpret_cast<BYTE *>(const_cast<char *>(sealed.constData()))};
    DATA_BLOB entropy = entropy_blob();
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    QByteArray plain(reinterpret_cast<const char *>(out.pbData), static_cast<qsizetype>(out.cbData));
    // Wipes the system's copy of the secret before its memory goes back to the heap; the returned
    // array is the caller's to protect.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return plain;
}

CredentialProtector &platform_credential_protector() {
    static DpapiProtector protector;
    return protector;
}
#endif
