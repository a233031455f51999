// MTProto without sockets: transport framing (every kind, split and joined reads, obfuscation),
// encrypted message layout and its refusals, msg_id and seq_no rules, and both sides of the key
// exchange with fixed randomness and clocks.
#include "telegram/mtproto/crypto.h"
#include "telegram/mtproto/handshake.h"
#include "telegram/mtproto/message.h"
#include "telegram/mtproto/transport.h"
#include "telegram/tl/tl_codec.h"

#include <QtTest>

using namespace tg::mtproto;

// Runs both ends of the protocol in one process by handing the bytes one side produces straight to
// the other: encoder to decoder, seal to open, client handshake to server handshake. Randomness
// comes from SeededRandom and time from plain numbers or manual clocks, so those inputs repeat
// from run to run; only the RSA keys are generated anew. Most tests pair a round trip with inputs
// that must be refused by a particular exception type. Declaring TransportKind as a metatype lets
// the data tables carry it in a column.
Q_DECLARE_METATYPE(TransportKind)

namespace {

// A deterministic stream (SHA-256 in counter mode over a seed), so a test can replay a run.
class SeededRandom : public RandomSource {
public:
    explicit SeededRandom(QByteArray seed) : _seed(std::move(seed)) {}
    // Unused bytes of a block are kept for the next call, so the stream does not depend on how it
    // is cut: bytes(5) and then bytes(11) give the same as bytes(16). For example, bytes(40) takes
    // all 32 bytes of block 0 and 8 of block 1, leaving 24 in the buffer.
    QByteArray bytes(int count) override {
        QByteArray out;
        while (out.size() < count) {
            if (_buffer.isEmpty())
                _buffer = sha256({_seed, QByteArray::number(_counter++)});
            const qsizetype take = std::min<qsizetype>(_buffer.size(), count - out.size());
            out += _buffer.left(take);
            _buffer.remove(0, take);
        }
        return out;
    }

private:
    QByteArray _seed;
    QByteArray _buffer;
    qint64 _counter = 0;
};

// Every seventh byte is overwritten with its own index (modulo 256), so a piece that is lost,
// repeated or shifted changes the content and not only the length.
QByteArray payload_of(int size, char fill) {
    QByteArray out(size, fill);
    for (int i = 0; i < size; i += 7)
        out[i] = char(i);
    return out;
}

}  // namespace

class TestMtprotoProtocol : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void framing_round_trips_data() {
        QTest::addColumn<TransportKind>("kind");
        QTest::addColumn<int>("size");
        QTest::newRow("abridged short") << TransportKind::Abridged << 40;
        // 508 bytes are 127 words of four bytes. The one-byte length goes up to 126 words, so this
        // is the smallest packet that needs the 0x7f marker and a three-byte length.
        QTest::newRow("abridged long header") << TransportKind::Abridged << 127 * 4;  // 0x7f form
        // 75000 words, which is 0x0124f8, so all three length bytes are non-zero and a wrong byte
        // order would show.
        QTest::newRow("abridged large") << TransportKind::Abridged << 300000;
        QTest::newRow("intermediate") << TransportKind::Intermediate << 88;
        QTest::newRow("intermediate large") << TransportKind::Intermediate << 300000;
        // The size is a 24-byte header plus whole 16-byte blocks, as in an encrypted packet.
        // Padding then shows up as a remainder: 9 extra bytes make 113, and (113 - 24) % 16 is 9.
        QTest::newRow("padded intermediate") << TransportKind::PaddedIntermediate << 24 + 16 * 5;
    }
    void framing_round_trips() {
        QFETCH(TransportKind, kind);
        QFETCH(int, size);
        auto random = std::make_shared<SeededRandom>("frames");
        FrameCodec writer(kind, random), reader(kind, random);
        // Three packets; the last one an encrypted-looking packet so padding can be told apart.
        const QList<QByteArray> sent = {payload_of(size, 'a'), payload_of(24 + 16 * 2, 'b'), payload_of(size, 'c')};
        QByteArray stream;
        for (const QByteArray &p : sent)
            stream += writer.encode(p);
        // encode writes no opening tag, so the first byte of the stream is already the first
        // packet's length.
        if (kind == TransportKind::Abridged && size == 127 * 4)
            QCOMPARE(quint8(stream[0]), quint8(0x7f));
        // Delivered in awkward pieces: one byte, then uneven chunks.
        QList<QByteArray> got = reader.feed(stream.left(1));
        // 1013 is odd, so the cuts drift across headers and payloads in the large rows. In the
        // 40-byte row the whole stream is 41 + 57 + 41 = 139 bytes, so this loop delivers the
        // remaining 138 in one read that holds several packets.
        for (qsizetype at = 1; at < stream.size(); at += 1013)
            got += reader.feed(stream.mid(at, 1013));
        QCOMPARE(got.size(), sent.size());
        for (int i = 0; i < sent.size(); ++i)
            QCOMPARE(got[i], sent[i]);
    }

    // A length is judged as soon as it can be read, before any payload arrives. Otherwise the
    // reader would sit buffering towards nearly 2 GiB, or loop on packets of no size.
    void framing_refuses_impossible_lengths() {
        FrameCodec reader(TransportKind::Intermediate);
        QByteArray bogus(4, '\0');
        qToLittleEndian<quint32>(0x7ffffff0, bogus.data());
        QVERIFY_THROWS_EXCEPTION(TransportProtocolError, reader.feed(bogus));
        FrameCodec abridged(TransportKind::Abridged);
        QVERIFY_THROWS_EXCEPTION(TransportProtocolError, abridged.feed(QByteArray(1, '\0')));
    }

    void transport_errors_are_recognised() {
        QCOMPARE(transport_error_code(transport_error_payload(-404)), std::optional<int>(-404));
        QCOMPARE(transport_error_code(transport_error_payload(-429)), std::optional<int>(-429));
        QCOMPARE(transport_error_code(transport_error_payload(-444)), std::optional<int>(-444));
        // Four bytes of 0x01 form a positive number, and an error code is negative.
        QVERIFY(!transport_error_code(QByteArray(4, '\x01')));
        // The first four bytes alone would read as -1; the packet is no error because it is eight
        // bytes long.
        QVERIFY(!transport_error_code(QByteArray(8, '\xff')));
    }

    void obfuscated_stream_is_detected_and_decrypted_data() {
        QTest::addColumn<TransportKind>("kind");
        QTest::newRow("abridged") << TransportKind::Abridged;
        QTest::newRow("intermediate") << TransportKind::Intermediate;
        QTest::newRow("padded intermediate") << TransportKind::PaddedIntermediate;
    }
    void obfuscated_stream_is_detected_and_decrypted() {
        QFETCH(TransportKind, kind);
        SeededRandom random("obfuscation");
        Obfuscation client;
        // Returns the 64 opening bytes and fills client with the cipher pair, which has to carry
        // on from there for everything sent later.
        const QByteArray opening = obfuscated_opening(kind, random, client);
        QCOMPARE(opening.size(), 64);
        // Nothing in the clear says which protocol this is.
        QVERIFY(quint8(opening[0]) != 0xef);
        // Bytes 56 to 59 are where the protocol tag sits, encrypted by now. The fixed seed keeps
        // this from failing by chance.
        QVERIFY(opening.mid(56, 4) != QByteArray(4, '\xee') && opening.mid(56, 4) != QByteArray(4, '\xdd'));
        FrameCodec writer(kind);
        const QByteArray payload = payload_of(24 + 16 * 3, 'x');
        const QByteArray wire = opening + client.outgoing->apply(writer.encode(payload));

        Obfuscation server;
        // With fewer than 64 bytes the answer is empty rather than a refusal, so a caller can wait
        // and try again with more.
        QVERIFY(!detect_transport(wire.left(40), server));  // not enough bytes yet
        const std::optional<Detected> found = detect_transport(wire, server);
        QVERIFY(found);
        QVERIFY(found->obfuscated);
        QCOMPARE(found->kind, kind);
        FrameCodec reader(kind);
        // Only the bytes after the opening are decrypted here. The ciphers are running streams, so
        // each byte must pass through once and in order; feeding the opening in again would put
        // the two sides out of step.
        const QList<QByteArray> got = reader.feed(server.incoming->apply(wire.mid(found->consumed)));
        QCOMPARE(got.size(), 1);
        QCOMPARE(got.first(), payload);
        // And the answer travels back through the other pair of ciphers.
        const QByteArray answer = payload_of(24 + 16, 'y');
        FrameCodec back_reader(kind);
        // Read from the inside out: frame, encrypt at the server, decrypt at the client, unframe.
        QCOMPARE(back_reader.feed(client.incoming->apply(server.outgoing->apply(writer.encode(answer)))).first(), answer);
    }

    void plain_tags_and_garbage_openings() {
        Obfuscation ciphers;
        QCOMPARE(detect_transport(QByteArray(1, '\xef'), ciphers)->kind, TransportKind::Abridged);
        QCOMPARE(detect_transport(QByteArray(4, '\xee'), ciphers)->consumed, 4);
        QCOMPARE(detect_transport(QByteArray(4, '\xdd'), ciphers)->kind, TransportKind::PaddedIntermediate);
        QVERIFY_THROWS_EXCEPTION(TransportProtocolError, detect_transport(QByteArray(64, 'G'), ciphers));
    }

    void loopback_hosts() {
        QVERIFY(is_loopback_host(QStringLiteral("127.0.0.1")));
        // The whole 127 block counts as loopback, not just its first address.
        QVERIFY(is_loopback_host(QStringLiteral("127.8.9.1")));
        QVERIFY(is_loopback_host(QStringLiteral("::1")));
        QVERIFY(is_loopback_host(QStringLiteral("localhost")));
        QVERIFY(!is_loopback_host(QStringLiteral("149.154.167.51")));
        QVERIFY(!is_loopback_host(QStringLiteral("example.invalid")));
    }

    void encrypted_messages_round_trip_and_refusals() {
        SeededRandom random("messages");
        const QByteArray key = random.bytes(256);
        Message m;
        m.salt = 0x1122334455667788;
        m.session_id = -42;
        m.msg_id = 0x5f00000000000004;
        m.seq_no = 7;
        m.body = payload_of(100, 'q');
        const QByteArray packet = seal(key, m, Direction::ClientToServer, random);
        // 24 is the part left unencrypted: 8 bytes of key id and 16 of msg_key. What follows must
        // be whole AES blocks.
        QCOMPARE((packet.size() - 24) % 16, 0);
        // 32 is the inner header: salt 8, session id 8, msg_id 8, seq_no 4 and length 4. With a
        // body of 100 that makes 132 bytes, and the least padding allowed, 12, brings it to 144,
        // or nine blocks.
        const qsizetype padding = packet.size() - 24 - 32 - m.body.size();
        QVERIFY(padding >= 12 && padding <= 1024);
        const Message back = open(key, packet, Direction::ClientToServer);
        QCOMPARE(back.salt, m.salt);
        QCOMPARE(back.session_id, m.session_id);
        QCOMPARE(back.msg_id, m.msg_id);
        QCOMPARE(back.seq_no, m.seq_no);
        QCOMPARE(back.body, m.body);
        // A server reading with the client's direction, or a stranger's key, learns nothing.
        QVERIFY_THROWS_EXCEPTION(PacketError, open(key, packet, Direction::ServerToClient));
        // The stream has moved on since the first key was drawn, so these 256 bytes are a
        // different key.
        QVERIFY_THROWS_EXCEPTION(PacketError, open(random.bytes(256), packet, Direction::ClientToServer));
    }

    void message_length_field_is_checked() {
        SeededRandom random("length");
        const QByteArray key = random.bytes(256);
        // A plaintext whose length field claims more than the packet holds, encrypted properly.
        QByteArray plain(8 + 8 + 8 + 4, '\0');
        QByteArray length(4, '\0');
        qToLittleEndian<qint32>(4000, length.data());
        plain += length + QByteArray(32, 'z');  // 64 bytes in all: whole blocks
        // seal would write the true length, so the plaintext is built by hand and encrypted with a
        // valid msg_key. That leaves the length field, 4000 against the 32 bytes that follow, as
        // the reason for refusal.
        const QByteArray packet = encrypt_message(key, plain, Direction::ServerToClient);
        QVERIFY_THROWS_EXCEPTION(PacketError, open(key, packet, Direction::ServerToClient));
    }

    void msg_ids_grow_and_carry_their_sender() {
        MsgIdGenerator client, server;
        const qint64 now = 1767225600123;
        // The third id is asked for with a clock set back five seconds and must still be larger
        // than the second, because ids within a session have to keep growing.
        const qint64 a = client.next(now), b = client.next(now), c = client.next(now - 5000);
        QVERIFY(a < b && b < c);
        for (qint64 id : {a, b, c})
            QCOMPARE(id & 3, 0);
        // The upper 32 bits hold Unix seconds, here 1767225600; the lower 32 hold the fraction,
        // here from the 123 ms.
        QCOMPARE(msg_id_seconds(a), now / 1000);
        QVERIFY((a & 0xffffffff) != 0);  // the fraction of the second is there
        // The two lowest bits tell who sent a message: 0 for a client, 1 for a server's reply, 3
        // for other server messages.
        QCOMPARE(server.next(now, 1) & 3, 1);
        QCOMPARE(server.next(now, 3) & 3, 3);
        // The number is twice the count of content-related messages so far, plus one if this
        // message is such a one; only those raise the count. The calls give 1, 2, 3, 5, 6: the
        // second 'true' in a row jumps from 3 to 5, and the last call reports 2 * 3.
        SeqNo seq;
        QCOMPARE(seq.next(true), 1);
        QCOMPARE(seq.next(false), 2);
        QCOMPARE(seq.next(true), 3);
        QCOMPARE(seq.next(true), 5);
        QCOMPARE(seq.next(false), 6);
    }

    void containers_and_service_bodies() {
        const QList<InnerMessage> inner = {{4, 1, ping(77)}, {8, 2, msgs_ack({1, 5, 9})}};
        const QList<InnerMessage> back = read_container(container(inner));
        QCOMPARE(back.size(), 2);
        QCOMPARE(back[1].msg_id, qint64(8));
        QCOMPARE(read_long_vector_after_id(back[1].body), QList<qint64>({1, 5, 9}));
        // An acknowledgement does not itself ask to be acknowledged, or the two sides would go on
        // answering each other for ever; a ping does.
        QVERIFY(!is_content_related(back[1].body));
        QVERIFY(is_content_related(back[0].body));
        QByteArray truncated = container(inner);
        // The cut falls inside the last inner message, whose stated length now runs past the end.
        // The whole container is refused, not trimmed to the first message.
        truncated.chop(5);
        QVERIFY_THROWS_EXCEPTION(PacketError, read_container(truncated));
        // rpc_result with a gzip_packed answer arrives inflated.
        const QByteArray answer = payload_of(4000, 'r');
        QCOMPARE(read_rpc_result(rpc_result(99, tl_gzip_pack(answer))).result, answer);
        QCOMPARE(read_rpc_result(rpc_result(99, answer)).req_msg_id, qint64(99));
    }

    void key_exchange_in_memory() {
        auto client_clock = std::make_shared<tg::ManualClock>(1767225600000);
        auto server_clock = std::make_shared<tg::ManualClock>(1767225600000 + 90000);  // 90 s ahead
        const RsaKeyPair key = RsaKeyPair::generate(2048);
        auto client_random = std::make_shared<SeededRandom>("client");
        ClientHandshake client({key.public_key()}, 2, client_random, client_clock);
        ServerHandshake server(key, telegram_dh_prime(), 3, std::make_shared<SeededRandom>("server"), server_clock);
        QByteArray request = client.start();
        // The first request is fixed by the random stream: req_pq_multi and the stream's first 16 bytes.
        QCOMPARE(request, QByteArray::fromHex("f18e7ebe") + SeededRandom("client").bytes(16));
        int rounds = 0;
        while (!client.done()) {
            // The exchange has three requests: for pq, for the DH parameters and with the client's
            // DH value. The bound turns a stalled exchange into a failure instead of an endless
            // loop.
            QVERIFY(++rounds <= 3);
            request = client.on_answer(server.on_request(request));
        }
        QVERIFY(server.done());
        // Neither side sends the key; each works it out from its own secret, so equality here
        // proves the whole computation.
        QCOMPARE(client.result().auth_key, server.auth_key());
        QCOMPARE(client.result().auth_key.size(), 256);
        QCOMPARE(client.result().server_salt, server.first_salt());
        // Server time minus client time, so a server that is ahead gives a positive offset. Both
        // clocks stand on whole seconds, which lets the comparison be exact.
        QCOMPARE(client.result().time_offset_ms, qint64(90000));
    }

    // The second column is a fragment of the error text. It ties each row to its own check, so a
    // refusal for some other reason does not pass.
    void key_exchange_refusals_data() {
        QTest::addColumn<QString>("case_name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("untrusted server key") << "untrusted" << "no RSA key we trust";
        QTest::newRow("group prime not safe") << "bad prime" << "safe prime";
        QTest::newRow("g outside the subgroup") << "bad g" << "subgroup";
        QTest::newRow("answer for another nonce") << "nonce" << "nonce";
    }
    void key_exchange_refusals() {
        QFETCH(QString, case_name);
        QFETCH(QString, expected);
        auto clock = std::make_shared<tg::ManualClock>();
        const RsaKeyPair key = RsaKeyPair::generate(2048);
        const RsaKeyPair other = RsaKeyPair::generate(2048);
        QByteArray prime = telegram_dh_prime();
        int g = 3;
        // Taking 24 away keeps the remainder modulo 3 that g = 3 depends on, so the primality
        // check is the one that has to refuse.
        if (case_name == QLatin1String("bad prime"))
            prime[255] = char(prime[255] ^ 0x18);  // p - 24: still 2 mod 3, no longer prime
        // The group itself stays good here. A generator of 2 needs a prime that leaves 7 modulo 8,
        // which this one does not.
        if (case_name == QLatin1String("bad g"))
            g = 2;
        ClientHandshake client({case_name == QLatin1String("untrusted") ? other.public_key() : key.public_key()}, 2,
                               std::make_shared<SeededRandom>("c"), clock);
        ServerHandshake server(key, prime, g, std::make_shared<SeededRandom>("s"), clock);
        QByteArray request = client.start();
        // The server is given the first request of another client, so it echoes a nonce that this
        // client did not send.
        if (case_name == QLatin1String("nonce"))
            request = ClientHandshake({key.public_key()}, 2, std::make_shared<SeededRandom>("x"), clock).start();
        try {
            while (!client.done())
                request = client.on_answer(server.on_request(request));
            // Reached only if the client finishes; a refusal leaves the loop by exception.
            QFAIL("the exchange should have been refused");
        } catch (const HandshakeError &e) {
            QVERIFY2(e.text().contains(expected), qPrintable(e.text()));
        }
    }

    void server_refuses_a_tampered_rsa_block() {
        auto clock = std::make_shared<tg::ManualClock>();
        const RsaKeyPair key = RsaKeyPair::generate(2048);
        ClientHandshake client({key.public_key()}, 2, std::make_shared<SeededRandom>("c"), clock);
        ServerHandshake server(key, telegram_dh_prime(), 3, std::make_shared<SeededRandom>("s"), clock);
        // The first round is genuine, so the server is at the step where it expects this message
        // and can object only to its content.
        const QByteArray req_dh = client.on_answer(server.on_request(client.start()));
        QByteArray tampered = req_dh;
        // The encrypted RSA block is the last field of the request, so the tenth byte from the end
        // lies inside it. One flipped bit changes everything the server decrypts, and the hash
        // inside no longer matches.
        tampered[tampered.size() - 10] = char(tampered[tampered.size() - 10] ^ 1);
        QVERIFY_THROWS_EXCEPTION(HandshakeError, server.on_request(tampered));
    }
};

QTEST_GUILESS_MAIN(TestMtprotoProtocol)
#include "test_mtproto_protocol.moc"
