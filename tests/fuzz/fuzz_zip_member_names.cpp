// libFuzzer target for the update package's member-name checks (built by scripts/fuzz with clang;
// tests/fuzz/zip_member_names.fuzz).
//
// The first byte picks how the rest becomes a name: as UTF-8 (as a ZIP with the UTF-8 flag names its
// members) or as UTF-16 (reaching names no encoder writes, such as lone surrogates). A finding is a
// crash, a sanitizer report, or an accepted member that lands outside the extraction folder, or under
// a part that is not a plain name (a control character, a blank or a dot at the end), or a plain
// name that is not placed exactly under its own name.

#include "fuzz_support.h"
#include "updater/zip_member_names.h"

#include <QStringList>
#include <cstdint>

namespace {

const QString ROOT = QStringLiteral("/staging/4242-abcdef/extract");

void write_seeds(const QString &dir) {
    write_fuzz_seed(dir, QStringLiteral("program"), 0,
                    "Qelvora \xC2\xB7 Tessaline V1.2.5/_internal/base.dll");
    write_fuzz_seed(dir, QStringLiteral("folder"), 0, "Qelvora \xC2\xB7 Tessaline V1.2.5/sessions/");
    write_fuzz_seed(dir, QStringLiteral("climb"), 0, "sub/../../escaped.txt");
    write_fuzz_seed(dir, QStringLiteral("backslash"), 0, "a\\..\\..\\b");
    write_fuzz_seed(dir, QStringLiteral("newline"), 0, "new\nline.txt");
    write_fuzz_seed(dir, QStringLiteral("short-name"), 0, "CONFIG~1.JSO");
    write_fuzz_seed(dir, QStringLiteral("utf16"), 1, QByteArray("c\0o\0n\0f\0.\0", 10));
}

}  // namespace

void write_fuzz_seeds(const QString &dir) {
    write_seeds(dir);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const char *rest = reinterpret_cast<const char *>(data) + 1;
    const qsizetype length = qsizetype(size - 1);
    const QString member = data[0] % 2 == 0
                               ? QString::fromUtf8(rest, length)
                               : QString::fromUtf16(reinterpret_cast<const char16_t *>(rest), length / 2);

    if (is_plain_member_name(member))
        fuzz_check(zip_member_target(ROOT, member) == ROOT + QLatin1Char('/') + member);

    const QString target = zip_member_target(ROOT, member);
    if (target.isEmpty())
        return 0;
    fuzz_check(target.startsWith(ROOT + QLatin1Char('/')));
    fuzz_check(QDir::cleanPath(target) == target);
    const QStringList parts = target.mid(ROOT.size() + 1).split(QLatin1Char('/'));
    for (const QString &part : parts)
        fuzz_check(is_plain_member_name(part));
    return 0;
}
