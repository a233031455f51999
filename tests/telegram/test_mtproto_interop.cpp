// An implementation no one here wrote: Telethon (its MTProto layer only) makes its own key and
// exchanges an encrypted ping with our tessaline-mtproto-server, and our client does the same against
// the same server process; then both again with the server serving as an MTProto proxy (a plain, a
// "dd" and an "ee" secret; Telethon has no fake-TLS class, so "ee" is our client's alone). Everything
// stays on 127.0.0.1.
#include "support/coro_harness.h"
#include "telegram/mtproto/message.h"
#include "telegram/mtproto/mtproto_backend.h"

#include <QProcess>
#include <QtEndian>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::mtproto;
using namespace std::chrono_literals;

// Runs interoperability checks against real server processes on loopback. The setup starts one
// direct server and one per proxy mode, and keeps their ports, secrets and key files in members
// that the later tests read, so nothing works unless it has succeeded. One group of tests passes
// those values to a Python child process and judges its exit code and output. Another builds an
// in-process backend from them and checks the raw answer bytes. The two server refusal tests start
// short-lived processes of their own and use none of the shared servers.
Q_DECLARE_METATYPE(TransportKind)

class TestMtprotoInterop : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        _source = qEnvironmentVariable("TESSALINE_SOURCE_DIR");
        QVERIFY(!_source.isEmpty());
        QVERIFY(_dir.isValid());
        _key_path = _dir.filePath(QStringLiteral("server_key.pem"));
        // The key file is read as soon as this returns, so the server must have written it by the
        // time it prints its banner.
        QVERIFY(start_server(_server, {}, _key_path, &_port));
        QFile key(_key_path);
        QVERIFY(key.open(QIODevice::ReadOnly));
        _pem = key.readAll();
        QVERIFY(_pem.startsWith("-----BEGIN RSA PUBLIC KEY-----"));
        // One server per proxy mode, each with its own key file.
        for (const QString &mode : {QStringLiteral("plain"), QStringLiteral("dd"), QStringLiteral("ee")}) {
            // QProcess can be neither copied nor moved, so the map holds pointers. If the start
            // fails, QVERIFY returns early and the pointer's destructor ends the process.
            auto proxied = std::make_unique<ProxiedServer>();
            proxied->secret = secret_of(mode);
            proxied->key_path = _dir.filePath(mode + QStringLiteral("_key.pem"));
            QVERIFY(start_server(proxied->process, {QStringLiteral("--mtproxy-secret"), proxied->secret},
                                 proxied->key_path, &proxied->port));
            _proxied[mode] = std::move(proxied);
        }
    }

    void cleanupTestCase() {
        stop(_server);
        for (auto &[mode, proxied] : _proxied)
            stop(proxied->process);
    }

    void the_server_refuses_other_addresses() {
        QProcess refused;
        refused.start(QStringLiteral(MTPROTO_SERVER_EXE),
                      {QStringLiteral("--world"), _source + QStringLiteral("/data/sandbox/demo_world.json"),
                       QStringLiteral("--address"), QStringLiteral("0.0.0.0")});
        // A server that accepted the address would keep running, so a wait that runs out counts as
        // a failure just as exit code 0 does.
        QVERIFY(refused.waitForFinished(20000));
        QVERIFY(refused.exitCode() != 0);
        QVERIFY(refused.readAllStandardError().contains("loopback"));
    }

    void the_server_refuses_a_malformed_secret_without_echoing_it() {
        QProcess refused;
        // The secret has the ee prefix and a full 32-digit key but no domain after it, unlike the
        // one secret_of builds for "ee".
        refused.start(QStringLiteral(MTPROTO_SERVER_EXE),
                      {QStringLiteral("--world"), _source + QStringLiteral("/data/sandbox/demo_world.json"),
                       QStringLiteral("--mtproxy-secret"), QStringLiteral("ee36d9bda65147659d462795e0e29985f2")});
        QVERIFY(refused.waitForFinished(20000));
        QCOMPARE(refused.exitCode(), 2);
        // Both channels are joined because the secret must not show up on either of them; the
        // check below looks for the first eight digits of its key.
        const QByteArray said = refused.readAllStandardError() + refused.readAllStandardOutput();
        QVERIFY(said.contains("not a valid MTProto proxy secret"));
        QVERIFY(!said.contains("3f6a09e2"));
    }

    void telethon_makes_a_key_and_pings() {
        if (!telethon_installed())
            QSKIP("python3-telethon is not installed (scripts/install-deps installs it)");
        const auto [code, output] = run_telethon({QString::number(_port), _key_path});
        QVERIFY2(code == 0, output.constData());
        QVERIFY2(output.contains("auth_key "), output.constData());
        // Exit code 0 is not enough: the script must also have printed a pong with a number.
        QVERIFY2(QRegularExpression(QStringLiteral("pong \\d+")).match(QString::fromUtf8(output)).hasMatch(),
                 output.constData());
    }

    void telethon_through_its_mtproxy_classes_data() {
        QTest::addColumn<QString>("connection_class");
        QTest::addColumn<QString>("mode");
        // Doubles as the expected outcome: false means that the ping must fail, even in the last
        // row, where the key is right and only the transport is wrong.
        QTest::addColumn<bool>("right_secret");
        QTest::newRow("abridged, plain secret") << "ConnectionTcpMTProxyAbridged" << "plain" << true;
        QTest::newRow("intermediate, plain secret") << "ConnectionTcpMTProxyIntermediate" << "plain" << true;
        QTest::newRow("randomized intermediate, dd secret") << "ConnectionTcpMTProxyRandomizedIntermediate" << "dd" << true;
        QTest::newRow("wrong secret refused") << "ConnectionTcpMTProxyIntermediate" << "plain" << false;
        QTest::newRow("dd proxy refuses the unpadded transport") << "ConnectionTcpMTProxyIntermediate" << "dd" << false;
    }

    void telethon_through_its_mtproxy_classes() {
        QFETCH(QString, connection_class);
        QFETCH(QString, mode);
        QFETCH(bool, right_secret);
        if (!telethon_installed())
            QSKIP("python3-telethon is not installed (scripts/install-deps installs it)");
        const ProxiedServer &server = *_proxied.at(mode);
        // Telethon takes a dd secret only with its randomized codec; the bare key with the others.
        QString secret = server.secret;
        if (!right_secret)
            secret = QStringLiteral("00112233445566778899aabbccddeeff");
        else if (mode == u"dd" && connection_class != u"ConnectionTcpMTProxyRandomizedIntermediate")
            secret = secret.mid(2);
        // Has to come after the chain above, which has already put a foreign key in place for this
        // row. Dropping the two prefix digits leaves the server's own 32-digit key, so the refusal
        // can only be due to the transport.
        if (mode == u"dd" && !right_secret)
            secret = server.secret.mid(2);  // the right key, but not the padded transport
        const auto [code, output] = run_telethon({QString::number(server.port), server.key_path, connection_class, secret});
        const bool pinged = code == 0 && QRegularExpression(QStringLiteral("pong \\d+")).match(QString::fromUtf8(output)).hasMatch();
        QVERIFY2(pinged == right_secret, output.constData());
        // A script that crashed would also fail to ping; this text shows that it was the proxy
        // that hung up.
        if (!right_secret)
            QVERIFY2(output.contains("Proxy closed the connection"), output.constData());
    }

    void our_client_through_the_proxy_in_each_mode_data() {
        QTest::addColumn<QString>("mode");
        // The column type needs the metatype declaration at the top, or QFETCH could not carry it.
        QTest::addColumn<TransportKind>("kind");
        QTest::newRow("plain secret, abridged") << "plain" << TransportKind::Abridged;
        QTest::newRow("plain secret, intermediate") << "plain" << TransportKind::Intermediate;
        // The kind is the same as in the plain intermediate row; only the prefix of the secret
        // makes the difference, here and for ee.
        QTest::newRow("dd secret (padded)") << "dd" << TransportKind::Intermediate;
        QTest::newRow("ee secret (fake TLS)") << "ee" << TransportKind::Intermediate;
    }

    void our_client_through_the_proxy_in_each_mode() {
        QFETCH(QString, mode);
        QFETCH(TransportKind, kind);
        const ProxiedServer &server = *_proxied.at(mode);
        MtprotoBackend backend(proxied_settings(server, server.secret, kind));
        const QByteArray key = await_task(backend.connect_to(unreachable_dc(), CancelToken()), 20s);
        // An MTProto authorization key is 2048 bits, which is 256 bytes.
        QCOMPARE(key.size(), 256);
        const QByteArray answer = await_task(backend.invoke(ping(4243), CancelToken()), 20s);
        QCOMPARE(constructor_of(answer), ids::pong);
        // A pong is a 4-byte constructor, the 8-byte msg_id of the ping and then the ping_id, so
        // the echoed number starts at 4 + 8 = 12.
        QCOMPARE(qFromLittleEndian<qint64>(answer.constData() + 12), qint64(4243));
        await_task(backend.disconnect_from());
    }

    void our_client_with_a_wrong_secret_is_refused_data() {
        QTest::addColumn<QString>("mode");
        QTest::newRow("plain") << "plain";
        QTest::newRow("dd") << "dd";
        QTest::newRow("ee") << "ee";
    }

    void our_client_with_a_wrong_secret_is_refused() {
        QFETCH(QString, mode);
        const ProxiedServer &server = *_proxied.at(mode);
        // Same mode and domain, another key.
        QString wrong = server.secret;
        // Skips the dd or ee prefix so that exactly the 32 key digits are replaced. For ee that is
        // digits 2 to 33, and the domain after them stays as it was.
        const int at = mode == u"plain" ? 0 : 2;
        wrong.replace(at, 32, QStringLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f0"));
        MtprotoSettings settings = proxied_settings(server, wrong, TransportKind::Intermediate);
        // Kept well under the 20 s wait below, so that the client's own limit comes first.
        settings.connect_timeout = 5s;
        MtprotoBackend backend(settings);
        bool refused = false;
        try {
            await_task(backend.connect_to(unreachable_dc(), CancelToken()), 20s);
        } catch (const TransportError &) {
            refused = true;
        }
        QVERIFY(refused);
    }

    void our_client_makes_a_key_and_pings_the_same_server() {
        MtprotoSettings settings;
        // With the built-in keys off, the handshake can succeed only with the key this server
        // wrote out.
        settings.trust_telegram_keys = false;
        settings.extra_keys = {RsaPublicKey::from_pem(_pem)};
        MtprotoBackend backend(settings);
        BackendEndpoint endpoint;
        endpoint.server_address = QStringLiteral("127.0.0.1");
        endpoint.port = _port;
        const QByteArray key = await_task(backend.connect_to(endpoint, CancelToken()), 20s);
        QCOMPARE(key.size(), 256);
        const QByteArray answer = await_task(backend.invoke(ping(4242), CancelToken()), 20s);
        QCOMPARE(constructor_of(answer), ids::pong);
        QCOMPARE(qFromLittleEndian<qint64>(answer.constData() + 12), qint64(4242));
        await_task(backend.disconnect_from());
    }

private:
    struct ProxiedServer {
        QProcess process;
        QString secret;
        QString key_path;
        int port = 0;
    };

    // Secrets are hex text: 32 digits for plain, 34 for dd, and for ee 2 + 32 + 30 = 64, since the
    // 15 characters of the domain take two digits each.
    static QString secret_of(const QString &mode) {
        const QString key = QStringLiteral("3f6a09e2b47c5d18a2c4e6f80b1d3f57");
        if (mode == u"dd")
            return QStringLiteral("dd") + key;
        if (mode == u"ee")
            return QStringLiteral("ee") + key + QString::fromLatin1(QByteArray("cdn.example.com").toHex());
        return key;
    }

    // Asks for port 0 so that the system picks a free one, then learns the real number from the
    // banner. On failure it returns false and leaves *port untouched.
    bool start_server(QProcess &server, const QStringList &extra, const QString &key_path, int *port) {
        server.setProgram(QStringLiteral(MTPROTO_SERVER_EXE));
        server.setArguments(QStringList{QStringLiteral("--world"), _source + QStringLiteral("/data/sandbox/demo_world.json"),
                                        QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--public-key-out"),
                                        key_path} +
                            extra);
        // Keeps log lines on standard error out of the banner that is parsed below.
        server.setProcessChannelMode(QProcess::SeparateChannels);
        server.start();
        if (!server.waitForStarted(10000))
            return false;
        QByteArray banner;
        // The banner may arrive in pieces, so it is collected up to a newline; otherwise the port
        // could be cut short. A server that exits early ends the wait at once instead of after 20
        // s.
        spin_until([&] {
            banner += server.readAllStandardOutput();
            return banner.contains('\n') || server.state() == QProcess::NotRunning;
        }, 20s);
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)")).match(QString::fromUtf8(banner));
        if (!m.hasMatch())
            return false;
        *port = m.captured(1).toInt();
        return true;
    }

    // Does nothing for a process that has ended or never started.
    static void stop(QProcess &process) {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Probes the same interpreter that run_telethon uses; a missing interpreter also reads as not
    // installed.
    static bool telethon_installed() {
        QProcess probe;
        probe.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import telethon")});
        return probe.waitForFinished(20000) && probe.exitCode() == 0;
    }

    std::pair<int, QByteArray> run_telethon(const QStringList &arguments) {
        QProcess peer;
        // Merging the channels puts Python tracebacks into the output that the tests print on
        // failure.
        peer.setProcessChannelMode(QProcess::MergedChannels);
        peer.start(QStringLiteral("/usr/bin/python3"),
                   QStringList{_source + QStringLiteral("/tests/telegram/interop/telethon_peer.py")} + arguments);
        if (!peer.waitForStarted(10000))
            return {-1, "telethon_peer.py did not start"};
        spin_until([&] { return peer.state() == QProcess::NotRunning; }, 60s);
        const QByteArray output = peer.readAll();
        // A crash or a script still running after 60 s becomes -1, so callers need only compare
        // the code with 0.
        const bool clean = peer.state() == QProcess::NotRunning && peer.exitStatus() == QProcess::NormalExit;
        return {clean ? peer.exitCode() : -1, output};
    }

    static MtprotoSettings proxied_settings(const ProxiedServer &server, const QString &secret, TransportKind kind) {
        MtprotoSettings settings;
        settings.trust_telegram_keys = false;
        QFile key(server.key_path);
        if (key.open(QIODevice::ReadOnly))
            settings.extra_keys = {RsaPublicKey::from_pem(key.readAll())};
        settings.transport = kind;
        ProxySettings proxy;
        proxy.kind = ProxySettings::Kind::MtProxy;
        proxy.host = QStringLiteral("127.0.0.1");
        proxy.port = server.port;
        // The backend gets raw bytes, not hex text: 16 for plain, 17 for dd, 32 for ee.
        proxy.mtproxy_secret = QByteArray::fromHex(secret.toLatin1());
        settings.proxy = proxy;
        return settings;
    }

    // Where the DC would be: the proxy is what is dialled, so this address is never used.
    static BackendEndpoint unreachable_dc() {
        BackendEndpoint endpoint;
        endpoint.dc_id = 2;
        endpoint.server_address = QStringLiteral("127.0.0.1");
        // Not a port the system would hand out for port 0, so a client that bypassed the proxy
        // would not reach one of these servers by chance.
        endpoint.port = 9;
        return endpoint;
    }

    // Keyed by "plain", "dd" and "ee"; the tests look servers up with at(), which throws on any
    // other mode.
    std::map<QString, std::unique_ptr<ProxiedServer>> _proxied;
    QString _source;
    QTemporaryDir _dir;
    QString _key_path;
    QByteArray _pem;
    QProcess _server;
    int _port = 0;
};

QTEST_GUILESS_MAIN(TestMtprotoInterop)
#include "test_mtproto_interop.moc"
