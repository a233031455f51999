// libFuzzer target for the proxy line parser (built by scripts/fuzz with clang;
// tests/fuzz/proxy_line.fuzz).
//
// The input, as UTF-8, is one pasted line. A refusal (AppError) is the expected outcome for most
// inputs. A finding is a crash, a sanitizer report, another exception, or an accepted row that a
// client could not use as parsed: a port outside 1..65535, a blank host, another type than
// "socks5", a disabled row, an id that is not 32 hex digits, or a description that differs from
// the row.

#include "accounts/proxy_row.h"
#include "core/app_error.h"
#include "fuzz_support.h"

#include <cstdint>

namespace {

void write_seeds(const QString &dir) {
    write_fuzz_seed(dir, QStringLiteral("host-port"), "127.0.0.1:1080");
    write_fuzz_seed(dir, QStringLiteral("colon-credentials"), " 10.0.0.7 : 9050 : user : p@ss ");
    write_fuzz_seed(dir, QStringLiteral("at-credentials"), "user:pw@proxy.example.test:1080");
    write_fuzz_seed(dir, QStringLiteral("url"), "socks5h://us%40er:p%3Aw@[::1]:1080/path?x#y");
    write_fuzz_seed(dir, QStringLiteral("full-width-port"),
                    "proxy.test:\xEF\xBC\x91\xEF\xBC\x90\xEF\xBC\x98\xEF\xBC\x90");
    write_fuzz_seed(dir, QStringLiteral("other-scheme"), "http://proxy.test:8080");
}

}  // namespace

void write_fuzz_seeds(const QString &dir) {
    write_seeds(dir);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString line = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    ProxyRow row;
    try {
        row = parse_proxy_line(line);
    } catch (const AppError &) {
        return 0;
    }
    fuzz_check(row.port >= 1 && row.port <= 65535);
    fuzz_check(!row.host.trimmed().isEmpty());
    fuzz_check(row.proxy_type == QStringLiteral("socks5") && row.enabled);
    fuzz_check(row.id.size() == 32 && row.id == row.id.toLower());
    for (const QChar ch : row.id)
        fuzz_check((ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'f'));
    const std::optional<ProxyDescription> description = proxy_description(row);
    fuzz_check(description.has_value());
    fuzz_check(description->host == row.host && description->port == row.port);
    fuzz_check(description->username.value_or(QString()) == row.username);
    fuzz_check(description->password.value_or(QString()) == row.password);
    return 0;
}
