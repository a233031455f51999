// MTProto proxies: secrets as links give them, the obfuscated opening keyed with the secret, the
// fake-TLS disguise of "ee" secrets checked against its published description (the hello's layout
// and record framing, the HMAC-SHA256 over the hello keyed by the secret with the time in its last
// four bytes, the answer signed over the client's random, a wrong secret refused), and the whole
// path on loopback: a client whose home and file connections reach the local server through its
// proxy port, each waiting at the connection gate.
#include "mtproto_wire_fixture.h"
#include "support/coro_harness.h"
#include "telegram/client/media_info.h"
#include "telegram/mtproto/fake_tls.h"
#include "telegram/mtproto/framing.h"
#include "telegram/mtproto/mtproxy_secret.h"
#include "telegram/mtproto_server/proxy_intake.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <set>

using namespace test_support;
using namespace tg;
using namespace tg::mtproto;
using namespace tg::sim;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(MtproxySecret::Mode)

namespace {

const QByteArray kKey = QByteArray::fromHex("3f6a09e2b47c5d18a2c4e6f80b1d3f57");
const QByteArray kDomain = "cdn.example.com";

MtproxySecret secret_of(MtproxySecret::Mode mode) {
    QByteArray bytes = kKey;
    if (mode == MtproxySecret::Mode::Padded)
        bytes = QByteArray(1, '\xdd') + kKey;
    if (mode == MtproxySecret::Mode::FakeTls)
        bytes = QByteArray(1, '\xee') + kKey + kDomain;
    return *MtproxySecret::from_bytes(bytes);
}

qint64 now_seconds() {
    return QDateTime::currentSecsSinceEpoch();
}

}  // namespace

class TestMtproxy : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { qputenv("TESSALINE_LOOPBACK_ONLY", "1"); }

    void secrets_parse_in_every_spelling_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<MtproxySecret::Mode>("mode");
        QTest::addColumn<QByteArray>("domain");
        const QByteArray ee = QByteArray(1, '\xee') + kKey + kDomain;
        QTest::newRow("plain hex") << QString::fromLatin1(kKey.toHex()) << true << MtproxySecret::Mode::Plain << QByteArray();
        QTest::newRow("dd hex, upper case") << QString::fromLatin1("DD" + kKey.toHex().toUpper()) << true
                                            << MtproxySecret::Mode::Padded << QByteArray();
        QTest::newRow("ee hex") << QString::fromLatin1(ee.toHex()) << true << MtproxySecret::Mode::FakeTls << kDomain;
        QTest::newRow("ee url-safe base64") << QString::fromLatin1(ee.toBase64(QByteArray::Base64UrlEncoding)) << true
                                            << MtproxySecret::Mode::FakeTls << kDomain;
        QTest::newRow("plain standard base64, unpadded")
            << QString::fromLatin1(kKey.toBase64(QByteArray::OmitTrailingEquals)) << true << MtproxySecret::Mode::Plain
            << QByteArray();
        QTest::newRow("15 bytes") << QString::fromLatin1(kKey.left(15).toHex()) << false << MtproxySecret::Mode::Plain
                                  << QByteArray();
        QTest::newRow("odd hex digits") << QString::fromLatin1(kKey.toHex()).left(31) << false << MtproxySecret::Mode::Plain
                                        << QByteArray();
        QTest::newRow("dd with a domain") << QString::fromLatin1("dd" + kKey.toHex() + kDomain.toHex()) << false
                                          << MtproxySecret::Mode::Plain << QByteArray();
        QTest::newRow("ee domain with a space") << QString::fromLatin1("ee" + kKey.toHex() + QByteArray("a b").toHex())
                                                << false << MtproxySecret::Mode::Plain << QByteArray();
        QTest::newRow("empty") << QString() << false << MtproxySecret::Mode::Plain << QByteArray();
    }

    void secrets_parse_in_every_spelling() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(MtproxySecret::Mode, mode);
        QFETCH(QByteArray, domain);
        const std::optional<MtproxySecret> secret = MtproxySecret::parse(text);
        QCOMPARE(secret.has_value(), valid);
        if (!secret)
            return;
        QCOMPARE(secret->mode(), mode);
        QCOMPARE(secret->key(), kKey);
        QCOMPARE(secret->domain(), domain);
        QCOMPARE(MtproxySecret::parse(secret->hex()), secret);
    }

    // The opening keyed with the secret carries the DC (negative for media) in bytes 60..62; a
    // server with another secret reads no transport tag out of it.
    void the_opening_is_keyed_and_names_the_dc() {
        const auto random = secure_random();
        for (const int dc : {2, -4, 10002}) {
            Obfuscation client;
            const QByteArray opening = obfuscated_opening(TransportKind::Intermediate, *random, client, kKey, dc);
            Obfuscation server;
            int named = 0;
            QCOMPARE(accept_obfuscated_opening(opening, server, kKey, &named), TransportKind::Intermediate);
            QCOMPARE(named, dc);
            // Both ends' ciphers line up.
            QCOMPARE(server.incoming->apply(client.outgoing->apply("ping")), QByteArray("ping"));
            QCOMPARE(client.incoming->apply(server.outgoing->apply("pong")), QByteArray("pong"));
            Obfuscation wrong;
            QVERIFY(!accept_obfuscated_opening(opening, wrong, QByteArray(16, '\x01')));
            Obfuscation unkeyed;
            QVERIFY(!accept_obfuscated_opening(opening, unkeyed));
        }
    }

    // The hello as the description has it: a TLS handshake record of 512 bytes carrying a
    // ClientHello, the domain in its server-name extension, and a random field that is
    // HMAC-SHA256(secret, hello with the random zeroed) with the time XORed into its last 4 bytes.
    void the_client_hello_follows_the_published_layout() {
        const qint64 at = 1700000000;
        const QByteArray hello = fake_tls::client_hello(kKey, kDomain, at, *secure_random());
        QCOMPARE(hello.left(5), QByteArray::fromHex("1603010200"));
        QCOMPARE(hello.size(), 5 + 512);
        QCOMPARE(hello.at(5), '\x01');       // ClientHello
        QCOMPARE(hello.mid(9, 2), QByteArray::fromHex("0303"));
        QCOMPARE(hello.at(43), '\x20');      // a 32-byte session id
        QVERIFY(hello.contains(QByteArray(1, '\0') + QByteArray::fromHex("000f") + kDomain));
        QByteArray zeroed = hello;
        zeroed.replace(11, 32, QByteArray(32, '\0'));
        const QByteArray mac = fake_tls::hmac_sha256(kKey, zeroed);
        QCOMPARE(hello.mid(11, 28), mac.left(28));
        QByteArray stamp(4, '\0');
        for (int i = 0; i < 4; ++i)
            stamp[i] = char(hello[39 + i] ^ mac[28 + i]);
        QCOMPARE(qint64(qFromLittleEndian<quint32>(stamp.constData())), at);
    }

    void hmac_matches_the_rfc_4231_vector() {
        // RFC 4231, test case 2.
        QCOMPARE(fake_tls::hmac_sha256("Jefe", "what do ya want for nothing?").toHex(),
                 QByteArray("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    }

    void the_server_checks_the_hello_hmac_data() {
        QTest::addColumn<QByteArray>("check_key");
        QTest::addColumn<qint64>("skew");
        QTest::addColumn<int>("flip_at");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("the secret, now") << kKey << qint64(0) << -1 << true;
        QTest::newRow("the secret, five minutes off") << kKey << qint64(300) << -1 << true;
        QTest::newRow("another secret") << QByteArray(16, '\x5a') << qint64(0) << -1 << false;
        QTest::newRow("an hour off") << kKey << qint64(3600) << -1 << false;
        QTest::newRow("a byte of the domain changed") << kKey << qint64(0) << 200 << false;
        QTest::newRow("a byte of the random changed") << kKey << qint64(0) << 12 << false;
    }

    void the_server_checks_the_hello_hmac() {
        QFETCH(QByteArray, check_key);
        QFETCH(qint64, skew);
        QFETCH(int, flip_at);
        QFETCH(bool, accepted);
        const qint64 now = now_seconds();
        QByteArray hello = fake_tls::client_hello(kKey, kDomain, now - skew, *secure_random());
        if (flip_at >= 0)
            hello[flip_at] = char(hello[flip_at] ^ 0x01);
        // Incomplete until the whole record is there.
        QCOMPARE(fake_tls::check_client_hello(hello.left(100), check_key, now, 600).state,
                 fake_tls::ClientHelloCheck::State::Incomplete);
        const fake_tls::ClientHelloCheck check = fake_tls::check_client_hello(hello + "rest", check_key, now, 600);
        QCOMPARE(check.state == fake_tls::ClientHelloCheck::State::Accepted, accepted);
        if (accepted) {
            QCOMPARE(check.consumed, hello.size());
            QCOMPARE(check.client_random, hello.mid(11, 32));
            QCOMPARE(check.session_id, hello.mid(44, 32));
        }
    }

    void the_client_checks_the_answer() {
        const auto random = secure_random();
        const QByteArray client_random = random->bytes(32);
        const QByteArray session = random->bytes(32);
        const QByteArray answer = fake_tls::server_hello(kKey, client_random, session, *random);
        // ServerHello, ChangeCipherSpec, then application data.
        QCOMPARE(answer.left(3), QByteArray::fromHex("160303"));
        QCOMPARE(answer.at(5), '\x02');
        QCOMPARE(answer.mid(44, 32), session);
        QVERIFY(answer.contains(fake_tls::change_cipher_spec() + QByteArray::fromHex("170303")));
        QCOMPARE(fake_tls::check_server_hello(answer.left(answer.size() - 1), kKey, client_random), 0);
        QCOMPARE(fake_tls::check_server_hello(answer + "more", kKey, client_random), answer.size());
        QVERIFY_THROWS_EXCEPTION(TransportProtocolError,
                                 fake_tls::check_server_hello(answer, QByteArray(16, '\x5a'), client_random));
        QVERIFY_THROWS_EXCEPTION(TransportProtocolError, fake_tls::check_server_hello(answer, kKey, random->bytes(32)));
        QVERIFY_THROWS_EXCEPTION(TransportProtocolError,
                                 fake_tls::check_server_hello(QByteArray::fromHex("1503030002"), kKey, client_random));
    }

    // Application-data records of at most 2^14 bytes (type 0x17, version 3.3, big-endian length),
    // read back whatever the stream splits them into; a ChangeCipherSpec carries nothing.
    void records_frame_the_stream() {
        const QByteArray data = secure_random()->bytes(40000);
        const QByteArray wrapped = fake_tls::RecordCodec::wrap(data);
        QCOMPARE(wrapped.size(), data.size() + 3 * 5);
        QCOMPARE(wrapped.left(5), QByteArray::fromHex("1703034000"));
        QCOMPARE(wrapped.mid(5 + 16384, 5), QByteArray::fromHex("1703034000"));
        QCOMPARE(wrapped.mid(2 * (5 + 16384), 5), QByteArray::fromHex("1703031c40"));
        const QByteArray stream = fake_tls::change_cipher_spec() + wrapped;
        for (const int chunk : {1, 7, 5000, int(stream.size())}) {
            fake_tls::RecordCodec codec;
            QByteArray back;
            for (qsizetype at = 0; at < stream.size(); at += chunk)
                back += codec.feed(QByteArrayView(stream).sliced(at, std::min<qsizetype>(chunk, stream.size() - at)));
            QCOMPARE(back, data);
        }
        fake_tls::RecordCodec codec;
        QVERIFY_THROWS_EXCEPTION(TransportProtocolError, codec.feed(QByteArray::fromHex("1603030001ff")));
        fake_tls::RecordCodec oversized;
        QVERIFY_THROWS_EXCEPTION(TransportProtocolError, oversized.feed(QByteArray::fromHex("1703034101")));
    }

    // The proxy port's intake: a replayed hello, an opening keyed with another secret, and the
    // unpadded transport on a "dd" port are refused.
    void the_intake_refuses_what_lacks_the_secret() {
        const auto random = secure_random();
        std::set<QByteArray> seen;
        auto fresh = [&seen](const QByteArray &r) { return seen.insert(r).second; };
        const QByteArray hello = fake_tls::client_hello(kKey, kDomain, now_seconds(), *random);
        Obfuscation ciphers;
        ProxyIntake first(secret_of(MtproxySecret::Mode::FakeTls), random, fresh);
        const ProxyIntake::Step answered = first.feed(hello, ciphers, now_seconds());
        QVERIFY(!answered.reply.isEmpty());
        QVERIFY(!answered.detected);
        ProxyIntake replay(secret_of(MtproxySecret::Mode::FakeTls), random, fresh);
        QVERIFY_THROWS_EXCEPTION(TransportProtocolError, replay.feed(hello, ciphers, now_seconds()));

        Obfuscation client;
        const QByteArray keyed = obfuscated_opening(TransportKind::Intermediate, *random, client, kKey, 2);
        ProxyIntake plain(secret_of(MtproxySecret::Mode::Plain), random, fresh);
        QCOMPARE(plain.feed(keyed, ciphers, now_seconds()).detected->kind, TransportKind::Intermediate);
        ProxyIntake padded(secret_of(MtproxySecret::Mode::Padded), random, fresh);
        QVERIFY_THROWS_EXCEPTION(TransportProtocolError, padded.feed(keyed, ciphers, now_seconds()));
        const QByteArray other = obfuscated_opening(TransportKind::Intermediate, *random, client, QByteArray(16, '\x5a'), 2);
        ProxyIntake refusing(secret_of(MtproxySecret::Mode::Plain), random, fresh);
        QVERIFY_THROWS_EXCEPTION(TransportProtocolError, refusing.feed(other, ciphers, now_seconds()));
    }

    // The client's home and file connections through a fake-TLS proxy port: the opening names DC 2,
    // then -4 for the media-only address of the file's DC; each waits at the gate.
    void chats_and_files_go_through_the_proxy() {
        Wire wire;
        const MtproxySecret secret = secret_of(MtproxySecret::Mode::FakeTls);
        QVERIFY(wire.server->listen_mtproxy(secret));
        const qint64 alice = wire.sim.user(QStringLiteral("Alice"));
        const qint64 bob = wire.sim.user(QStringLiteral("Bob"));
        const qint64 news = wire.sim.channel(QStringLiteral("News"), {bob, alice});
        SimMediaSpec spec;
        spec.kind = SimMediaSpec::Kind::Document;
        spec.file_name = QStringLiteral("report.bin");
        spec.mime_type = QStringLiteral("application/octet-stream");
        spec.bytes = secure_random()->bytes(70000);
        const int posted = wire.sim.media_message(bob, PeerKey::channel(news), spec);

        MtprotoSettings m = wire.transport();
        ProxySettings proxy;
        proxy.kind = ProxySettings::Kind::MtProxy;
        proxy.host = QStringLiteral("127.0.0.1");
        proxy.port = wire.server->mtproxy_port();
        proxy.mtproxy_secret = secret.bytes();
        m.proxy = proxy;
        // Where a client without the proxy would go: nothing listens there.
        m.endpoint_override->port = 9;
        auto gate = std::make_shared<ConnectionGate>(system_clock(), 100, 1ms);
        m.gate = gate;
        auto client = wire.client(alice, m);
        await_task(client->connect());
        const auto dialogs = await_task(client->get_dialogs());
        QVERIFY(!dialogs.isEmpty());
        const TlObject message = *await_task(client->get_message_by_id(PeerRef::channel(news), posted));
        const qint64 doc_id = media_info(message).document.get_long("id");
        wire.sim->mutate([doc_id](SimState &s) { s.files.set_home_dc(doc_id, 4); });
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("report.bin"));
        QCOMPARE(await_task(client->download_media(message, target), 30s), target);
        QFile got(target);
        QVERIFY(got.open(QIODevice::ReadOnly));
        QCOMPARE(got.readAll(), spec.bytes);
        QCOMPARE(wire.server->proxy_dc_ids().first(), 2);
        QVERIFY(wire.server->proxy_dc_ids().contains(-4));
        QCOMPARE(wire.server->proxy_refusals(), 0);
        QVERIFY(gate->granted() >= 2);
        QCOMPARE(gate->granted(), wire.server->connections_accepted());
    }

    // A proxy that refuses the secret is a failed connection like any other: the next one waits
    // longer.
    void a_refused_secret_grows_the_backoff() {
        Wire wire;
        QVERIFY(wire.server->listen_mtproxy(secret_of(MtproxySecret::Mode::Plain)));
        MtprotoSettings m = wire.transport();
        ProxySettings proxy;
        proxy.kind = ProxySettings::Kind::MtProxy;
        proxy.host = QStringLiteral("127.0.0.1");
        proxy.port = wire.server->mtproxy_port();
        proxy.mtproxy_secret = QByteArray(16, '\x5a');
        m.proxy = proxy;
        m.connect_timeout = 3s;
        auto gate = std::make_shared<ConnectionGate>(system_clock(), 100, 1ms);
        m.gate = gate;
        MtprotoBackend backend(m);
        for (int attempt = 0; attempt < 2; ++attempt) {
            QVERIFY_THROWS_EXCEPTION(TransportError, await_task(backend.connect_to(backend.default_endpoint(), CancelToken()), 10s));
        }
        QCOMPARE(gate->granted(), 2);
        QVERIFY(backend.backoff().upcoming() > m.reconnect_delay);
        QVERIFY(spin_until([&] { return wire.server->proxy_refusals() == 2; }));
    }
};

QTEST_GUILESS_MAIN(TestMtproxy)
#include "test_mtproxy.moc"
