#include "accounts/proxy_row.h"
#include "core/app_error.h"
#include "telegram/backend.h"

#include <QRegularExpression>
#include <QUrl>
#include <QtTest>

class TestProxyLines : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void lines_parse_into_rows_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("note");

        QTest::newRow("host:port") << "1.2.3.4:1080"
                                   << "1.2.3.4"
                                   << "1.2.3.4" << 1080 << ""
                                   << ""
                                   << "";
        QTest::newRow("host:port:user:pass") << "1.2.3.4:1080:u:p"
                                             << "1.2.3.4"
                                             << "1.2.3.4" << 1080 << "u"
                                             << "p"
                                             << "";
        QTest::newRow("colon form trims parts") << "  proxy.example : 1080 : alice : s3cret "
                                                << "proxy.example"
                                                << "proxy.example" << 1080 << "alice"
                                                << "s3cret"
                                                << "";
        QTest::newRow("user:pass@host:port") << "u:p@1.2.3.4:1080"
                                             << "1.2.3.4"
                                             << "1.2.3.4" << 1080 << "u"
                                             << "p"
                                             << "";
        QTest::newRow("credentials: password keeps its colons") << "u:p:q@1.2.3.4:1080"
                                                                << "1.2.3.4"
                                                                << "1.2.3.4" << 1080 << "u"
                                                                << "p:q"
                                                                << "";
        QTest::newRow("credentials: name is the host untrimmed, host trimmed") << "u : p@ h.example :1080"
                                                                               << " h.example "
                                                                               << "h.example" << 1080 << "u"
                                                                               << "p"
                                                                               << "";
        QTest::newRow("credentials: port after the last colon") << "u:p@[::1]:1080"
                                                                << "[::1]"
                                                                << "[::1]" << 1080 << "u"
                                                                << "p"
                                                                << "";
        QTest::newRow("socks5 url") << "socks5://u:p@1.2.3.4:1080"
                                    << "1.2.3.4"
                                    << "1.2.3.4" << 1080 << "u"
                                    << "p"
                                    << "";
        QTest::newRow("socks5h url notes remote resolution") << "socks5h://1.2.3.4:1080"
                                                             << "1.2.3.4"
                                                             << "1.2.3.4" << 1080 << ""
                                                             << ""
                                                             << "远程解析";
        QTest::newRow("url scheme any case, host lower-cased") << "SOCKS5://Proxy.Example.COM:1080"
                                                               << "proxy.example.com"
                                                               << "proxy.example.com" << 1080 << ""
                                                               << ""
                                                               << "";
        QTest::newRow("url credentials percent-decoded") << "socks5://us%20er:p%40ss%3Aw@1.2.3.4:1080"
                                                         << "1.2.3.4"
                                                         << "1.2.3.4" << 1080 << "us er"
                                                         << "p@ss:w"
                                                         << "";
        QTest::newRow("url user without password") << "socks5://alice@1.2.3.4:1080"
                                                   << "1.2.3.4"
                                                   << "1.2.3.4" << 1080 << "alice"
                                                   << ""
                                                   << "";
        QTest::newRow("url ipv6 host") << "socks5://[::1]:1080"
                                       << "::1"
                                       << "::1" << 1080 << ""
                                       << ""
                                       << "";
        QTest::newRow("url path ignored") << "socks5://1.2.3.4:1080/x?y#z"
                                          << "1.2.3.4"
                                          << "1.2.3.4" << 1080 << ""
                                          << ""
                                          << "";
        QTest::newRow("surrounding blanks") << "\t 1.2.3.4:1080  \r"
                                            << "1.2.3.4"
                                            << "1.2.3.4" << 1080 << ""
                                            << ""
                                            << "";
        QTest::newRow("highest port") << "1.2.3.4:65535"
                                      << "1.2.3.4"
                                      << "1.2.3.4" << 65535 << ""
                                      << ""
                                      << "";
        // Typed with a Chinese input method: full-width digits, ideographic spaces.
        QTest::newRow("full-width port") << "1.2.3.4:１０８０"
                                         << "1.2.3.4"
                                         << "1.2.3.4" << 1080 << ""
                                         << ""
                                         << "";
        QTest::newRow("full-width port, ideographic spaces") << "1.2.3.4:\u3000６５５３５\u3000:u:p"
                                                             << "1.2.3.4"
                                                             << "1.2.3.4" << 65535 << "u"
                                                             << "p"
                                                             << "";
        QTest::newRow("credentials, mixed-width port") << "u:p@1.2.3.4:1０8０"
                                                       << "1.2.3.4"
                                                       << "1.2.3.4" << 1080 << "u"
                                                       << "p"
                                                       << "";
        QTest::newRow("url, full-width port") << "socks5://1.2.3.4:１０８０"
                                              << "1.2.3.4"
                                              << "1.2.3.4" << 1080 << ""
                                              << ""
                                              << "";
        QTest::newRow("arabic-indic digits") << "1.2.3.4:١٠٨٠"
                                             << "1.2.3.4"
                                             << "1.2.3.4" << 1080 << ""
                                             << ""
                                             << "";
        QTest::newRow("digits outside the basic plane") << "1.2.3.4:\U0001D7CF\U0001D7CE\U0001D7D6\U0001D7CE"
                                                        << "1.2.3.4"
                                                        << "1.2.3.4" << 1080 << ""
                                                        << ""
                                                        << "";
    }

    void lines_parse_into_rows() {
        QFETCH(QString, line);
        QFETCH(QString, name);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(QString, note);

        const ProxyRow row = parse_proxy_line(line);
        QCOMPARE(row.name, name);
        QCOMPARE(row.host, host);
        QCOMPARE(row.port, port);
        QCOMPARE(row.username, username);
        QCOMPARE(row.password, password);
        QCOMPARE(row.note, note);
        QCOMPARE(row.proxy_type, QStringLiteral("socks5"));
        QVERIFY(row.enabled);
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(row.id).hasMatch(),
                 qPrintable(row.id));
    }

    void malformed_lines_fail_with_their_text_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("message");

        QTest::newRow("http url") << "http://1.2.3.4:8080"
                                  << "不支持的代理协议: http";
        QTest::newRow("socks4 url") << "SOCKS4://1.2.3.4:1080"
                                    << "不支持的代理协议: socks4";
        QTest::newRow("url without scheme") << "://1.2.3.4:1080"
                                            << "不支持的代理协议: ";
        QTest::newRow("url without port") << "socks5://1.2.3.4"
                                          << "代理格式缺少 host 或 port";
        QTest::newRow("url with port 0") << "socks5://1.2.3.4:0"
                                         << "代理格式缺少 host 或 port";
        QTest::newRow("url with empty port") << "socks5://1.2.3.4:"
                                             << "代理格式缺少 host 或 port";
        QTest::newRow("url without host") << "socks5://:1080"
                                          << "代理格式缺少 host 或 port";
        QTest::newRow("url without netloc") << "socks5:1.2.3.4:1080://"
                                            << "代理格式缺少 host 或 port";
        QTest::newRow("url port not a number") << "socks5://1.2.3.4:abc"
                                               << "代理端口不是整数: abc";
        QTest::newRow("url port too big") << "socks5://1.2.3.4:70000"
                                          << "代理端口超出范围: 70000";
        QTest::newRow("host alone") << "1.2.3.4"
                                    << "无法识别代理格式: 1.2.3.4";
        QTest::newRow("three parts") << "1.2.3.4:1080:u"
                                     << "无法识别代理格式: 1.2.3.4:1080:u";
        QTest::newRow("five parts") << "1.2.3.4:1080:u:p:x"
                                    << "无法识别代理格式: 1.2.3.4:1080:u:p:x";
        QTest::newRow("message names the trimmed line") << "  just words  "
                                                        << "无法识别代理格式: just words";
        QTest::newRow("empty line") << ""
                                    << "无法识别代理格式: ";
        QTest::newRow("at without colon") << "user@host"
                                          << "无法识别代理格式: user@host";
        QTest::newRow("credentials without user colon") << "user@1.2.3.4:1080"
                                                        << "代理格式错误";
        QTest::newRow("credentials without port colon") << "u:p@1.2.3.4"
                                                        << "代理格式错误";
        // Split at the first "@": the rest of the password lands in the host and the port check fails.
        QTest::newRow("raw @ inside a password") << "u:p@ss@1.2.3.4:1080"
                                                 << "代理格式错误";
        QTest::newRow("colon port not a number") << "1.2.3.4:10a0"
                                                 << "代理端口不是整数: 10a0";
        QTest::newRow("colon port empty") << "1.2.3.4:"
                                          << "代理端口不是整数: ";
        QTest::newRow("credentials port not a number") << "u:p@1.2.3.4:x"
                                                       << "代理端口不是整数: x";
        QTest::newRow("colon port zero") << "1.2.3.4:0"
                                         << "代理端口超出范围: 0";
        QTest::newRow("colon port too big") << "1.2.3.4:65536"
                                            << "代理端口超出范围: 65536";
        QTest::newRow("colon port negative") << "1.2.3.4:-5"
                                             << "代理端口超出范围: -5";
        QTest::newRow("full-width port too big") << "1.2.3.4:６５５３６"
                                                 << "代理端口超出范围: ６５５３６";
        QTest::newRow("full-width letter in a port") << "1.2.3.4:１０８Ｏ"
                                                     << "代理端口不是整数: １０８Ｏ";
        // Superscripts are numbers but not decimal digits: a number conversion refuses them.
        QTest::newRow("superscript digits") << "1.2.3.4:¹⁰⁸⁰"
                                            << "代理端口不是整数: ¹⁰⁸⁰";
        QTest::newRow("url, full-width sign") << "socks5://1.2.3.4:＋１０８０"
                                              << "代理端口不是整数: ＋１０８０";
        QTest::newRow("colon empty host") << " :1080"
                                          << "代理格式缺少 host 或 port";
        QTest::newRow("credentials empty host") << "u:p@ :1080"
                                                << "代理格式缺少 host 或 port";
    }

    void malformed_lines_fail_with_their_text() {
        QFETCH(QString, line);
        QFETCH(QString, message);
        try {
            const ProxyRow row = parse_proxy_line(line);
            QFAIL(qPrintable(QStringLiteral("parsed as %1:%2").arg(row.host).arg(row.port)));
        } catch (const AppError &error) {
            QCOMPARE(error.text(), message);
        }
    }

    // MTProto proxy links as Telegram shares them; the secret is kept in lowercase hex however the
    // link spelled it, where a SOCKS5 row keeps its password.
    void mtproxy_links_parse_into_rows_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("secret_hex");

        const QString plain = QStringLiteral("0123456789abcdef0123456789abcdef");
        const QString dd = QStringLiteral("dd") + plain;
        const QString ee = QStringLiteral("ee") + plain + QString::fromLatin1(QByteArray("cdn.example.com").toHex());
        const QByteArray ee_bytes = QByteArray::fromHex(ee.toLatin1());
        QTest::newRow("tg link, plain hex secret") << "tg://proxy?server=1.2.3.4&port=443&secret=" + plain
                                                   << "1.2.3.4" << 443 << plain;
        QTest::newRow("t.me link, dd secret, upper-case hex") << "https://t.me/proxy?server=Proxy.Example&port=8443&secret=" + dd.toUpper()
                                                              << "proxy.example" << 8443 << dd;
        QTest::newRow("telegram.me link over http") << "http://telegram.me/proxy?port=443&server=1.2.3.4&secret=" + plain
                                                    << "1.2.3.4" << 443 << plain;
        QTest::newRow("ee secret in url-safe base64") << "tg://proxy?server=1.2.3.4&port=443&secret=" +
                                                             QString::fromLatin1(ee_bytes.toBase64(QByteArray::Base64UrlEncoding |
                                                                                                   QByteArray::OmitTrailingEquals))
                                                      << "1.2.3.4" << 443 << ee;
        QTest::newRow("ee secret in percent-encoded standard base64")
            << "tg://proxy?server=1.2.3.4&port=443&secret=" + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(ee_bytes.toBase64())))
            << "1.2.3.4" << 443 << ee;
        QTest::newRow("surrounding blanks, scheme any case") << "  TG://proxy?server=1.2.3.4&port=443&secret=" + plain + "  "
                                                             << "1.2.3.4" << 443 << plain;
    }

    void mtproxy_links_parse_into_rows() {
        QFETCH(QString, line);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, secret_hex);

        const ProxyRow row = parse_proxy_line(line);
        QCOMPARE(row.proxy_type, QStringLiteral("mtproxy"));
        QCOMPARE(row.host, host);
        QCOMPARE(row.name, host);
        QCOMPARE(row.port, port);
        QCOMPARE(row.username, QString());
        QCOMPARE(row.password, secret_hex);
        QVERIFY(row.enabled);
        QCOMPARE(proxy_kind_label(row), QStringLiteral("MTProto"));

        const std::optional<ProxyDescription> description = proxy_description(row);
        QVERIFY(description.has_value());
        QCOMPARE(description->kind, ProxyKind::MtProxy);
        QCOMPARE(description->mtproxy_secret, QByteArray::fromHex(secret_hex.toLatin1()));
        const tg::ProxySettings settings = client_proxy_settings(*description);
        QCOMPARE(settings.kind, tg::ProxySettings::Kind::MtProxy);
        QCOMPARE(settings.host, host);
        QCOMPARE(settings.port, port);
        QCOMPARE(settings.mtproxy_secret, description->mtproxy_secret);
        QVERIFY(!settings.username && !settings.password);
    }

    void malformed_mtproxy_links_fail_without_their_secret_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("message");
        const QString base = QStringLiteral("tg://proxy?server=1.2.3.4&port=443");
        QTest::newRow("no secret") << base << "MTProto 代理链接缺少 secret";
        QTest::newRow("15-byte secret") << base + "&secret=0123456789abcdef0123456789abcd" << "MTProto 代理密钥格式错误";
        QTest::newRow("17 bytes without the dd prefix") << base + "&secret=aa0123456789abcdef0123456789abcdef"
                                                        << "MTProto 代理密钥格式错误";
        QTest::newRow("ee without a domain") << base + "&secret=ee0123456789abcdef0123456789abcdef"
                                             << "MTProto 代理密钥格式错误";
        QTest::newRow("ee domain with a slash") << base + "&secret=ee0123456789abcdef0123456789abcdef612f62"
                                                << "MTProto 代理密钥格式错误";
        QTest::newRow("neither hex nor base64") << base + "&secret=0123456789abcdef!!23456789abcdef"
                                                << "MTProto 代理密钥格式错误";
        QTest::newRow("no port") << "tg://proxy?server=1.2.3.4&secret=0123456789abcdef0123456789abcdef"
                                 << "代理格式缺少 host 或 port";
        QTest::newRow("no server") << "https://t.me/proxy?port=443&secret=0123456789abcdef0123456789abcdef"
                                   << "代理格式缺少 host 或 port";
        QTest::newRow("port too big") << "tg://proxy?server=1.2.3.4&port=70000&secret=0123456789abcdef0123456789abcdef"
                                      << "代理端口超出范围: 70000";
        QTest::newRow("another t.me path is no proxy link") << "https://t.me/joinchat?server=1.2.3.4&port=443"
                                                            << "不支持的代理协议: https";
    }

    void malformed_mtproxy_links_fail_without_their_secret() {
        QFETCH(QString, line);
        QFETCH(QString, message);
        try {
            const ProxyRow row = parse_proxy_line(line);
            QFAIL(qPrintable(QStringLiteral("parsed as %1:%2").arg(row.host).arg(row.port)));
        } catch (const AppError &error) {
            QCOMPARE(error.text(), message);
            QVERIFY(!error.text().contains(QStringLiteral("0123456789abcdef")));
        }
    }

    void an_mtproxy_row_without_a_valid_secret_gives_no_description() {
        ProxyRow row;
        row.proxy_type = QStringLiteral("mtproxy");
        row.host = QStringLiteral("1.2.3.4");
        row.port = 443;
        row.password = QStringLiteral("not a secret");
        QVERIFY(!proxy_description(row).has_value());
    }

    void each_parse_makes_a_fresh_id() {
        const ProxyRow first = parse_proxy_line(QStringLiteral("1.2.3.4:1080"));
        const ProxyRow second = parse_proxy_line(QStringLiteral("1.2.3.4:1080"));
        QVERIFY(first.id != second.id);
        QCOMPARE(proxy_row_key(first), proxy_row_key(second));
    }

    void description_of_a_row_data() {
        QTest::addColumn<QString>("proxy_type");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("has_description");

        QTest::newRow("socks5 with credentials") << "socks5"
                                                 << "u"
                                                 << "p" << true;
        QTest::newRow("socks5 without credentials") << "socks5"
                                                    << ""
                                                    << "" << true;
        QTest::newRow("upper-case type") << "SOCKS5"
                                         << "u"
                                         << "" << true;
        QTest::newRow("socks5h is not given to the client") << "socks5h"
                                                            << "u"
                                                            << "p" << false;
        QTest::newRow("http") << "http"
                              << ""
                              << "" << false;
        QTest::newRow("empty type") << ""
                                    << ""
                                    << "" << false;
    }

    void description_of_a_row() {
        QFETCH(QString, proxy_type);
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(bool, has_description);

        ProxyRow row;
        row.proxy_type = proxy_type;
        row.host = QStringLiteral("10.0.0.7");
        row.port = 1080;
        row.username = username;
        row.password = password;
        const std::optional<ProxyDescription> description = proxy_description(row);
        QCOMPARE(description.has_value(), has_description);
        if (!description)
            return;
        QCOMPARE(description->kind, ProxyKind::Socks5);
        QCOMPARE(description->host, row.host);
        QCOMPARE(description->port, 1080);
        QVERIFY(description->remote_resolution);
        QCOMPARE(description->username.has_value(), !username.isEmpty());
        QCOMPARE(description->password.has_value(), !password.isEmpty());
        QCOMPARE(description->username.value_or(QString()), username);
        QCOMPARE(description->password.value_or(QString()), password);

        const tg::ProxySettings settings = client_proxy_settings(*description);
        QCOMPARE(settings.host, row.host);
        QCOMPARE(settings.port, 1080);
        QVERIFY(settings.remote_dns);
        QCOMPARE(settings.username, description->username);
        QCOMPARE(settings.password, description->password);
    }
};

QTEST_GUILESS_MAIN(TestProxyLines)
#include "test_proxy_lines.moc"
