// File transfers over the wire with two local data centres in front of one world: downloads of files
// kept on another data centre through a connection signed in with an exported authorisation, uploads
// in parts (big files above 10 MB) with a part the server lost, and downloads that fail leaving no file.
#include "mtproto_wire_fixture.h"
#include "support/coro_harness.h"
#include "support/telegram_failure.h"
#include "telegram/client/media_info.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace test_support;
using namespace tg;
using namespace tg::mtproto;
using namespace tg::sim;
using namespace std::chrono_literals;

namespace {

constexpr int kPart = 512 * 1024;

QByteArray pattern(qsizetype size, int seed) {
    QByteArray out(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 131 + i / 4099 + seed) & 0xff);
    return out;
}

QByteArray read_all(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Alice reads Bob's channel; her session is signed in on DC 2.
struct Files {
    TwoDcs dcs;
    qint64 alice = dcs.wire.sim.user(QStringLiteral("Alice"));
    qint64 bob = dcs.wire.sim.user(QStringLiteral("Bob"));
    qint64 news = dcs.wire.sim.channel(QStringLiteral("News"), {bob, alice});
    qint64 team = dcs.wire.sim.chat(QStringLiteral("Team"), {bob, alice});
    QTemporaryDir dir;
    QString session = dir.filePath(QStringLiteral("alice"));

    Files() { write_home(session, 2, dcs.wire.server->port(), dcs.wire.server->authorize(alice)); }

    QString path(const QString &name) const { return dir.filePath(name); }

    std::unique_ptr<TelegramClient> client() {
        auto c = std::make_unique<TelegramClient>(dcs.settings(session));
        await_task(c->connect());
        await_task(c->get_dialogs());
        return c;
    }

    // A document of `bytes` posted in the channel, as Alice fetches it.
    TlObject posted_document(const QByteArray &bytes, TelegramClient &client) {
        SimMediaSpec spec;
        spec.kind = SimMediaSpec::Kind::Document;
        spec.file_name = QStringLiteral("report.bin");
        spec.mime_type = QStringLiteral("application/octet-stream");
        spec.bytes = bytes;
        const int id = dcs.wire.sim.media_message(bob, PeerKey::channel(news), spec);
        return *await_task(client.get_message_by_id(PeerRef::channel(news), id));
    }

    void keep_on_dc4(qint64 file_id) {
        dcs.wire.sim->mutate([file_id](SimState &s) { s.files.set_home_dc(file_id, 4); });
    }
};

}  // namespace

class TestMtprotoFiles : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { qputenv("TESSALINE_LOOPBACK_ONLY", "1"); }

    void download_from_a_file_dc_through_an_exported_authorization_data() {
        QTest::addColumn<bool>("named_by_the_file");
        // The document names DC 4 itself; or it was moved after Alice fetched it, so home answers
        // FILE_MIGRATE_4 and the pieces follow.
        QTest::newRow("file names its data centre") << true;
        QTest::newRow("FILE_MIGRATE from home") << false;
    }
    void download_from_a_file_dc_through_an_exported_authorization() {
        QFETCH(bool, named_by_the_file);
        Files f;
        // DC 4's main address is DC 2's port: only its media-only address reaches DC 4, so the
        // download works only when that one is preferred.
        f.dcs.set_table({loopback_option(2, f.dcs.wire.server->port()), loopback_option(4, f.dcs.wire.server->port()),
                         loopback_option(4, f.dcs.dc4->port(), true)});
        const QByteArray bytes = pattern(3 * kPart + 1000, 7);  // four pieces, the last one short
        auto client = f.client();
        TlObject message = f.posted_document(bytes, *client);
        const qint64 doc_id = media_info(message).document.get_long("id");
        f.keep_on_dc4(doc_id);
        if (named_by_the_file) {
            message = *await_task(client->get_message_by_id(PeerRef::channel(f.news), message.get_int("id")));
            QCOMPARE(media_info(message).document.get_int("dc_id"), 4);
        } else {
            QCOMPARE(media_info(message).document.get_int("dc_id"), 2);
        }

        const QString target = f.path(QStringLiteral("got/report.bin"));
        QCOMPARE(await_task(client->download_media(message, target)), target);
        QCOMPARE(read_all(target), bytes);
        // Lent once by home, taken up once at DC 4 with a key made there; every piece came from DC 4.
        QCOMPARE(f.dcs.wire.server->executed(QStringLiteral("auth.exportAuthorization")), 1);
        QCOMPARE(f.dcs.dc4->received(QStringLiteral("auth.importAuthorization")), 1);
        QCOMPARE(f.dcs.dc4->handshakes_completed(), 1);
        QCOMPARE(f.dcs.dc4->executed(QStringLiteral("upload.getFile")), 4);
        QCOMPARE(f.dcs.wire.server->executed(QStringLiteral("upload.getFile")), 0);
        if (named_by_the_file)
            QCOMPARE(f.dcs.wire.server->received(QStringLiteral("upload.getFile")), 0);
        else
            QVERIFY(f.dcs.wire.server->received(QStringLiteral("upload.getFile")) >= 1);
        // The session file still names DC 2 as home.
        client->close_session_store();
        client.reset();
        QCOMPARE(home_of(f.session).dc_id, 2);

        // A later client of the session in the same process uses the key made at DC 4 as it is.
        auto again = f.client();
        const QString second = f.path(QStringLiteral("again.bin"));
        const TlObject fresh = *await_task(again->get_message_by_id(PeerRef::channel(f.news), message.get_int("id")));
        QCOMPARE(await_task(again->download_media(fresh, second)), second);
        QCOMPARE(read_all(second), bytes);
        QCOMPARE(f.dcs.dc4->handshakes_completed(), 1);
        QCOMPARE(f.dcs.dc4->received(QStringLiteral("auth.importAuthorization")), 1);
        QCOMPARE(f.dcs.wire.server->executed(QStringLiteral("auth.exportAuthorization")), 1);
    }

    void a_failed_piece_leaves_no_file_and_reaches_the_caller() {
        Files f;
        auto client = f.client();
        const TlObject message = f.posted_document(pattern(2 * kPart + 10, 3), *client);
        f.keep_on_dc4(media_info(message).document.get_long("id"));
        // The first piece asked at DC 4 is refused; the others may have arrived already.
        ServerFault expired;
        expired.kind = ServerFault::Kind::RpcError;
        expired.method = QStringLiteral("upload.getFile");
        expired.error_code = 400;
        expired.error_message = QStringLiteral("FILE_REFERENCE_EXPIRED");
        f.dcs.dc4->add_fault(expired);
        const QString target = f.path(QStringLiteral("out/report.bin"));
        auto failed = run_task(client->download_media(message, target));
        QVERIFY(failed->finished);
        QVERIFY(failed->error);
        QCOMPARE(error_name_of(failed->error), QStringLiteral("FILE_REFERENCE_EXPIRED"));
        QVERIFY(!QFileInfo::exists(target));
        QCOMPARE(QDir(f.path(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    void uploads_repeat_a_part_the_server_lost_data() {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<QString>("part_method");
        QTest::addColumn<int>("parts");
        QTest::newRow("small file") << qsizetype(2 * kPart + 5) << "upload.saveFilePart" << 3;
        QTest::newRow("above 10 MB") << qsizetype(10 * 1024 * 1024 + 100 * 1024) << "upload.saveBigFilePart" << 21;
    }
    void uploads_repeat_a_part_the_server_lost() {
        QFETCH(qsizetype, size);
        QFETCH(QString, part_method);
        QFETCH(int, parts);
        Files f;
        auto client = f.client();
        const QByteArray bytes = pattern(size, 11);
        const QString source = f.path(QStringLiteral("scan.bin"));
        {
            QFile out(source);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(bytes);
        }
        // The first part is acknowledged but never kept: sending the message is answered
        // FILE_PART_0_MISSING, the part goes again and the message is sent once.
        ServerFault lost;
        lost.kind = ServerFault::Kind::LoseCall;
        lost.method = part_method;
        f.dcs.wire.server->add_fault(lost);
        const TlObject sent = await_task(client->send_file(PeerRef::chat(f.team), source), 60s);
        QCOMPARE(f.dcs.wire.server->received(part_method), parts + 1);
        QCOMPARE(f.dcs.wire.server->received(QStringLiteral("messages.sendMedia")), 2);
        const QList<TlObject> history = await_task(client->get_messages(PeerRef::chat(f.team), 10));
        int with_media = 0;
        for (const TlObject &m : history)
            with_media += media_info(m).kind != MediaKind::None ? 1 : 0;
        QCOMPARE(with_media, 1);

        // What Telegram keeps is the file, whole.
        const QString back = f.path(QStringLiteral("back.bin"));
        QCOMPARE(await_task(client->download_media(sent, back), 60s), back);
        QCOMPARE(read_all(back), bytes);
    }
};

QTEST_GUILESS_MAIN(TestMtprotoFiles)
#include "test_mtproto_files.moc"
