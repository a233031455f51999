// libFuzzer target for the proxy line parser (built by scripts/fuzz with clang;
// tests/fuzz/proxy_line.fuzz).
//
// The input, as UTF-8, is one pasted line. A refusal (AppError) is the expected outcome for most
// inputs. A finding is a crash, a sanitizer report, another exception, or an accepted row that a
// client could not use as parsed: a port outside 1..65535, a blank host, another type than
// "socks5" or "mtproxy", a disabled row, an id that is not 32 hex digits, or a description that
// differs from the row; for an MTProto proxy, a secret not kept in the lowercase hex of a valid
// secret, or a description that carries other bytes.

#include "accounts/proxy_row.h"
#include "core/app_error.h"
#include "fuzz_support.h"
#include "telegram/mtproto/mtproxy_secret.h"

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
    write_fuzz_seed(dir, QStringLiteral("tg-link"),
                    "tg://proxy?server=1.2.3.4&port=443&secret=0123456789abcdef0123456789abcdef");
    write_fuzz_seed(dir, QStringLiteral("t-me-link-dd"),
                    "https://t.me/proxy?server=proxy.test&port=8443&secret=dd0123456789abcdef0123456789abcdef");
    write_fuzz_seed(dir, QStringLiteral("ee-base64"),
                    "tg://proxy?server=1.2.3.4&port=443&secret=7gEjRWeJq83vASNFZ4mrze9jZG4uZXhhbXBsZS5jb20");
    write_fuzz_seed(dir, QStringLiteral("ee-percent-base64"),
                    "tg://proxy?port=443&secret=7gEjRWeJq83vASNFZ4mrze9jZG4uZXhhbXBsZS5jb20%3D&server=h");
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
    fuzz_check((row.proxy_type == QStringLiteral("socks5") || row.proxy_type == QStringLiteral("mtproxy")) &&
               row.enabled);
    fuzz_check(row.id.size() == 32 && row.id == row.id.toLower());
    for (const QChar ch : row.id)
        fuzz_check((ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'f'));
    const std::optional<ProxyDescription> description = proxy_description(row);
    fuzz_check(description.has_value());
    fuzz_check(description->host == row.host && description->port == row.port);
    if (row.proxy_type == QStringLiteral("mtproxy")) {
        fuzz_check(row.username.isEmpty());
        const std::optional<tg::mtproto::MtproxySecret> secret = tg::mtproto::MtproxySecret::parse(row.password);
        fuzz_check(secret.has_value() && secret->hex() == row.password);
        fuzz_check(secret->key().size() == 16);
        fuzz_check(description->kind == ProxyKind::MtProxy && description->mtproxy_secret == secret->bytes());
        fuzz_check(!description->username && !description->password);
        return 0;
    }
    fuzz_check(description->kind == ProxyKind::Socks5);
    fuzz_check(description->username.value_or(QString()) == row.username);
    fuzz_check(description->password.value_or(QString()) == row.password);
    return 0;
}
