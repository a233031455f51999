// An implementation no one here wrote: Telethon (its MTProto layer only) makes its own key and
// exchanges an encrypted ping with our tessaline-mtproto-server, and our client does the same against
// the same server process. Everything stays on 127.0.0.1.
#include "support/coro_harness.h"
#include "telegram/mtproto/message.h"
#include "telegram/mtproto/mtproto_backend.h"

#include <QProcess>
#include <QtEndian>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::mtproto;
using namespace std::chrono_literals;

// Starts one server process for the whole class and points two unrelated MTProto clients at it, so
// a mistake shared by our client and our server cannot hide. initTestCase learns the port from the
// server's first output line and the public key from a file the server writes; the later tests
// need both. cleanupTestCase stops the process.
class TestMtprotoInterop : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        _source = qEnvironmentVariable("TESSALINE_SOURCE_DIR");
        // A failed check in initTestCase makes Qt Test pass over the test functions, so none of
        // them runs with an empty path or port 0.
        QVERIFY(!_source.isEmpty());
        QVERIFY(_dir.isValid());
        _key_path = _dir.filePath(QStringLiteral("server_key.pem"));
        _server.setProgram(QStringLiteral(MTPROTO_SERVER_EXE));
        // Port 0 asks for any free port, so parallel runs do not collide; the number actually
        // taken is read from the banner.
        _server.setArguments({QStringLiteral("--world"), _source + QStringLiteral("/data/sandbox/demo_world.json"),
                              QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--public-key-out"), _key_path});
        // Keeps error output out of the banner, whose pattern is anchored at the first character.
        _server.setProcessChannelMode(QProcess::SeparateChannels);
        _server.start();
        QVERIFY(_server.waitForStarted(10000));
        QByteArray banner;
        // Output may arrive in pieces. Waiting for the newline keeps a half-received port such as
        // 40 of 40123 from matching, and a server that exits early ends the wait at once instead
        // of after 20 s.
        QVERIFY(spin_until([&] {
            banner += _server.readAllStandardOutput();
            return banner.contains('\n') || _server.state() == QProcess::NotRunning;
        }, 20s));
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)")).match(QString::fromUtf8(banner));
        QVERIFY2(m.hasMatch(), banner.constData());
        _port = m.captured(1).toInt();
        // Read only after the banner has arrived, when the server is up and its key file is
        // expected to be there.
        QFile key(_key_path);
        QVERIFY(key.open(QIODevice::ReadOnly));
        _pem = key.readAll();
        QVERIFY(_pem.startsWith("-----BEGIN RSA PUBLIC KEY-----"));
    }

    // The state check covers a server that never started or has already exited. Waiting after kill
    // lets the process end before its QProcess is destroyed.
    void cleanupTestCase() {
        if (_server.state() != QProcess::NotRunning) {
            _server.kill();
            _server.waitForFinished(5000);
        }
    }

    void the_server_refuses_other_addresses() {
        QProcess refused;
        // This address means every interface. A server that accepted it would keep running, so
        // waitForFinished would time out and fail the test.
        refused.start(QStringLiteral(MTPROTO_SERVER_EXE),
                      {QStringLiteral("--world"), _source + QStringLiteral("/data/sandbox/demo_world.json"),
                       QStringLiteral("--address"), QStringLiteral("0.0.0.0")});
        QVERIFY(refused.waitForFinished(20000));
        QVERIFY(refused.exitCode() != 0);
        QVERIFY(refused.readAllStandardError().contains("loopback"));
    }

    void telethon_makes_a_key_and_pings() {
        QProcess probe;
        probe.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import telethon")});
        QVERIFY(probe.waitForFinished(20000));
        // Only an absent Python module skips the test; an interpreter that cannot be started
        // already fails the check above.
        if (probe.exitCode() != 0)
            QSKIP("python3-telethon is not installed (scripts/install-deps installs it)");
        QProcess peer;
        // Merged channels put a Python traceback into the text shown when a check fails.
        peer.setProcessChannelMode(QProcess::MergedChannels);
        peer.start(QStringLiteral("/usr/bin/python3"), {_source + QStringLiteral("/tests/telegram/interop/telethon_peer.py"),
                                               QString::number(_port), _key_path});
        QVERIFY(peer.waitForStarted(10000));
        QVERIFY(spin_until([&] { return peer.state() == QProcess::NotRunning; }, 60s));
        const QByteArray output = peer.readAll();
        // The exit code means something only after a normal exit, so both are checked.
        QVERIFY2(peer.exitStatus() == QProcess::NormalExit && peer.exitCode() == 0, output.constData());
        QVERIFY2(output.contains("auth_key "), output.constData());
        QVERIFY2(QRegularExpression(QStringLiteral("pong \\d+")).match(QString::fromUtf8(output)).hasMatch(),
                 output.constData());
    }

    void our_client_makes_a_key_and_pings_the_same_server() {
        MtprotoSettings settings;
        // With the built-in keys off, the handshake can succeed only through the key this server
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
        // A pong is a 4-byte constructor, the 8-byte id of the ping message, then the ping's own
        // number, hence offset 4 + 8 = 12.
        QCOMPARE(qFromLittleEndian<qint64>(answer.constData() + 12), qint64(4242));
        await_task(backend.disconnect_from());
    }

private:
    QString _source;
    QTemporaryDir _dir;
    QString _key_path;
    QByteArray _pem;
    // Declared after _dir and so destroyed before it: the process is gone by the time the
    // directory with its key file is removed.
    QProcess _server;
    int _port = 0;
};

QTEST_GUILESS_MAIN(TestMtprotoInterop)
#include "test_mtproto_interop.moc"
