#include "accounts/proxy_probe.h"
#include "support/coro_harness.h"
#include "support/microsocks.h"

#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtConcurrent>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;

namespace {

// A loopback listener standing in for a Telegram endpoint; counts who reached it.
class Endpoint : public QObject {
public:
    Endpoint() {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                ++connections;
                socket->setParent(this);
            }
        });
    }
    ProxyProbeEndpoint endpoint() const { return {QStringLiteral("127.0.0.1"), _server.serverPort()}; }
    int connections = 0;

private:
    QTcpServer _server;
};

// A "proxy" that accepts every connection and hangs up at once, counting the attempts made on it.
class HangUpProxy : public QObject {
public:
    HangUpProxy() {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                ++connections;
                socket->abort();
                socket->deleteLater();
            }
        });
    }
    quint16 port() const { return _server.serverPort(); }
    int connections = 0;

private:
    QTcpServer _server;
};

// Just enough of an HTTP proxy to answer CONNECT: it records the requested target and says yes.
class ConnectProxy : public QObject {
public:
    ConnectProxy() {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                socket->setParent(this);
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    if (!buffer->contains("\r\n\r\n"))
                        return;
                    const QByteArray first_line = buffer->left(buffer->indexOf("\r\n"));
                    requests << QString::fromLatin1(first_line);
                    socket->write("HTTP/1.1 200 Connection established\r\n\r\n");
                });
            }
        });
    }
    quint16 port() const { return _server.serverPort(); }
    QStringList requests;

private:
    QTcpServer _server;
};

ProxyRow proxy_row(const QString &type, quint16 port, const QString &user = {},
                   const QString &password = {}) {
    ProxyRow row;
    row.id = QStringLiteral("p1");
    row.name = QStringLiteral("127.0.0.1");
    row.proxy_type = type;
    row.host = QStringLiteral("127.0.0.1");
    row.port = port;
    row.username = user;
    row.password = password;
    return row;
}

// Runs the blocking test on a worker thread while this thread's loop serves the loopback listeners.
ProxyTestResult run_test(const ProxyRow &row, std::chrono::milliseconds timeout, int retries,
                         const QList<ProxyProbeEndpoint> &endpoints) {
    QFuture<ProxyTestResult> future =
        QtConcurrent::run([=] { return test_proxy_connection(row, timeout, retries, endpoints); });
    if (!test_support::spin_until([&] { return future.isFinished(); }, 60s))
        qFatal("proxy test did not finish");
    return future.result();
}

}  // namespace

class TestProxyProbe : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        if (!QFileInfo(QStringLiteral("/usr/bin/microsocks")).isExecutable())
            QFAIL("microsocks is missing: run scripts/install-deps");
    }

    void defaults_are_telegram_on_443() {
        const QList<ProxyProbeEndpoint> &defaults = default_proxy_probe_endpoints();
        QCOMPARE(defaults.size(), 3);
        QCOMPARE(defaults[0].host, QStringLiteral("api.telegram.org"));
        QCOMPARE(defaults[1].host, QStringLiteral("149.154.167.50"));
        QCOMPARE(defaults[2].host, QStringLiteral("149.154.175.50"));
        for (const ProxyProbeEndpoint &endpoint : defaults)
            QCOMPARE(endpoint.port, 443);
    }

    void socks5_proxy_reaches_the_endpoint_data() {
        QTest::addColumn<QString>("proxy_type");
        QTest::addColumn<bool>("with_credentials");
        QTest::newRow("socks5 open") << "socks5" << false;
        QTest::newRow("socks5 with user and password") << "socks5" << true;
        QTest::newRow("socks5h") << "socks5h" << false;
        QTest::newRow("empty type counts as socks5") << "" << false;
    }

    void socks5_proxy_reaches_the_endpoint() {
        QFETCH(QString, proxy_type);
        QFETCH(bool, with_credentials);
        const QString user = with_credentials ? QStringLiteral("alice") : QString();
        const QString password = with_credentials ? QStringLiteral("s3cret") : QString();
        test_support::Microsocks socks;
        QVERIFY(socks.start(user, password));
        Endpoint target;

        const ProxyTestResult result =
            run_test(proxy_row(proxy_type, socks.port(), user, password), 5s, 2, {target.endpoint()});
        QVERIFY2(result.ok, qPrintable(result.message));
        QVERIFY(result.latency_ms.has_value());
        QVERIFY(*result.latency_ms >= 0);
        QCOMPARE(result.message, QStringLiteral("成功 %1 ms").arg(*result.latency_ms));
        QVERIFY(test_support::spin_until([&] { return target.connections == 1; }, 5s));
        const QVariantMap map = result.to_map();
        QCOMPARE(map.value("ok").toBool(), true);
        QCOMPARE(map.value("latency_ms").toInt(), *result.latency_ms);
    }

    void a_host_name_is_resolved_by_the_proxy() {
        test_support::Microsocks socks;
        QVERIFY(socks.start());
        Endpoint target;
        const ProxyProbeEndpoint by_name{QStringLiteral("localhost"), target.endpoint().port};
        const ProxyTestResult result = run_test(proxy_row("socks5", socks.port()), 5s, 0, {by_name});
        QVERIFY2(result.ok, qPrintable(result.message));
        QVERIFY(test_support::spin_until([&] { return target.connections == 1; }, 5s));
    }

    void a_failing_endpoint_moves_on_to_the_next() {
        test_support::Microsocks socks;
        QVERIFY(socks.start());
        Endpoint target;
        const ProxyProbeEndpoint dead{QStringLiteral("127.0.0.1"), test_support::free_loopback_port()};
        const ProxyTestResult result =
            run_test(proxy_row("socks5", socks.port()), 5s, 0, {dead, target.endpoint()});
        QVERIFY2(result.ok, qPrintable(result.message));
        QVERIFY(test_support::spin_until([&] { return target.connections == 1; }, 5s));
    }

    void wrong_credentials_fail() {
        test_support::Microsocks socks;
        QVERIFY(socks.start(QStringLiteral("alice"), QStringLiteral("s3cret")));
        Endpoint target;
        const ProxyTestResult result =
            run_test(proxy_row("socks5", socks.port(), QStringLiteral("alice"), QStringLiteral("wrong")), 1s,
                     1, {target.endpoint()});
        QVERIFY(!result.ok);
        QVERIFY(!result.latency_ms.has_value());
        QVERIFY(!result.message.isEmpty());
        QVERIFY(result.message != QStringLiteral("未知错误"));
        QVERIFY(!result.to_map().value("latency_ms").isValid());
        QVERIFY2(result.message.contains(QStringLiteral("authentication"), Qt::CaseInsensitive),
                 qPrintable(result.message));
        test_support::spin_for(100ms);
        QCOMPARE(target.connections, 0);
    }

    void missing_credentials_fail() {
        test_support::Microsocks socks;
        QVERIFY(socks.start(QStringLiteral("alice"), QStringLiteral("s3cret")));
        Endpoint target;
        const ProxyTestResult result =
            run_test(proxy_row("socks5", socks.port()), 1s, 0, {target.endpoint()});
        QVERIFY(!result.ok);
        test_support::spin_for(100ms);
        QCOMPARE(target.connections, 0);
    }

    void dead_proxy_fails_with_the_last_error_text() {
        Endpoint target;
        const ProxyTestResult result =
            run_test(proxy_row("socks5", test_support::free_loopback_port()), 300ms, 2, {target.endpoint(), target.endpoint()});
        QVERIFY(!result.ok);
        QVERIFY(!result.latency_ms.has_value());
        // The text of the socket layer, not the placeholder used before any attempt.
        QVERIFY2(result.message != QStringLiteral("未知错误") && !result.message.isEmpty(),
                 qPrintable(result.message));
        QCOMPARE(target.connections, 0);
        QVERIFY2(result.message.contains(QStringLiteral("refused"), Qt::CaseInsensitive),
                 qPrintable(result.message));
    }

    void every_attempt_tries_every_endpoint_data() {
        QTest::addColumn<int>("retries");
        QTest::addColumn<int>("expected_connections");
        QTest::newRow("two retries") << 2 << 9;
        QTest::newRow("no retry") << 0 << 3;
        QTest::newRow("negative retries still try once") << -4 << 3;
    }

    void every_attempt_tries_every_endpoint() {
        QFETCH(int, retries);
        QFETCH(int, expected_connections);
        HangUpProxy proxy;
        Endpoint a, b, c;
        const ProxyTestResult result = run_test(proxy_row("socks5", proxy.port()), 2s, retries,
                                                {a.endpoint(), b.endpoint(), c.endpoint()});
        QVERIFY(!result.ok);
        QVERIFY(!result.latency_ms.has_value());
        QVERIFY(result.message != QStringLiteral("未知错误"));
        QCOMPARE(proxy.connections, expected_connections);
    }

    void no_endpoint_leaves_the_unknown_error() {
        const ProxyTestResult result = run_test(proxy_row("socks5", test_support::free_loopback_port()), 300ms, 2, {});
        QVERIFY(!result.ok);
        QCOMPARE(result.message, QStringLiteral("未知错误"));
    }

    void other_types_go_through_an_http_proxy() {
        ConnectProxy proxy;
        const ProxyProbeEndpoint by_name{QStringLiteral("probe.invalid"), 443};
        const ProxyTestResult result = run_test(proxy_row("http", proxy.port()), 5s, 0, {by_name});
        QVERIFY2(result.ok, qPrintable(result.message));
        QVERIFY(result.latency_ms.has_value());
        QCOMPARE(proxy.requests.size(), 1);
        // The name travels to the proxy unresolved.
        QVERIFY2(proxy.requests[0].startsWith(QStringLiteral("CONNECT probe.invalid:443 ")),
                 qPrintable(proxy.requests[0]));
    }

    void a_port_outside_the_range_is_refused() {
        const ProxyTestResult result = run_test(proxy_row("socks5", 0), 300ms, 0, {});
        QVERIFY(!result.ok);
        ProxyRow row = proxy_row("socks5", 0);
        row.port = 70000;
        const ProxyTestResult big = run_test(row, 300ms, 0, {});
        QCOMPARE(big.message, QStringLiteral("代理端口超出范围: 70000"));
    }
};

QTEST_GUILESS_MAIN(TestProxyProbe)
#include "test_proxy_probe.moc"
