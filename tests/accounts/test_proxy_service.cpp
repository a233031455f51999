#include "accounts/proxy_service.h"
#include "storage/storage.h"
#include "support/temp_root.h"

#include <QtTest>

namespace {

struct ServiceFixture {
    test_support::TempRoot root;
    Storage storage{root.file(QStringLiteral("data/workbench.db"))};
    // Probing is covered on loopback elsewhere; these tests never probe.
    ProxyService service{storage, {}};

    ProxyRow stored(const QString &line, bool enabled = true,
                    const QString &type = QStringLiteral("socks5")) {
        ProxyRow row = service.parse_line(line);
        row.enabled = enabled;
        row.proxy_type = type;
        storage.add_proxy(row);
        return row;
    }

    void bind(const QString &session_name, const QString &proxy_id) {
        AccountRecord account;
        account.session_name = session_name;
        account.account_type = QStringLiteral("workbench");
        account.proxy_id = proxy_id;
        storage.upsert_session_account(account);
    }
};

QList<ProxyRow> parse_all(ProxyService &service, const QStringList &lines) {
    QList<ProxyRow> rows;
    for (const QString &line : lines)
        rows << service.parse_line(line);
    return rows;
}

}  // namespace

class TestProxyService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void saving_skips_known_proxies() {
        ServiceFixture f;
        QCOMPARE(f.service.save_rows(parse_all(f.service, {QStringLiteral("1.2.3.4:1080:u:p")})), 1);

        // The same proxy again in every form, and twice inside the batch, is stored once; other
        // credentials on the same host and port make another proxy.
        const QList<ProxyRow> batch = parse_all(f.service, {
                                                               QStringLiteral("1.2.3.4:1080:u:p"),
                                                               QStringLiteral("u:p@1.2.3.4:1080"),
                                                               QStringLiteral("socks5://u:p@1.2.3.4:1080"),
                                                               QStringLiteral("1.2.3.4:1080:u:other"),
                                                               QStringLiteral("u:other@1.2.3.4:1080"),
                                                               QStringLiteral("1.2.3.4:1080"),
                                                               QStringLiteral("1.2.3.4:1081"),
                                                           });
        QCOMPARE(f.service.save_rows(batch), 3);

        const QList<ProxyRow> rows = f.service.list_rows();
        QCOMPARE(rows.size(), 4);
        QSet<QString> keys;
        for (const ProxyRow &row : rows)
            keys << QStringLiteral("%1:%2:%3:%4").arg(row.host).arg(row.port).arg(row.username, row.password);
        QCOMPARE(keys, (QSet<QString>{"1.2.3.4:1080:u:p", "1.2.3.4:1080:u:other",
                                      "1.2.3.4:1080::", "1.2.3.4:1081::"}));

        // A second import of everything stores nothing.
        QCOMPARE(f.service.save_rows(batch), 0);
        QCOMPARE(f.service.list_rows().size(), 4);
    }

    void saved_rows_keep_their_fields() {
        ServiceFixture f;
        const ProxyRow parsed =
            f.service.parse_line(QStringLiteral("socks5h://al%40ce:pa%3Ass@Host.Example:1080"));
        QCOMPARE(f.service.save_rows({parsed}), 1);
        const QList<ProxyRow> rows = f.service.list_rows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].id, parsed.id);
        QCOMPARE(rows[0].name, QStringLiteral("host.example"));
        QCOMPARE(rows[0].host, QStringLiteral("host.example"));
        QCOMPARE(rows[0].username, QStringLiteral("al@ce"));
        QCOMPARE(rows[0].password, QStringLiteral("pa:ss"));
        QCOMPARE(rows[0].note, QStringLiteral("远程解析"));
        QVERIFY(rows[0].enabled);
    }

    void binding_gives_the_proxy_description_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("has_proxy");
        QTest::newRow("bound enabled socks5") << "bound" << true;
        QTest::newRow("no account record") << "no-record" << false;
        QTest::newRow("no proxy bound") << "empty-id" << false;
        QTest::newRow("bound proxy deleted") << "missing-row" << false;
        QTest::newRow("bound proxy disabled") << "disabled" << false;
        QTest::newRow("bound proxy not socks5") << "http" << false;
    }

    void binding_gives_the_proxy_description() {
        QFETCH(QString, setup);
        QFETCH(bool, has_proxy);
        ServiceFixture f;
        const QString account = QStringLiteral("alice/main");
        if (setup == u"bound") {
            f.bind(account, f.stored(QStringLiteral("10.0.0.7:1080:u:p")).id);
        } else if (setup == u"empty-id") {
            f.stored(QStringLiteral("10.0.0.7:1080:u:p"));
            f.bind(account, QString());
        } else if (setup == u"missing-row") {
            f.bind(account, QStringLiteral("0123456789abcdef0123456789abcdef"));
        } else if (setup == u"disabled") {
            f.bind(account, f.stored(QStringLiteral("10.0.0.7:1080:u:p"), false).id);
        } else if (setup == u"http") {
            f.bind(account, f.stored(QStringLiteral("10.0.0.7:1080:u:p"), true, QStringLiteral("http")).id);
        }

        const std::optional<ProxyDescription> proxy = f.service.proxy_for_session(account);
        QCOMPARE(proxy.has_value(), has_proxy);
        if (!has_proxy)
            return;
        ProxyDescription expected;
        expected.host = QStringLiteral("10.0.0.7");
        expected.port = 1080;
        expected.username = QStringLiteral("u");
        expected.password = QStringLiteral("p");
        QVERIFY(*proxy == expected);
    }

    void binding_is_read_afresh_each_time() {
        ServiceFixture f;
        const ProxyRow first = f.stored(QStringLiteral("10.0.0.7:1080"));
        const ProxyRow second = f.stored(QStringLiteral("10.0.0.8:1081"));
        f.bind(QStringLiteral("alice"), first.id);
        QCOMPARE(f.service.proxy_for_session(QStringLiteral("alice"))->host, QStringLiteral("10.0.0.7"));
        QVERIFY(!f.service.proxy_for_session(QStringLiteral("alice"))->username.has_value());

        f.bind(QStringLiteral("alice"), second.id);
        QCOMPARE(f.service.proxy_for_session(QStringLiteral("alice"))->port, 1081);

        ProxyRow disabled = second;
        disabled.enabled = false;
        f.storage.add_proxy(disabled);
        QVERIFY(!f.service.proxy_for_session(QStringLiteral("alice")).has_value());

        f.storage.delete_proxy(first.id);
        QVERIFY(!f.service.proxy_for_proxy_id(first.id).has_value());
    }
};

QTEST_GUILESS_MAIN(TestProxyService)
#include "test_proxy_service.moc"
