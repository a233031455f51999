// The MTProto cryptography against vectors published by others (grammers' and gramjs' test suites,
// Telegram's worked key-exchange example, NIST SP 800-38A), so a shared misreading of the protocol
// between our client and our server cannot pass unnoticed.
#include "telegram/mtproto/crypto.h"
#include "telegram/srp.h"
#include "telegram/mtproto/handshake.h"
#include "telegram/tl/tl_reader.h"

#include <QtTest>

using namespace tg::mtproto;

namespace {

// Byte i holds the value i, so counting(256) runs from 00 to ff once and serves as an auth key,
// while shorter runs serve as nonces, keys and IVs. Beyond 256 the conversion to char would start
// the values over.
QByteArray counting(int n) {
    QByteArray out(n, '\0');
    for (int i = 0; i < n; ++i)
        out[i] = char(i);
    return out;
}

// fromHex skips characters that are not hex digits instead of reporting them, so a typing slip in
// a vector shows up as shorter or shifted bytes. The compiler joins adjacent literals before the
// call, so a vector spread over several source lines arrives here as one text.
QByteArray hex(const char *text) {
    return QByteArray::fromHex(QByteArray(text));
}

// Telegram's 2048-bit group prime as printed in its key-exchange documentation.
const QByteArray kTelegramPrime = hex(
    "c71caeb9c6b1c9048e6c522f70f13f73980d40238e3e21c14934d037563d930f48198a0aa7c14058229493d22530f4db"
    "fa336f6e0ac925139543aed44cce7c3720fd51f69458705ac68cd4fe6b6b13abdc9746512969328454f18faf8c595f64"
    "2477fe96bb2a941d5bcd1d4ac8cc49880708fa9b378e3c4f3a9060bee67cf9a4a4a695811051907e162753b56b0f6b41"
    "0dba74d8a84b2a14b3144e0ef1284754fd17ed950d5965b4b9dd46582db1178d169c6bc465b0d6ff9ca3928fef5b9ae4"
    "e418fc15e83ebea0f87fa9ff5eed70050ded2849f47bf959d956850ce929851f0d8115f635b105ee2e4e15d04b2454bf"
    "6f4fadf034b10403119cd8e3b92fcc5b");

// Replays a fixed byte stream.
class FixedRandom : public RandomSource {
public:
    // The stream must not be empty: bytes() takes the read position modulo its size.
    explicit FixedRandom(QByteArray stream) : _stream(std::move(stream)) {}
    // Hands out the stream from where the last call stopped and starts it again at its end, until
    // count bytes are gathered. With a 3-byte stream and _pos at 2, a call for 5 bytes takes
    // pieces of 1, 3 and 1 bytes and leaves _pos at 7. A count of 0 returns an empty array and
    // moves nothing.
    QByteArray bytes(int count) override {
        QByteArray out;
        while (out.size() < count) {
            // mid() stops at the end of the stream, so a piece may be shorter than asked; that is
            // why the position moves on by the size of the piece and not by count.
            const QByteArray piece = _stream.mid(_pos % _stream.size(), count - out.size());
            out += piece;
            _pos += piece.size();
        }
        return out;
    }

private:
    QByteArray _stream;
    // Total of bytes handed out so far. It is never reset, only reduced modulo the stream size
    // when read, so successive calls see successive bytes.
    qsizetype _pos = 0;
};

}  // namespace

// Qt Test runs the private slots as test functions and calls a slot named like a test plus _data
// first to fill its rows, so the two names must be changed together. The class has no fields: each
// test builds its own inputs, and none depends on another having run.
class TestMtprotoCrypto : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row is checked in both directions, so a published decryption vector fits the same
    // columns: its ciphertext is the counting bytes and its plaintext the published result. The IV
    // is 32 bytes, two AES blocks, because IGE chains on both the previous ciphertext block and
    // the previous plaintext block.
    void aes_ige_vectors_data() {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("iv");
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<QByteArray>("cipher");
        // grammers: key = iv = plaintext = bytes 0..31.
        QTest::newRow("counting bytes") << counting(32) << counting(32) << counting(32)
                                        << hex("e28112a53e5c89c7b1ea8071c133699fd4e86b26c4bac9fc5af1ab8ce27a44a4");
        // grammers: decrypting bytes 0..31 with itself.
        QTest::newRow("counting bytes decrypted")
            << counting(32) << counting(32)
            << hex("e5777afacd7b2c16f7ac40cae61ef603fee6098fb8a8860ab9ee672cd7e5bacc") << counting(32);
        // gramjs: four blocks, so the chaining through p_(i-2) is exercised.
        QTest::newRow("four blocks") << QByteArray("the key needs 32 characters long")
                                     << QByteArray("the iv needs 32 characters long.")
                                     << QByteArray("this should hold a 64 characters long string. only 10 more left.")
                                     << hex("4a657a834edc2956ec95b2a42ec8c1f2d1f0a6028ac26fd830ed23855574b4e6"
                                            "9dd1a2be2ba18a53a49b879b245e1065e14b6e8ac5ba9b24befaff3209b77b5f");
    }
    // Encryption and decryption are each compared with the published bytes and not with each
    // other, so an error made alike in both would still fail. Comparing hex text keeps a mismatch
    // readable in the test output.
    void aes_ige_vectors() {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, iv);
        QFETCH(QByteArray, plain);
        QFETCH(QByteArray, cipher);
        QCOMPARE(aes_ige_encrypt(plain, key, iv).toHex(), cipher.toHex());
        QCOMPARE(aes_ige_decrypt(cipher, key, iv).toHex(), plain.toHex());
    }

    void aes_ige_long_buffer_round_trips_and_rejects_partial_blocks() {
        // The CBC-based encryption and the block-wise decryption are separate code paths: a long
        // buffer shows they agree beyond the first blocks.
        QByteArray plain(4096 + 48, '\0');
        // The multiplier spreads the values so that neighbouring bytes differ: i = 1 gives 7919 >>
        // 3 = 989, stored as 0xdd, and i = 2 gives 1979, stored as 0xbb. The largest product, 4143
        // * 7919, still fits an int. The buffer is 259 whole blocks.
        for (int i = 0; i < plain.size(); ++i)
            plain[i] = char((i * 7919) >> 3);
        const QByteArray key = counting(32), iv = hex("ff").repeated(32);
        const QByteArray cipher = aes_ige_encrypt(plain, key, iv);
        QVERIFY(cipher != plain);
        QCOMPARE(aes_ige_decrypt(cipher, key, iv), plain);
        // 15 bytes are not a whole block, and the function refuses them instead of padding.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, aes_ige_encrypt(QByteArray(15, 'x'), key, iv));
        // Here the data is one whole block; what is refused is the IV, 16 bytes where IGE needs
        // 32.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, aes_ige_decrypt(QByteArray(16, 'x'), key, key.left(16)));
    }

    void aes_ctr_nist_vector_and_running_state() {
        // NIST SP 800-38A F.5.5 (CTR-AES256.Encrypt), blocks 1 and 2.
        const QByteArray key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
        const QByteArray iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
        const QByteArray plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
        const QByteArray expected = hex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5");
        // An AesCtr object keeps its place in the key stream, so comparing whole and split calls
        // takes two objects, each starting from the same key and initial counter block.
        AesCtr whole(key, iv);
        QCOMPARE(whole.apply(plain).toHex(), expected.toHex());
        // The stream continues across calls, split mid-block.
        AesCtr pieces(key, iv);
        // The 32 bytes are cut at 5 and 25: the first call ends inside block 1, the second crosses
        // the block boundary at 16, and the third resumes 9 bytes into block 2. A cipher that
        // began a fresh block on each call would go wrong from byte 5 on.
        QByteArray joined = pieces.apply(plain.left(5));
        joined += pieces.apply(plain.mid(5, 20));
        joined += pieces.apply(plain.mid(25));
        QCOMPARE(joined.toHex(), expected.toHex());
    }

    // Both rows use the same auth key and msg_key and differ in direction alone, so they pin down
    // that each side derives its own key and IV from shared input.
    void message_key_derivation_data() {
        QTest::addColumn<bool>("from_client");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("iv");
        QTest::newRow("client to server")
            << true << hex("704ed09c8b41668ae8f99d244738f71dbddc44469b6bbd4aa8573dd042bd059e")
            << hex("4d266000a550edabbf4c7ce40fd0043cc92230184cd317a5cc9c2482fd3b9318");
        QTest::newRow("server to client")
            << false << hex("217725799b245806458174a1fcfbc883906807b15033fdd0ea2b4d69cf9c364e")
            << hex("669a6538917a4fa56ca32360a431c9160be4ad887140980dab91ce7bdc47ffbc");
    }
    // The auth key is 256 bytes and the msg_key 16, the sizes MTProto fixes; the key and IV that
    // come back are 32 bytes each, ready for AES-256 in IGE mode.
    void message_key_derivation() {
        QFETCH(bool, from_client);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, iv);
        const KeyIv got = message_key_iv(counting(256), counting(16),
                                         from_client ? Direction::ClientToServer : Direction::ServerToClient);
        QCOMPARE(got.key.toHex(), key.toHex());
        QCOMPARE(got.iv.toHex(), iv.toHex());
    }

    // The padding is part of the input: 45 + 19 = 64 bytes, four whole blocks. encrypt_message
    // therefore has nothing random to add, and its output can be compared byte for byte. The 88
    // expected bytes are the 8-byte key id, the 16-byte msg_key and the 64 bytes of ciphertext.
    void client_message_encryption_vector() {
        // grammers: 45 bytes of text, 19 zero padding bytes, auth key bytes 0..255.
        const QByteArray plain = QByteArray("Hello, world! This data should remain secure!") + QByteArray(19, '\0');
        const QByteArray expected = hex(
            "32d1586ea457dfc8a81729d46db54019a2bfd7f744f9b96c4f716cfdc4477db2a2c15f6ddb85235fb9552f1d8407c6aa"
            "ea00cc844c5a1bf6ac44b79b5edc2a23868b3d6073a590992c0f2975243d563ea180d218ee757c9a");
        QCOMPARE(encrypt_message(counting(256), plain, Direction::ClientToServer).toHex(), expected.toHex());
    }

    void server_message_decryption_vector_and_refusals() {
        // grammers: a packet a real server sent, with its auth key.
        const QByteArray auth_key = hex(
            "5d2e7d65f49ec28bd029a88761ea27b8a4c79f12226525443e7d7c596ef3303530db2107e89aa997c7a0164ab694187a"
            "deff156bd6ef7118a1962347753c0e7e89a0354b8ec364f9997e71bc6923fb86e8e43491e010606a6ce845e2fa019409"
            "77ef0aa32adf5a97dbf6d428ec0434d717a2d3ad19622cc05887642113c7965ffb862a3e3ccb0ab95addda57f89245db"
            "d76b492348f8e94bd5a7c0e0b84808523cfd1ea80b32fe9ad198bc2e103fceb7d52492ecc0273a28674bc923eee59265"
            "ab17a002df1f4aa2c59b819a5e5e1d105ec117336f5c76c6b187037d4b4270cee9cc21071d97e9bca220c6d7b01b998c"
            "f2e5cdb9a50ecda1852a36e635690c8e");
        // 168 bytes: 8 of key id, 16 of msg_key and 144 of ciphertext, which is 9 blocks and
        // matches the 144 bytes of expected plaintext.
        const QByteArray packet = hex(
            "7a7183c2c10e4f4df945fa9a9abd35e7c3840b61f045304f39674c19c0e209784f50f6226a073529d675c92cbf0bfa8c"
            "99a79b3f39c72a5d9a026d431ab7407ca04ecc55187d6c45f17871524edd90cea02ed728e14d7cb18aea2a636158f094"
            "59a9437710d894c79f368c4e8164b7647ea98612aefe942c5d92121acb8db02dccceb66d0f8720ac12a06db0582bfd95"
            "5be34f365118e3bab8cd080ce6b45b28eac56dcd2a29374e");
        const QByteArray expected = hex(
            "fc826a02248b28fd60f2c4822443ad6801f0c1c2918b305e0200000058000000dcf8f1730200000001a8c1c2918b305e"
            "010000001c0000000809c29ec4fd33ad918b305e18a88ea607ee5816fc826a02248b28fd01ccc1c2918b305e02000000"
            "14000000c5737734c4fd33ad918b305e6408300000000000fce66704a3cd8ee9d0ae6fab672c60c04a3f1fd4490e51f6");
        // Starts as a failure so that the comparison with None proves that a successful call
        // writes the result too. The later calls reuse the variable, and each check follows the
        // call it belongs to.
        DecryptFailure why = DecryptFailure::TooShort;
        const std::optional<QByteArray> plain = decrypt_message(auth_key, packet, Direction::ServerToClient, &why);
        QVERIFY(plain);
        QCOMPARE(why, DecryptFailure::None);
        QCOMPARE(plain->toHex(), expected.toHex());

        // One flipped bit of the ciphertext changes the plaintext, so the msg_key no longer matches.
        QByteArray tampered = packet;
        // Byte 60 lies past the 24-byte header, in the third ciphertext block, so the key id still
        // matches and the refusal has to come from the msg_key check.
        tampered[60] = char(tampered[60] ^ 1);
        QVERIFY(!decrypt_message(auth_key, tampered, Direction::ServerToClient, &why));
        QCOMPARE(why, DecryptFailure::WrongMsgKey);
        // The other direction's derivation does not open it either.
        QVERIFY(!decrypt_message(auth_key, packet, Direction::ClientToServer, &why));
        QCOMPARE(why, DecryptFailure::WrongMsgKey);
        // This auth key has another id than the one in the first 8 bytes of the packet, which is
        // reported as WrongKeyId and not as a msg_key mismatch.
        QVERIFY(!decrypt_message(counting(256), packet, Direction::ServerToClient, &why));
        QCOMPARE(why, DecryptFailure::WrongKeyId);
        // 165 bytes remain, far more than the header, but the 141 of ciphertext are no longer
        // whole blocks; that case is reported as TooShort as well.
        QVERIFY(!decrypt_message(auth_key, packet.left(packet.size() - 3), Direction::ServerToClient, &why));
        QCOMPARE(why, DecryptFailure::TooShort);
    }

    // The 16-byte server nonce comes first and the 32-byte new nonce second. The expected IV ends
    // in 00010203, the first four bytes of the new nonce copied as they are; the rest of the key
    // and IV comes from SHA-1 digests over the two nonces.
    void handshake_key_from_nonces() {
        const KeyIv got = handshake_key_iv(counting(16), counting(32));
        QCOMPARE(got.key.toHex(), QByteArray("0758f1533b615d24f6e8a94a6fcbee0a55eaab2217d7295ca9213d1a2d7d16a6"));
        QCOMPARE(got.iv.toHex(), QByteArray("5a84108e9805656ce864070e166e6218f6783e8511471a5ab7802cf200010203"));
    }

    void worked_example_res_pq() {
        // The resPQ of Telegram's worked key-exchange example, answered by our client: its pq
        // factorises, and the key chosen is the production key we carry (the first fingerprint listed).
        const QByteArray nonce = hex("75e622f3bc7d714632b833821fd7bb0c");
        // In order: constructor id, nonce, server nonce, pq as a TL string (length byte 08, 8
        // bytes, 3 zero bytes to reach a multiple of four), then a vector of three 8-byte
        // fingerprints. Integers are little-endian on the wire, so 85fd64de851d9dd0 is the
        // fingerprint 0xd09d1d85de64fd85 checked below.
        const QByteArray res_pq = hex(
            "63241605" "75e622f3bc7d714632b833821fd7bb0c" "8ec53ec050cb2d475b457baf445b49f5" "0816e748b29522c68f000000"
            "15c4b51c03000000" "85fd64de851d9dd0a5b7f709355fc30b216be86c022bb4c3");
        // The random stream opens with the nonce of the example, so the client's first draw must
        // be those 16 bytes or start() would not match. Later draws get 0x11 bytes, and the stream
        // begins again once they run out.
        tg::mtproto::ClientHandshake client(telegram_public_keys(), 2,
                                            std::make_shared<FixedRandom>(nonce + QByteArray(48, '\x11')),
                                            std::make_shared<tg::ManualClock>());
        QCOMPARE(client.start(), hex("f18e7ebe") + nonce);
        const QByteArray req = client.on_answer(res_pq);
        // The reader moves forward with each call, so the checks must stay in the order of the
        // fields. read_raw takes a fixed number of bytes, while read_bytes follows the length
        // prefix and skips the padding.
        TlReader r(req);
        QCOMPARE(r.read_uint32(), 0xd712e4beU);
        QCOMPARE(r.read_raw(16), nonce);
        QCOMPARE(r.read_raw(16).toHex(), QByteArray("8ec53ec050cb2d475b457baf445b49f5"));
        // p and q travel as big-endian byte strings, the smaller factor first.
        QCOMPARE(u64_from_be(r.read_bytes()), quint64(1145839111));
        QCOMPARE(u64_from_be(r.read_bytes()), quint64(1440313657));
        QCOMPARE(quint64(r.read_int64()), quint64(0xd09d1d85de64fd85ULL));
        // One RSA block for a 2048-bit key. Its content is not compared here; the padding scheme
        // has its own round trip below.
        QCOMPARE(r.read_bytes().size(), 256);
        QCOMPARE(quint64(telegram_public_keys().first().fingerprint()), quint64(0xd09d1d85de64fd85ULL));
    }

    // p is the smaller factor in each row, because the test compares the pair in that order.
    void factorisation_data() {
        QTest::addColumn<quint64>("pq");
        QTest::addColumn<quint64>("p");
        QTest::addColumn<quint64>("q");
        QTest::newRow("documented example") << quint64(2694724800268887959ULL) << quint64(1513098571) << quint64(1780931429);
        QTest::newRow("older example") << quint64(0x17ED48941A08F981ULL) << quint64(1229739323) << quint64(1402015859);
        QTest::newRow("small") << quint64(15) << quint64(3) << quint64(5);
        // Squares of small primes, which a forged resPQ may carry: rho alone never splits them.
        QTest::newRow("square of 3") << quint64(9) << quint64(3) << quint64(3);
        QTest::newRow("square of 1009") << quint64(1009 * 1009) << quint64(1009) << quint64(1009);
        // 4294967291 is 2^32 - 5, the largest prime below 2^32, and its square still fits 64 bits,
        // which tries the arithmetic close to its upper limit. The multiplication is done in
        // quint64 and binds tighter than <<, so the row receives the product.
        QTest::newRow("square of a prime") << quint64(4294967291ULL) * 4294967291ULL << quint64(4294967291ULL)
                                           << quint64(4294967291ULL);
    }
    void factorisation() {
        QFETCH(quint64, pq);
        QFETCH(quint64, p);
        QFETCH(quint64, q);
        const auto got = factorize_pq(pq);
        QCOMPARE(got.first, p);
        QCOMPARE(got.second, q);
    }
    // A valid pq has exactly two prime factors. A prime has no split to return, and 105 = 3 * 5 *
    // 7 leaves a composite factor however it is split in two; both must throw instead of returning
    // a pair.
    void factorisation_refuses_primes_and_three_factors() {
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, factorize_pq(1000000007ULL));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, factorize_pq(3ULL * 5 * 7));
    }

    // The key pair is new on every run, so nothing is compared with a constant: the test checks
    // that the public key survives the trip through PEM and that what one half encrypts the other
    // opens.
    void rsa_pad_round_trip_and_fingerprint_of_own_key() {
        const RsaKeyPair pair = RsaKeyPair::generate(2048);
        const QByteArray pem = pair.public_pem();
        QVERIFY(pem.startsWith("-----BEGIN RSA PUBLIC KEY-----"));
        const RsaPublicKey parsed = RsaPublicKey::from_pem(pem);
        QCOMPARE(parsed.n, pair.public_key().n);
        QCOMPARE(parsed.fingerprint(), pair.public_key().fingerprint());

        // 24 + 100 = 124 bytes, below the 144 that the padding scheme accepts, so 68 bytes of
        // padding bring it to 192.
        const QByteArray data = QByteArray("p_q_inner_data stand-in ") + counting(100);
        RandomSource &random = *secure_random();
        const QByteArray encrypted = rsa_pad_encrypt(data, parsed, random);
        QCOMPARE(encrypted.size(), 256);
        const std::optional<QByteArray> back = rsa_pad_decrypt(encrypted, pair);
        QVERIFY(back);
        // The padding comes back with the data and no length is recorded, so only the first 124
        // bytes can be compared. A caller has to find the end of the data from the data itself.
        QCOMPARE(back->left(data.size()), data);
        QCOMPARE(back->size(), 192);

        QByteArray broken = encrypted;
        // Changing one bit of the RSA block makes it decrypt to unrelated bytes, so the hash
        // inside no longer fits. That is reported as an empty optional, not as an exception.
        broken[100] = char(broken[100] ^ 0x40);
        QVERIFY(!rsa_pad_decrypt(broken, pair));
        // One byte more than the 144 allowed.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, rsa_pad_encrypt(QByteArray(145, 'x'), parsed, random));
        // A random source stuck on one value cannot loop forever looking for a temp key.
        RsaPublicKey tiny = parsed;
        // The number is still 256 bytes long, so its size gives no cause for refusal; only the
        // comparison of the padded block with the modulus can fail.
        tiny.n = hex("01") + QByteArray(255, '\0');  // 2^2040: no 256-byte block with a high first byte fits
        // The scheme draws a new temp key when the block is not below the modulus. Here each draw
        // is the same ff bytes and yields the same block, so only a limit on the attempts ends the
        // search, with a runtime_error.
        FixedRandom stuck(QByteArray(1, '\xff'));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, rsa_pad_encrypt(data, tiny, stuck));
    }

    void dh_group_checks_data() {
        QTest::addColumn<QByteArray>("prime");
        QTest::addColumn<int>("g");
        QTest::addColumn<bool>("good");
        QByteArray not_prime = kTelegramPrime;
        // The last byte goes from 0x5b to 0x43. As 24 is a multiple of 3, the remainder that g = 3
        // requires is unchanged, and the row can be refused only because the number is not prime.
        not_prime[255] = char(not_prime[255] ^ 0x18);  // p - 24: odd, still 2 mod 3, not prime
        QTest::newRow("telegram prime, g 3") << kTelegramPrime << 3 << true;
        QTest::newRow("telegram prime, g 4") << kTelegramPrime << 4 << true;
        // The last byte of the prime, 0x5b, leaves 3 when divided by 8, while g = 2 needs 7. g = 4
        // in the row above sets no condition on the remainder, and g = 8 below lies outside the
        // permitted 2 to 7.
        QTest::newRow("telegram prime, g 2 (p mod 8 is not 7)") << kTelegramPrime << 2 << false;
        QTest::newRow("g 8") << kTelegramPrime << 8 << false;
        QTest::newRow("not prime") << not_prime << 3 << false;
        // Dropping the leading c7 leaves 255 bytes, so the number is no longer 2048 bits long.
        QTest::newRow("short") << kTelegramPrime.mid(1) << 3 << false;
    }
    void dh_group_checks() {
        QFETCH(QByteArray, prime);
        QFETCH(int, g);
        QFETCH(bool, good);
        // check_dh_group returns a text that is empty when the group is accepted. The text itself
        // is not compared, so a row proves a refusal but not its reason.
        QCOMPARE(check_dh_group(prime, g).isEmpty(), good);
    }

    void dh_value_ranges() {
        // A 1 followed by 248 zero bytes is 2^(8 * 248) = 2^1984, and seven zero bytes in front
        // bring it to 256. This is the lower bound, and the checks below show that it is
        // exclusive: the bound is refused and the bound plus one accepted.
        const QByteArray low = pad_left(QByteArray(1, '\x01') + QByteArray(248, '\0'), 256);  // 2^1984
        QByteArray just_above = low;
        // Index 255 is the lowest byte, as the numbers are big-endian.
        just_above[255] = 1;
        QVERIFY(!dh_value_in_range(QByteArray(1, '\x01'), kTelegramPrime));
        QVERIFY(!dh_value_in_range(low, kTelegramPrime));
        QVERIFY(dh_value_in_range(just_above, kTelegramPrime));
        // An ordinary public value, 3 raised to a large exponent modulo the prime, must pass. The
        // prime itself, in the next check, lies above the upper bound.
        QVERIFY(dh_value_in_range(mod_pow(QByteArray(1, '\x03'), counting(256), kTelegramPrime, 256), kTelegramPrime));
        QVERIFY(!dh_value_in_range(kTelegramPrime, kTelegramPrime));
    }

    // The toy row can be followed by hand: the prime is 0x2f = 47, g is 3 and a is 6, and 3^6 =
    // 729 = 15 * 47 + 24, which is the expected g_a of 0x18. Its password is the single control
    // character U+0007, not the digit 7.
    void srp_vectors_data() {
        QTest::addColumn<QByteArray>("salt1");
        QTest::addColumn<QByteArray>("salt2");
        QTest::addColumn<QByteArray>("p");
        QTest::addColumn<QByteArray>("g_b");
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("m1");
        QTest::addColumn<QByteArray>("g_a");
        // grammers' toy vector: tiny numbers padded to 256 bytes.
        QTest::newRow("toy") << hex("01") << hex("02") << pad_left(hex("2f"), 256) << hex("05") << hex("06")
                             << QString(QChar(7))
                             << hex("9d83c46700b874e807c455e711241ede9eea62583b3847d7b77b7a32132036ce")
                             << pad_left(hex("18"), 256);
        // grammers' realistic vector with Telegram's prime and password "234567".
        QTest::newRow("telegram group")
            << hex("5f483c38bd0986e7cdc95ae138ef4f49b951c1f81c713fecdef3af692cec4b4716ac9b770a195ebe")
            << hex("b616fc6bbedf511119c5ed34629527f1") << kTelegramPrime
            << hex("93f70ebd50f6426aca2568769599f91f24d01284cc51a449e62dcc1527dfe50126b2aa44238e4fb2331419ed4aebf1a0"
                   "ae15e03abd18bfc52ca6baec564c13b5a1d2e357799897757bb736fdc2ceb1b56aacf19ab3548d6d922a522f0b51f401"
                   "24c3bc9936aff3e1dcfbea39ac9ad2addc6af0ad30783278bbb84cab0ed8464b0ffeb2b0c93a39a5d97dba0105672ca5"
                   "475373d8d23e54a6ac9bed9519e8bef4f00719f5ad56151be5537648df2f8e3e7265cb57fb94a054ce2a82b8cc664ad0"
                   "60e0d6c6df1879345440eb977fa0f2d36f31a253d8917732f133d40033a34b6152969b600d59cdabfea2ab2393ad659e"
                   "56d66e13605b1f61e48e3cd65c0f58ac")
            << hex("bf31574f34fce1e53891c59b7f62468a0ca682da8585df8de0a18873359755fbb1818878a9ee919bb1e94d20c5f0607e"
                   "02a33176199bf3220256c9ea1a69f395a515d20539d88cda750a5252fb864f573f2b032f3b467d08b34fd9c89d1c5d06"
                   "278e113e51d4e893c1c027455af4653f096607a4156d94fb8e1dc7cee5bfe32850982f941ae4414e83bf22df56270b43"
                   "b7ccc44c26d40886464da8e344a8540795b8f69b8f508552a723cd6931e1d69204e8e9dc056f0a2a10a0d7951e355f3e"
                   "def5a5e18a9091295a51eb9db10b8b0d30489c8d29bc0cd86e97781f5e30c5b6bfe7caf4aae81b282e653ac48aa1a8fd"
                   "e789722bc04f4320cd9f86849fe05ca4")
            << QStringLiteral("234567") << hex("4d7af412c5a2e7b15467376bd118b853604e687b31f51c4980c4d7c1876613e3")
            << hex("0fa12bc655b1187a28296a69ae565d682782e0ceb05a089c0c41c1dce983dc7f4a53434ea78e065d9e1cb60e427b4468"
                   "a4780609feba2f55654ee2efe0aeb72edafde2652e26ed5b4d4baad9d2a381806af63416bf6263df45a43d85be5401bc"
                   "223ebfac09421caddd7e260bd6b86542133c048d6cd54b38d8e2ccdf6b550e875b1353a4acfe3292ffb56a0f58b2a390"
                   "27c9bfdd91fd4c531d23c77d6e8f7d583eaeea316dedded69935296ce7ea34e9be6ef2fbd829eac4c9bd646dc1563e47"
                   "f77b91431ca002cf79fc149d968272835c15ca1c6b2c5e03712a2e1b5d52f5e4faa1c16cb177fafd96a6aa5b4b3f4c64"
                   "9915644b63855cfb38561ff17fedfb8a");
    }
    // The secret a is an input and not drawn inside compute_proof, which makes the proof
    // repeatable.
    void srp_vectors() {
        QFETCH(QByteArray, salt1);
        QFETCH(QByteArray, salt2);
        QFETCH(QByteArray, p);
        QFETCH(QByteArray, g_b);
        QFETCH(QByteArray, a);
        QFETCH(QString, password);
        QFETCH(QByteArray, m1);
        QFETCH(QByteArray, g_a);
        tg::srp::Algo algo;
        algo.salt1 = salt1;
        algo.salt2 = salt2;
        // Shared by both rows; a vector with another generator would need a column of its own.
        algo.g = 3;
        algo.p = p;
        // g_b and a are brought to 256 bytes here because the toy row gives them as single bytes.
        // The width matters: SRP hashes these numbers in padded form, so a missing zero byte would
        // change M1.
        const tg::srp::Proof proof = tg::srp::compute_proof(password, algo, pad_left(g_b, 256), pad_left(a, 256));
        // M1 depends on the password, both salts and g_b, whereas A follows from g, a and p alone.
        // If A matches and M1 does not, the modular power of a is right and the error lies in the
        // password hashing, the shared secret or the final hash.
        QCOMPARE(proof.M1.toHex(), m1.toHex());
        QCOMPARE(proof.A.toHex(), g_a.toHex());
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestMtprotoCrypto)
#include "test_mtproto_crypto.moc"
