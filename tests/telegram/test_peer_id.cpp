/*
 * Checks that a peer kind with its bare id and the single signed marked id convert into each other
 * without loss, and that ids outside the allowed range give an empty optional. The sign and size
 * of the marked id alone tell the kind.
 */
#include "telegram/peer_id.h"

#include <QtTest>

#include <limits>

using tg::MarkedPeer;
using tg::PeerKind;

// Lets PeerKind pass through QVariant, which addColumn and QFETCH need.
Q_DECLARE_METATYPE(PeerKind)

class TestPeerId : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void round_trip_data() {
        QTest::addColumn<PeerKind>("kind");
        QTest::addColumn<qint64>("bare");
        QTest::addColumn<qint64>("marked");
        QTest::newRow("user") << PeerKind::User << qint64(777000) << qint64(777000);
        QTest::newRow("large user") << PeerKind::User << qint64(7000000000) << qint64(7000000000);
        QTest::newRow("basic group") << PeerKind::Chat << qint64(4001) << qint64(-4001);
        QTest::newRow("largest basic group")
            << PeerKind::Chat << qint64(999999999999) << qint64(-999999999999);
        // Channels are shifted by 1000000000000 and then negated: 1234567890 becomes
        // -1001234567890.
        QTest::newRow("channel") << PeerKind::Channel << qint64(1234567890) << qint64(-1001234567890);
        QTest::newRow("smallest channel") << PeerKind::Channel << qint64(1) << qint64(-1000000000001);
    }
    void round_trip() {
        QFETCH(PeerKind, kind);
        QFETCH(qint64, bare);
        QFETCH(qint64, marked);
        QCOMPARE(tg::marked_peer_id(kind, bare), std::optional<qint64>(marked));
        const std::optional<MarkedPeer> back = tg::resolve_marked_id(marked);
        QVERIFY(back);
        QCOMPARE(back->kind, kind);
        QCOMPARE(back->id, bare);
    }

    void ids_that_cannot_be_marked() {
        QVERIFY(!tg::marked_peer_id(PeerKind::User, 0));
        QVERIFY(!tg::marked_peer_id(PeerKind::Chat, -5));
        // The channel shift added to this id would overflow qint64, so an empty result is
        // expected.
        QVERIFY(!tg::marked_peer_id(PeerKind::Channel, std::numeric_limits<qint64>::max()));
        QVERIFY(!tg::resolve_marked_id(std::numeric_limits<qint64>::min()));
        // The boundary belongs to basic groups, as the Python client reads it.
        QCOMPARE(tg::resolve_marked_id(-1000000000000)->kind, PeerKind::Chat);
    }
};

QTEST_GUILESS_MAIN(TestPeerId)
#include "test_peer_id.moc"
