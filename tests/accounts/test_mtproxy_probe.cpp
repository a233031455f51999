// The test of an MTProto proxy: a key exchange through it with the server the process trusts,
// timed; a secret the proxy does not know fails with the operator's text and never the secret.
// The local server's proxy port on 127.0.0.1 stands in for the proxy and Telegram.
#include "accounts/proxy_probe.h"
#include "accounts/proxy_row.h"
#include "accounts/proxy_service.h"
#include "storage/storage.h"
#include "support/temp_root.h"
#include "telegram/mtproto/connection_gate.h"
#include "telegram/mtproto/mtproto_backend.h"
#include "telegram/mtproto_server/mtproto_server.h"
#include "telegram/sim/sim_world.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;

namespace {

const QString kSecret = QStringLiteral("ee3f6a09e2b47c5d18a2c4e6f80b1d3f57") +
                        QString::fromLatin1(QByteArray("cdn.example.com").toHex());

}  // namespace

class TestMtproxyProbe : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        qputenv("TESSALINE_LOOPBACK_ONLY", "1");
        _server = std::make_unique<tg::mtproto::MtprotoServer>(std::make_shared<tg::sim::SimWorld>());
        QVERIFY(_server->listen());
        QVERIFY(_server->listen_mtproxy(*tg::mtproto::MtproxySecret::parse(kSecret)));
        tg::mtproto::MtprotoSettings settings;
        settings.trust_telegram_keys = false;
        settings.extra_keys = {_server->key().public_key()};
        tg::BackendEndpoint local;
        local.server_address = QStringLiteral("127.0.0.1");
        local.port = _server->port();
        settings.endpoint_override = local;
        tg::mtproto::set_process_mtproto_settings(settings);
    }

    void a_key_exchange_through_the_proxy_is_timed() {
        const ProxyRow row = parse_proxy_line(QStringLiteral("tg://proxy?server=127.0.0.1&port=%1&secret=%2")
                                                  .arg(_server->mtproxy_port())
                                                  .arg(kSecret));
        const int handshakes = _server->handshakes_completed();
        const int granted = tg::mtproto::process_connection_gate()->granted();
        const ProxyTestResult result = test_proxy_connection(row, 5s, 0, {});
        QVERIFY2(result.ok, qPrintable(result.message));
        QVERIFY(result.latency_ms.has_value());
        QCOMPARE(result.message, QStringLiteral("成功 %1 ms").arg(*result.latency_ms));
        QCOMPARE(_server->handshakes_completed(), handshakes + 1);
        QCOMPARE(_server->proxy_dc_ids().last(), 2);
        // Through the process's one gate, like every connection.
        QCOMPARE(tg::mtproto::process_connection_gate()->granted(), granted + 1);
    }

    void a_wrong_secret_fails_every_attempt_data() {
        QTest::addColumn<QString>("secret");
        QTest::newRow("another key") << QStringLiteral("ee0f1e2d3c4b5a69788796a5b4c3d2e1f0") +
                                            QString::fromLatin1(QByteArray("cdn.example.com").toHex());
        QTest::newRow("not fake TLS") << QStringLiteral("3f6a09e2b47c5d18a2c4e6f80b1d3f57");
    }

    void a_wrong_secret_fails_every_attempt() {
        QFETCH(QString, secret);
        test_support::TempRoot root;
        Storage storage(QDir(root.path()).filePath(QStringLiteral("data/workbench.db")));
        ProxyService service(storage, {});
        const ProxyRow row = service.parse_line(QStringLiteral("https://t.me/proxy?server=127.0.0.1&port=%1&secret=%2")
                                                    .arg(_server->mtproxy_port())
                                                    .arg(secret));
        const int refusals = _server->proxy_refusals();
        const ProxyTestResult result = service.test_proxy_detailed(row, 3s, 1);
        QVERIFY(!result.ok);
        QVERIFY(!result.latency_ms);
        QVERIFY2(result.message.startsWith(QStringLiteral("MTProto 代理")), qPrintable(result.message));
        QVERIFY(!result.message.contains(QStringLiteral("3f6a09e2")));
        QCOMPARE(_server->proxy_refusals(), refusals + 2);
    }

    void a_dead_proxy_port_fails() {
        ProxyRow row = parse_proxy_line(QStringLiteral("tg://proxy?server=127.0.0.1&port=9&secret=%1").arg(kSecret));
        const ProxyTestResult result = test_proxy_connection(row, 3s, 0, {});
        QVERIFY(!result.ok);
        QCOMPARE(result.message, QStringLiteral("无法连接 MTProto 代理"));
    }

    void the_secret_is_stored_protected() {
        test_support::TempRoot root;
        const QString path = QDir(root.path()).filePath(QStringLiteral("data/workbench.db"));
        {
            Storage storage(path);
            ProxyService service(storage, {});
            const ProxyRow row =
                service.parse_line(QStringLiteral("tg://proxy?server=127.0.0.1&port=443&secret=%1").arg(kSecret));
            QCOMPARE(service.save_rows({row}), 1);
            QCOMPARE(service.list_rows().first().password, kSecret);
            QCOMPARE(service.proxy_for_proxy_id(row.id)->kind, ProxyKind::MtProxy);
        }
        // Neither the database nor its journal holds the secret in the clear.
        const QDir dir = QFileInfo(path).dir();
        int files = 0;
        for (const QFileInfo &info : dir.entryInfoList({QStringLiteral("workbench.db*")}, QDir::Files)) {
            QFile file(info.filePath());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            QVERIFY(!bytes.contains(kSecret.toLatin1()));
            QVERIFY(!bytes.contains(QByteArray::fromHex(kSecret.toLatin1())));
            ++files;
        }
        QVERIFY(files >= 1);
    }

private:
    std::unique_ptr<tg::mtproto::MtprotoServer> _server;
};

QTEST_GUILESS_MAIN(TestMtproxyProbe)
#include "test_mtproxy_probe.moc"
