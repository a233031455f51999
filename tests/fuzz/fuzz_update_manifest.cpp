// libFuzzer target for the update manifest reader (built by scripts/fuzz with clang;
// tests/fuzz/update_manifest.fuzz).
//
// The input is a manifest body. It is read as the program reads a fetched manifest, with the
// signature check replaced by decoding the signature text and producing the signed bytes (the
// Ed25519 step itself is OpenSSL's and needs a key the fuzzer cannot forge). Refusals (AppError) are
// the expected outcome for most inputs. A finding is a crash, a sanitizer report, another exception,
// an accepted manifest that breaks what the program relies on (a bounded size, an address, a
// checksum, one known type per field), or a signed form that does not read back as itself: a signer
// and a verifier must see the same bytes.

#include "core/app_error.h"
#include "fuzz_support.h"
#include "updater/manifest_reader.h"
#include "updater/product_identity.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <cstdint>

namespace {

void write_seeds(const QString &dir) {
    const QJsonObject manifest{
        {"product_id", PRODUCT_ID},
        {"version", "V1.2.5"},
        {"version_code", 1002005},
        {"download_url", "packages/client.zip"},
        {"sha256", "ABCDEF0123"},
        {"size", 1234},
        {"notes", QJsonArray{" 修复若干问题 ", "", "新增\n代理池"}},
        {"mandatory", false},
        {"force", true},
        {"extra",
         QJsonObject{{"b", 1.5}, {"a", "ü\x01"}, {"c", QJsonArray{1e-7, QJsonValue(QJsonValue::Null)}}}},
        {"signature", QString(86, QLatin1Char('A'))}};
    write_fuzz_seed(dir, QStringLiteral("manifest"), QJsonDocument(manifest).toJson(QJsonDocument::Compact));
    write_fuzz_seed(dir, QStringLiteral("manifest-indented"),
                    "\xEF\xBB\xBF" + QJsonDocument(manifest).toJson(QJsonDocument::Indented));
    write_fuzz_seed(
        dir, QStringLiteral("duplicate"),
        R"({"download_url":"https://evil.test/x.zip","size":1,"sha256":"a","download\u005furl":"a.zip"})");
}

const ManifestVerifier stub_verifier = [](const QJsonObject &manifest) {
    (void)decode_manifest_signature(manifest.value(QStringLiteral("signature")).toString());
    (void)manifest_signed_bytes(manifest);
};

// What the signature covers reads back, strictly, as the same bytes.
void check_signed_form(const QJsonObject &manifest) {
    const QByteArray signed_bytes = manifest_signed_bytes(manifest);
    QJsonObject again;
    try {
        again = read_manifest_object(signed_bytes);
    } catch (const AppError &) {
        // Only a signed form longer than a manifest may be refused.
        fuzz_check(signed_bytes.size() > MAX_MANIFEST_BYTES);
        return;
    }
    fuzz_check(canonical_json(again) == signed_bytes);
}

void check_accepted(const UpdateInfo &info) {
    fuzz_check(info.size > 0 && info.size <= MAX_UPDATE_PACKAGE_BYTES);
    fuzz_check(!info.download_url.isEmpty());
    fuzz_check(!info.sha256.isEmpty() && info.sha256 == info.sha256.toLower());
    fuzz_check(!info.version.isEmpty());
    fuzz_check(!info.raw.contains(QStringLiteral("signature")));
    for (const QString &note : info.notes)
        fuzz_check(!note.isEmpty() && note == note.trimmed());
    for (const char *key : {"mandatory", "force"}) {
        const QJsonValue value = info.raw.value(QLatin1String(key));
        fuzz_check(value.isUndefined() || value.isBool());
    }
    fuzz_check(info.mandatory == (info.raw.value(QStringLiteral("mandatory")).toBool() ||
                                  info.raw.value(QStringLiteral("force")).toBool()));
}

}  // namespace

void write_fuzz_seeds(const QString &dir) {
    write_seeds(dir);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    QJsonObject manifest;
    try {
        manifest = read_manifest_object(body);
    } catch (const AppError &) {
        return 0;
    }
    check_signed_form(manifest);
    try {
        check_accepted(read_update_manifest(
            body, QUrl(QStringLiteral("https://updates.example.test/update.json")), stub_verifier));
    } catch (const AppError &) {
    }
    return 0;
}
