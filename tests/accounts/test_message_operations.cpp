// Message and dialog operations over the simulated network: which files are sent and how, deleting
// a dialog for both sides by the peer's kind (with frozen accounts and refusals), muting and search.

#include "session_fixture.h"
#include "support/coro_harness.h"

#include "accounts/account_errors.h"
#include "telegram/client/media_info.h"
#include "telegram/sim/sim_restrictions.h"

#include <QImage>
#include <QtTest>

using namespace test_support;
using namespace tg::sim;

namespace {

// Runs manager operations against a simulated server and judges them by the values returned, the
// requests recorded and the state left behind. Each test builds its own SessionFixture, seeds
// peers and messages, stores a signed-in session, and then calls start() to get the manager, so no
// data passes between tests. Faults are set after the start, just before the operation they should
// hit. ME is the account key that ties these steps together: the same string names the stored
// session, selects the account in manager calls and looks up its runtime flag in storage.
const QString ME = QStringLiteral("me");

// Matches the method name exactly and keeps the order of the log, so first() is the earliest such
// request since the log began or was last cleared. Records are copied, so later traffic does not
// change a list already taken.
QList<SimRequestRecord> calls(SessionFixture &f, const QString &method) {
    QList<SimRequestRecord> out;
    for (const SimRequestRecord &r : f.sim->requests())
        if (r.method == method)
            out.append(r);
    return out;
}

}  // namespace

class TestMessageOperations : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The video column says whether the document must carry a video attribute. An mp4 still
    // travels as an uploaded document and differs from the pdf by that attribute alone; only the
    // png changes the media constructor.
    void send_files_kinds_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("input_media");
        QTest::addColumn<bool>("video");
        QTest::newRow("pdf") << "offer.pdf" << "inputMediaUploadedDocument" << false;
        QTest::newRow("text") << "notes.txt" << "inputMediaUploadedDocument" << false;
        QTest::newRow("mp4") << "clip.mp4" << "inputMediaUploadedDocument" << true;
        QTest::newRow("png") << "shot.png" << "inputMediaUploadedPhoto" << false;
    }
    // A missing path is dropped; the one left goes alone, as a document unless it is a picture or video.
    void send_files_kinds() {
        QFETCH(QString, file);
        QFETCH(QString, input_media);
        QFETCH(bool, video);
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 bob = f.sim.user(QStringLiteral("Bob"), {}, QStringLiteral("bob"));
        f.sim.message(bob, PeerKey::user(me), QStringLiteral("send it"));
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();
        const QString path = f.root.file(file);
        // The pdf, txt and mp4 rows get the same 2048 bytes, so the expected difference between
        // them can come only from the file name.
        SessionFixture::write_file(path, QByteArray(2048, 'a'));
        // The filler bytes are not an image, so the png is overwritten with a real 8x8 picture;
        // save() picks the format from the suffix.
        if (path.endsWith(QLatin1String(".png"))) {
            QImage image(8, 8, QImage::Format_RGB32);
            image.fill(Qt::red);
            QVERIFY(image.save(path));
        }

        // Three paths go in: one that does not exist, one of blanks only, and the real file. One
        // message must come out, and the caption must arrive with its outer spaces trimmed.
        const QList<TlObject> sent = await_task(m.send_files(
            ME, tg::PeerRef(QStringLiteral("User:%1").arg(bob)), {f.root.file("missing.bin"), "  ", path}, "  说明  "));
        QCOMPARE(sent.size(), 1);
        const QList<SimRequestRecord> sends = calls(f, QStringLiteral("messages.sendMedia"));
        QCOMPARE(sends.size(), 1);
        const TlObject media = sends[0].request.get_object("media");
        QCOMPARE(QString::fromLatin1(media.name()), input_media);
        QCOMPARE(sends[0].request.get_string("message"), QStringLiteral("说明"));
        bool has_video = false;
        // Attributes are read only from a document, since the photo constructor has no such field.
        // The png row therefore loops over an empty vector and has_video stays false.
        const TlVector attributes = media.is("inputMediaUploadedDocument") ? media.get_vector("attributes") : TlVector{};
        for (const TlValue &a : attributes)
            has_video = has_video || a.to_object().is("documentAttributeVideo");
        QCOMPARE(has_video, video);

        // With no usable path left the call throws instead of returning an empty list, so a caller
        // can tell "nothing to send" from a finished send.
        QVERIFY_THROWS_EXCEPTION(AppError, await_task(m.send_files(ME, tg::PeerRef(QStringLiteral("User:%1").arg(bob)),
                                                                    {f.root.file("nothing.pdf")})));
    }

    // By the peer's kind: users are deleted for both sides, bots only here, groups and channels are
    // left first. Refusals of a frozen account or of a peer no longer reachable become a local removal;
    // a flood wait on the deletion is a failure and marks nothing.
    void delete_dialog_for_both_by_kind_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("fault_method");
        QTest::addColumn<QStringList>("methods");  // the removal requests, in order
        QTest::addColumn<int>("revoke");           // deleteHistory's revoke flag; -1 when not sent
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("marked");
        QTest::newRow("user") << "user" << "" << "" << QStringList{"messages.deleteHistory"} << 1 << false << false;
        QTest::newRow("bot") << "bot" << "" << "" << QStringList{"messages.deleteHistory"} << 0 << false << false;
        // Leaving a channel removes its dialog: one request, never a second leave.
        QTest::newRow("supergroup") << "supergroup" << "" << "" << QStringList{"channels.leaveChannel"} << -1 << false
                                    << false;
        QTest::newRow("basic group") << "chat" << "" << ""
                                     << QStringList{"messages.deleteChatUser", "messages.deleteHistory"} << 0
                                     << false << false;
        QTest::newRow("frozen") << "user" << "frozen" << "" << QStringList{"messages.deleteHistory"} << 1 << false
                                << true;
        QTest::newRow("not a participant")
            << "supergroup" << "USER_NOT_PARTICIPANT" << "channels.leaveChannel"
            << QStringList{"channels.leaveChannel"} << -1 << false << false;
        QTest::newRow("flood wait") << "user" << "FLOOD_WAIT_120" << "messages.deleteHistory"
                                    << QStringList{"messages.deleteHistory"} << 1 << true << false;
        QTest::newRow("server error") << "user" << "INTERNAL_SERVER_ERROR" << "messages.deleteHistory"
                                      << QStringList{"messages.deleteHistory"} << 1 << true << false;
    }
    void delete_dialog_for_both_by_kind() {
        QFETCH(QString, kind);
        QFETCH(QString, fault);
        QFETCH(QString, fault_method);
        QFETCH(QStringList, methods);
        QFETCH(int, revoke);
        QFETCH(bool, fails);
        QFETCH(bool, marked);
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 other = kind == QLatin1String("bot") ? f.sim.bot(QStringLiteral("Helper"), QStringLiteral("helper_bot"))
                                                          : f.sim.user(QStringLiteral("Other"));
        QString peer;
        if (kind == QLatin1String("supergroup")) {
            const qint64 id = f.sim.supergroup(QStringLiteral("Team"), {me, other});
            f.sim.message(other, PeerKey::channel(id), QStringLiteral("hi"));
            peer = QStringLiteral("Channel:%1").arg(id);
        } else if (kind == QLatin1String("chat")) {
            const qint64 id = f.sim.chat(QStringLiteral("Basic"), {me, other});
            f.sim.message(other, PeerKey::chat(id), QStringLiteral("hi"));
            peer = QStringLiteral("Chat:%1").arg(id);
        } else {
            f.sim.message(me, PeerKey::user(other), QStringLiteral("hi"));
            peer = QStringLiteral("User:%1").arg(other);
        }
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();
        await_task(m.ensure_workbench_client(ME));
        if (fault == QLatin1String("frozen")) {
            SimAccountState state;
            state.frozen = true;
            f.sim.account_state(me, state);
        } else if (!fault.isEmpty()) {
            f.sim->inject_fault(SimFault::rpc(fault, fault_method, me, false));
        }
        f.sim->clear_requests();

        auto outcome = run_task(m.delete_dialog_for_both(ME, tg::PeerRef(peer)));
        QVERIFY(outcome->finished);
        QCOMPARE(bool(outcome->error), fails);
        QStringList sent;
        for (const SimRequestRecord &r : f.sim->requests())
            if (r.method == QLatin1String("messages.deleteHistory") || r.method == QLatin1String("channels.leaveChannel") ||
                r.method == QLatin1String("messages.deleteChatUser"))
                if (sent.isEmpty() || sent.last() != r.method)
                    sent.append(r.method);
        // (Telegram's own trouble is retried by the client; a channel is left exactly once.)
        if (kind == QLatin1String("supergroup"))
            QCOMPARE(calls(f, QStringLiteral("channels.leaveChannel")).size(), 1);
        QCOMPARE(sent, methods);
        const QList<SimRequestRecord> deletions = calls(f, QStringLiteral("messages.deleteHistory"));
        if (revoke >= 0) {
            QVERIFY(!deletions.isEmpty());
            QCOMPARE(int(deletions.first().request.get_bool("revoke")), revoke);
        }
        const std::optional<RuntimeFlag> flag = f.storage.get_account_runtime_flag(ME);
        QCOMPARE(flag.has_value() && flag->forced_status == QLatin1String("invalid"), marked);
    }

    // A mixed account: saved messages skipped, per-kind removals, one refused leave forgiven, one
    // flood-waited deletion counted as failed, progress for every dialog.
    void wipe_counts() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 bob = f.sim.user(QStringLiteral("Bob"));
        const qint64 helper = f.sim.bot(QStringLiteral("Helper"), QStringLiteral("helper_bot"));
        const qint64 group = f.sim.supergroup(QStringLiteral("Team"), {me, bob});
        const qint64 basic = f.sim.chat(QStringLiteral("Basic"), {me, bob});
        f.sim.message(bob, PeerKey::user(me), QStringLiteral("hi"));
        f.sim.message(helper, PeerKey::user(me), QStringLiteral("menu"));
        f.sim.message(bob, PeerKey::channel(group), QStringLiteral("team"));
        f.sim.message(bob, PeerKey::chat(basic), QStringLiteral("basic"));
        f.sim.message(me, PeerKey::user(me), QStringLiteral("note to self"));
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();
        f.sim->inject_fault(SimFault::rpc(QStringLiteral("USER_NOT_PARTICIPANT"), QStringLiteral("channels.leaveChannel"), me, false));
        f.sim->inject_fault(SimFault::rpc(QStringLiteral("FLOOD_WAIT_300"), QStringLiteral("messages.deleteChatUser"), me, false));
        QList<int> indexes;
        int total_seen = 0;
        const ClearDialogsResult result = await_task(m.clear_account_dialogs(
            ME, [&](int index, int total, const QString &) {
                indexes.append(index);
                total_seen = total;
            }));
        QCOMPARE(result.total, 4);
        QCOMPARE(result.cleared, 3);
        QCOMPARE(result.failed, 1);
        QVERIFY(!result.restricted);
        QCOMPARE(result.peers.size(), 4);
        QCOMPARE(indexes, (QList<int>{1, 2, 3, 4}));
        QCOMPARE(total_seen, 4);
        bool bot_revoked = true;
        bool user_revoked = false;
        for (const SimRequestRecord &r : calls(f, QStringLiteral("messages.deleteHistory"))) {
            const TlObject peer = r.request.get_object("peer");
            if (peer.is("inputPeerUser") && peer.get_long("user_id") == helper)
                bot_revoked = r.request.get_bool("revoke");
            if (peer.is("inputPeerUser") && peer.get_long("user_id") == bob)
                user_revoked = r.request.get_bool("revoke");
        }
        QVERIFY(!bot_revoked);
        QVERIFY(user_revoked);
        // One leave for the channel, even though Telegram refused it.
        QCOMPARE(calls(f, QStringLiteral("channels.leaveChannel")).size(), 1);
        QVERIFY(!f.storage.get_account_runtime_flag(ME).has_value());
    }

    // Mute values as Telegram stores them, and back.
    void mute_and_unmute() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 bob = f.sim.user(QStringLiteral("Bob"));
        f.sim.message(bob, PeerKey::user(me), QStringLiteral("hi"));
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();
        const QString peer = QStringLiteral("User:%1").arg(bob);
        // Copies the dialog out of the simulator's state on each call, so every check sees the
        // value after the latest request and holds no reference into that state.
        auto dialog = [&] {
            SimDialog out;
            f.sim->mutate([&](SimState &s) { out = s.accounts[me].dialogs[PeerKey::user(bob)]; });
            return out;
        };
        await_task(m.set_dialog_mute(ME, tg::PeerRef(peer), true));
        // The largest signed 32-bit value means muted with no end. Unmuting must set 0 and also
        // clear the separate silent flag.
        QCOMPARE(dialog().mute_until, 2147483647);
        QVERIFY(dialog().silent);
        await_task(m.set_dialog_mute(ME, tg::PeerRef(peer), false));
        QCOMPARE(dialog().mute_until, 0);
        QVERIFY(!dialog().silent);
    }

    // An empty query is the plain history (at most 80 rows); a query gives matching rows oldest first.
    void search() {
        SessionFixture f;
        const qint64 me = f.sim.user(QStringLiteral("Me"));
        const qint64 bob = f.sim.user(QStringLiteral("Bob"));
        // Of 90 messages only 0, 30 and 60 contain the search word, so the matches lie far apart
        // in the history.
        for (int i = 0; i < 90; ++i)
            f.sim.message(bob, PeerKey::user(me), i % 30 == 0 ? QStringLiteral("订单 %1").arg(i) : QStringLiteral("x"));
        f.signed_in_session(me, ME);
        SessionManager &m = f.start();
        const QString peer = QStringLiteral("User:%1").arg(bob);
        // A query of blanks counts as empty. 200 rows are asked for and 90 exist, so getting 80
        // shows the cap and not a lack of messages.
        QCOMPARE(await_task(m.search_messages(ME, tg::PeerRef(peer), QStringLiteral("  "), 200)).size(), 80);
        // The query is padded to show that it is trimmed before matching; the rows themselves have
        // no space before the word.
        const QList<MessageRow> found = await_task(m.search_messages(ME, tg::PeerRef(peer), QStringLiteral(" 订单 ")));
        QStringList texts;
        for (const MessageRow &row : found)
            texts.append(row.text);
        QCOMPARE(texts, (QStringList{"订单 0", "订单 30", "订单 60"}));
        QCOMPARE(found.first().sender_name, QStringLiteral("Bob"));
    }
};

QTEST_GUILESS_MAIN(TestMessageOperations)
#include "test_message_operations.moc"
