// The chat services over the simulated network: the lane, time limit and priority of every call as
// the dispatcher receives them, refreshes overtaken by newer ones, what sending does to the cached
// history, and sends that run out of time reported as of unknown outcome and never repeated.

#include "services_fixture.h"

#include "core/ui_text.h"

#include <QSignalSpy>
#include <QtTest>

using namespace test_support;
using namespace tg::sim;

namespace {

// Flattens a lane into one comparable string, such as "send:me|30|-|global|foreground": key, time
// limit, latest, global and priority, with "-" for a flag that is off. All the values go into a
// single arg() call, so a percent sign inside a key is not taken for a placeholder.
QString lane_text(const ServiceLane &lane) {
    return QStringLiteral("%1|%2|%3|%4|%5")
        .arg(lane.lane, QString::number(lane.timeout),
             lane.latest ? QStringLiteral("latest") : QStringLiteral("-"),
             lane.use_global ? QStringLiteral("global") : QStringLiteral("-"), lane.priority);
}

// Counts the simulator's recorded requests by exact method name, whichever account made them.
// Tests call clear_requests() first when earlier traffic must not count.
int requests_of(const ServicesFixture &f, const QString &method) {
    int count = 0;
    for (const SimRequestRecord &request : f.sim->requests())
        count += request.method == method ? 1 : 0;
    return count;
}

// Runs one public call of the services by name; its own failure does not matter here.
void call_by_name(ServicesFixture &f, const QString &call) {
    DialogService &d = *f.dialogs;
    MessageService &m = *f.messages;
    const QString p = f.alice_key;
    // Failures are swallowed because only the lanes are checked: send_files, for instance, is
    // given a path that does not exist, and message 1 is asked for media and buttons.
    try {
        if (call == QLatin1String("dialogs.ensure_session"))
            await_task(d.ensure_session(ME));
        else if (call == QLatin1String("messages.ensure_session"))
            await_task(m.ensure_session(ME));
        else if (call == QLatin1String("get_dialogs"))
            await_task(d.get_dialogs(ME));
        else if (call == QLatin1String("get_dialogs foreground"))
            await_task(d.get_dialogs(ME, 60, true, {}, {}, true));
        else if (call == QLatin1String("get_dialogs lane key"))
            await_task(d.get_dialogs(ME, 60, true, QStringLiteral("switch-session"), {}, false));
        else if (call == QLatin1String("get_dialogs cached")) {
            // Seeds the cache under "me" and then asks for " me " without a refresh. The expected
            // lane list is empty, so the lookup must trim the name, or a listing lane would show
            // up.
            d.set_cached_dialogs(ME, {DialogRow()});
            await_task(d.get_dialogs(QStringLiteral(" me "), 60, false));
        } else if (call == QLatin1String("mark_read"))
            await_task(d.mark_read(ME, p));
        else if (call == QLatin1String("clear_account_dialogs"))
            await_task(d.clear_account_dialogs(ME));
        else if (call == QLatin1String("get_history"))
            await_task(m.get_history(ME, p));
        else if (call == QLatin1String("get_history eager foreground"))
            await_task(m.get_history(ME, p, 50, true, true, true));
        else if (call == QLatin1String("get_history cached")) {
            // The rows must be remembered before the read: with an empty history the call would
            // have to go to the network and queue a lane.
            m.remember_history(ME, p, numbered_rows(1, 2));
            await_task(m.get_history(ME, p, 50, false, false));
        } else if (call == QLatin1String("download_message_media"))
            await_task(m.download_message_media(ME, p, 1));
        else if (call == QLatin1String("click_message_button"))
            await_task(m.click_message_button(ME, p, 1, 0, 0));
        else if (call == QLatin1String("send_text"))
            await_task(m.send_text(ME, p, QStringLiteral("hey")));
        else if (call == QLatin1String("send_files"))
            await_task(m.send_files(ME, p, {QStringLiteral("/nonexistent/file.txt")}));
        else if (call == QLatin1String("edit_message"))
            await_task(m.edit_message(ME, p, 2, QStringLiteral("edited")));
        else if (call == QLatin1String("pin_message_for_both"))
            await_task(m.pin_message_for_both(ME, p, 2));
        else if (call == QLatin1String("delete_message_for_both"))
            await_task(m.delete_message_for_both(ME, p, 2));
        else if (call == QLatin1String("search_messages"))
            await_task(m.search_messages(ME, p, QStringLiteral("hello")));
        else
            QFAIL(qPrintable(QStringLiteral("unknown call %1").arg(call)));
    } catch (const std::exception &) {
    }
}

}  // namespace

class TestChatServices : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Every lane a call hands to the dispatcher, in order ("{p}" is the peer as given). Only sending
    // text, media, buttons and search connect the pool client first; cached reads never queue.
    void lanes_of_every_call_data() {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QStringList>("lanes");
        // Both services are expected to use this same connect lane. Its key holds only the session
        // name, so connecting one account is the same job whoever asks for it.
        const QString connect = QStringLiteral("session-connect:me|35|latest|global|foreground");
        QTest::newRow("dialogs.ensure_session") << "dialogs.ensure_session" << QStringList{connect};
        QTest::newRow("messages.ensure_session") << "messages.ensure_session" << QStringList{connect};
        QTest::newRow("get_dialogs") << "get_dialogs"
                                     << QStringList{"dialogs:me|45|latest|global|background"};
        // The foreground flag changes two fields against the plain row: the priority, and the use
        // of the global limit, which is switched off.
        QTest::newRow("get_dialogs foreground")
            << "get_dialogs foreground" << QStringList{"dialogs:me|45|latest|-|foreground"};
        // A key given by the caller replaces "dialogs:me" entirely, while time limit, latest flag
        // and background priority stay as in the plain call.
        QTest::newRow("get_dialogs lane key")
            << "get_dialogs lane key" << QStringList{"switch-session|45|latest|global|background"};
        QTest::newRow("get_dialogs cached") << "get_dialogs cached" << QStringList{};
        QTest::newRow("mark_read") << "mark_read" << QStringList{"mark-read:me:{p}|15|-|global|background"};
        QTest::newRow("clear_account_dialogs")
            << "clear_account_dialogs" << QStringList{"clear-dialogs:me|180|-|global|background"};
        QTest::newRow("get_history") << "get_history"
                                     << QStringList{"history:me:{p}:0|35|latest|global|background"};
        // With the trailing flags set, the key ends in 1 instead of 0 and the limit drops from 35
        // to 18, so this read has a lane apart from the ordinary one for the same peer.
        QTest::newRow("get_history eager foreground")
            << "get_history eager foreground" << QStringList{"history:me:{p}:1|18|latest|-|foreground"};
        QTest::newRow("get_history cached") << "get_history cached" << QStringList{};
        // Here the final 1 in the key is the message id passed by call_by_name, unlike the 0 or 1
        // that ends a history key.
        QTest::newRow("download_message_media")
            << "download_message_media" << QStringList{connect, "media:me:{p}:1|60|-|global|foreground"};
        QTest::newRow("click_message_button")
            << "click_message_button" << QStringList{connect, "button:me:{p}:1|30|-|global|foreground"};
        // Sending, editing, pinning and deleting share "send:me", a key without the peer, so they
        // queue per account. None is marked latest, since a newer message must not displace one
        // still waiting.
        QTest::newRow("send_text") << "send_text" << QStringList{connect, "send:me|30|-|global|foreground"};
        QTest::newRow("send_files") << "send_files" << QStringList{"send:me|90|-|global|foreground"};
        QTest::newRow("edit_message") << "edit_message" << QStringList{"send:me|30|-|global|foreground"};
        QTest::newRow("pin_message_for_both")
            << "pin_message_for_both" << QStringList{"send:me|30|-|global|foreground"};
        QTest::newRow("delete_message_for_both")
            << "delete_message_for_both" << QStringList{"send:me|30|-|global|foreground"};
        QTest::newRow("search_messages")
            << "search_messages" << QStringList{connect, "search:me:{p}|20|latest|global|foreground"};
    }
    void lanes_of_every_call() {
        QFETCH(QString, call);
        QFETCH(QStringList, lanes);
        ServicesFixture f;
        QStringList seen;
        const LaneObserver observer = [&seen](const ServiceLane &lane) { seen.append(lane_text(lane)); };
        // Both services report into the same list, so a lane queued through the other service
        // would also be seen, in its true order.
        f.dialogs->set_lane_observer_for_tests(observer);
        f.messages->set_lane_observer_for_tests(observer);
        call_by_name(f, call);
        // The peer id exists only once the fixture has created Alice, after the data rows were
        // built, so the placeholder is filled in here, for example "mark-read:me:{p}" becoming
        // "mark-read:me:User:" plus her id.
        lanes.replaceInStrings(QStringLiteral("{p}"), f.alice_key);
        // The whole list is compared, so an additional, missing or reordered lane fails as well as
        // a wrong field.
        QCOMPARE(seen, lanes);
    }

    // Three refreshes of one list in quick succession: the first runs, the second is overtaken by the
    // third while it waits for the lane and returns the cached list without asking Telegram, and the
    // third's newer list is the one that stays cached.
    void an_overtaken_refresh_returns_the_cache_and_never_overwrites_a_newer_list() {
        ServicesFixture f;
        // How many listing requests one refresh makes.
        f.sim->clear_requests();
        // One refresh may take several listing requests, so the number is measured here rather
        // than assumed; the later total is expressed as a multiple of it.
        await_task(f.dialogs->get_dialogs(ME));
        const int per_refresh = requests_of(f, QStringLiteral("messages.getDialogs"));
        // A count of zero would let the later comparison pass with no requests at all, as 2 * 0 is
        // 0.
        QVERIFY(per_refresh >= 1);
        DialogRow marker;
        marker.peer_id = 999;
        // Replaces the list just fetched by a marker that no real listing contains, so a result of
        // 999 can only come from the cache.
        f.dialogs->set_cached_dialogs(ME, {marker});
        f.sim->clear_requests();
        // The first refresh's answer is held back until the simulated clock is moved on.
        f.sim.clock()->set_auto_advance(false);
        f.sim->set_latency(std::chrono::milliseconds(250));

        // With no time to wait, run_task returns while the call is still in flight, which lets the
        // three calls overlap.
        auto first = run_task(f.dialogs->get_dialogs(ME), std::chrono::milliseconds(0));
        // The first refresh must have sent its request and be asleep on the simulated clock before
        // the others start. Otherwise the second could overtake the first and the test would
        // exercise a different order.
        QVERIFY(spin_until([&] {
            return requests_of(f, QStringLiteral("messages.getDialogs")) == 1 &&
                   f.sim.clock()->sleeper_count() > 0;
        }));
        // Bob's dialog appears only after the first request was recorded, so finding him in the
        // third result shows that the third call asked for itself.
        const qint64 bob = f.sim.user(QStringLiteral("Bob"));
        f.sim.message(bob, PeerKey::user(f.me), QStringLiteral("new dialog"));
        auto second = run_task(f.dialogs->get_dialogs(ME), std::chrono::milliseconds(0));
        auto third = run_task(f.dialogs->get_dialogs(ME), std::chrono::milliseconds(0));
        // Gives the event loop time to let a call slip past the lane; the next check then shows
        // that all three are still held up.
        spin_for(std::chrono::milliseconds(50));
        QVERIFY(!first->finished && !second->finished && !third->finished);
        // Automatic advance comes back before the manual step, so the third refresh, which starts
        // once the first leaves the lane, gets through its own 250 ms without another push.
        f.sim.clock()->set_auto_advance(true);
        f.sim.clock()->advance(std::chrono::milliseconds(250));
        QVERIFY(spin_until([&] { return first->finished && second->finished && third->finished; }));
        // Being overtaken is not a failure: the second call must return a value like the others.
        QVERIFY(!first->error && !second->error && !third->error);

        auto peer_ids = [](const QList<DialogRow> &rows) {
            QList<qint64> ids;
            for (const DialogRow &row : rows)
                ids.append(row.peer_id);
            return ids;
        };
        // Only the first and third calls may reach the network. With one request per refresh the
        // total is 2; a second call that asked as well would make it 3.
        QCOMPARE(requests_of(f, QStringLiteral("messages.getDialogs")), 2 * per_refresh);
        // The overtaken call gives whatever was cached when it gave up: the older list, or the first
        // call's answer once stored.
        QVERIFY(peer_ids(*second->value) == peer_ids(*first->value) ||
                peer_ids(*second->value) == QList<qint64>{999});
        QVERIFY(!peer_ids(*first->value).contains(999));
        QVERIFY(peer_ids(*third->value).contains(bob));
        // The cache must end up equal to the third result, so neither the first answer nor the
        // overtaken call may store its list after it.
        QCOMPARE(peer_ids(f.dialogs->cached_dialogs(ME)), peer_ids(*third->value));
    }

    // A listing the caller stopped early gives its first rows to that caller only: the account's
    // cached list (what cached_dialogs() and the locked-database fallback show) stays the last
    // complete one.
    void a_stopped_listing_is_never_cached() {
        ServicesFixture f;
        const qint64 bob = f.sim.user(QStringLiteral("Bob"));
        const qint64 cat = f.sim.user(QStringLiteral("Cat"));
        f.sim.message(bob, PeerKey::user(f.me), QStringLiteral("b"));
        f.sim.message(cat, PeerKey::user(f.me), QStringLiteral("c"));
        const QList<DialogRow> complete = await_task(f.dialogs->get_dialogs(ME));
        QVERIFY(complete.size() >= 3);
        int asked = 0;
        const QList<DialogRow> partial =
            await_task(f.dialogs->get_dialogs(ME, 60, true, {}, [&asked] { return ++asked > 2; }));
        QVERIFY(!partial.isEmpty() && partial.size() < complete.size());
        auto ids = [](const QList<DialogRow> &rows) {
            QList<qint64> out;
            for (const DialogRow &row : rows)
                out.append(row.peer_id);
            return out;
        };
        QCOMPARE(ids(f.dialogs->cached_dialogs(ME)), ids(complete));
        // Nothing complete yet: a stopped listing leaves nothing cached at all.
        f.dialogs->invalidate_session(ME);
        await_task(f.dialogs->get_dialogs(ME, 60, true, {}, [] { return true; }));
        QVERIFY(f.dialogs->cached_dialogs(ME).isEmpty());
    }

    // A refresh failing on a locked database (also after the manager's own retry) shows the cached
    // data when there is any; without it the failure reaches the caller.
    void a_locked_database_hides_behind_the_cache_data() {
        // "history" selects which service is tried and "cached" whether it has something to fall
        // back on; a failure is expected exactly when "cached" is false.
        QTest::addColumn<bool>("history");
        QTest::addColumn<bool>("cached");
        QTest::newRow("dialogs, cached") << false << true;
        QTest::newRow("dialogs, nothing cached") << false << false;
        QTest::newRow("history, cached") << true << true;
        QTest::newRow("history, nothing cached") << true << false;
    }
    void a_locked_database_hides_behind_the_cache() {
        QFETCH(bool, history);
        QFETCH(bool, cached);
        ServicesFixture f;
        DialogRow marker;
        marker.peer_id = 999;
        if (cached) {
            // Both caches are filled whichever service is tested; the call under test reads only
            // its own.
            f.dialogs->set_cached_dialogs(ME, {marker});
            f.messages->remember_history(ME, f.alice_key, numbered_rows(7, 9));
        }
        // Connects before the fault is set, so the refresh itself is what fails.
        await_task(f.messages->ensure_session(ME));
        // The last argument false keeps the fault in force after its first hit, so a retry meets
        // the same error instead of succeeding.
        f.sim->inject_fault(SimFault::rpc(
            QStringLiteral("database is locked"),
            history ? QStringLiteral("messages.getHistory") : QStringLiteral("messages.getDialogs"), f.me,
            false));
        QList<qint64> got;
        bool failed = false;
        try {
            if (history) {
                got = ids_of(await_task(f.messages->get_history(ME, f.alice_key)));
            } else {
                for (const DialogRow &row : await_task(f.dialogs->get_dialogs(ME)))
                    got.append(row.peer_id);
            }
        } catch (const std::exception &error) {
            failed = true;
            // The error must still be recognisable as a locked database when it reaches the
            // caller, not replaced by a general one.
            QVERIFY2(_is_database_locked_error(error), error.what());
        }
        QCOMPARE(failed, !cached);
        if (cached)
            QCOMPARE(got, history ? (QList<qint64>{7, 8, 9}) : (QList<qint64>{999}));
    }

    // Memory holds the most recently used dialogs' histories; a dialog pushed out reopens from the
    // database, and one that was used again stays.
    void memory_keeps_the_recent_dialogs_and_the_database_the_rest() {
        ServicesFixture f;
        constexpr int LIMIT = MessageService::MEMORY_HISTORY_DIALOGS;
        auto peer = [](int i) { return QStringLiteral("User:%1").arg(5000 + i); };
        for (int i = 0; i < LIMIT; ++i)
            f.messages->remember_history(ME, peer(i), numbered_rows(1, 3));
        // Dialog 0 is opened again (from memory) before the next one arrives.
        QCOMPARE(await_task(f.messages->cached_history(ME, peer(0))).size(), 3);
        f.messages->remember_history(ME, peer(LIMIT), numbered_rows(1, 3));
        f.messages->remember_history(ME, peer(LIMIT + 1), numbered_rows(1, 3));
        QCOMPARE(f.messages->memory_history(ME, peer(0)).size(), 3);
        QVERIFY(f.messages->memory_history(ME, peer(1)).isEmpty());
        QVERIFY(f.messages->memory_history(ME, peer(2)).isEmpty());
        QCOMPARE(f.messages->memory_history(ME, peer(3)).size(), 3);
        QCOMPARE(f.messages->memory_history(ME, peer(LIMIT + 1)).size(), 3);
        QVERIFY(spin_until([&] {
            f.drain_writer();
            return f.persisted(ME, peer(1)).size() == 3;
        }));
        QCOMPARE(ids_of(await_task(f.messages->cached_history(ME, peer(1)))), (QList<qint64>{1, 2, 3}));
        QCOMPARE(f.messages->memory_history(ME, peer(1)).size(), 3);
    }

    // Sending a text forgets the dialog's history in memory and in the database; pinning does not.
    void sending_forgets_the_cached_history_and_pinning_keeps_it() {
        ServicesFixture f;
        // The spy is connected before the first read, so the write that the read triggers cannot
        // be missed.
        QSignalSpy written(&f.messages->persistence(), &HistoryPersistence::history_written);
        // The two rows are the messages the fixture exchanged between Alice and "me".
        const QList<MessageRow> rows = await_task(f.messages->get_history(ME, f.alice_key));
        QCOMPARE(rows.size(), 2);
        // Waits until the history is in the database; otherwise the checks after pinning could run
        // before there was a stored copy to keep.
        QVERIFY(spin_until([&] { return written.count() == 1; }));

        await_task(f.messages->pin_message_for_both(ME, f.alice_key, rows.last().id));
        // A deletion wrongly queued by the pin would run before this returns, so the two checks
        // below would notice it.
        f.drain_writer();
        QCOMPARE(f.messages->memory_history(ME, f.alice_key).size(), 2);
        QCOMPARE(f.persisted(ME, f.alice_key).size(), 2);

        const TlObject sent = await_task(f.messages->send_text(ME, f.alice_key, QStringLiteral("new one")));
        QVERIFY(!sent.is_null());
        // Changes to the stored copy pass through the writer, so its queue must be empty before
        // the database is read.
        f.drain_writer();
        QVERIFY(f.messages->memory_history(ME, f.alice_key).isEmpty());
        QVERIFY(f.storage.get_message_history_cache(ME, f.alice_key).isEmpty());
        // Two original messages plus the new one make 3, which shows that the history was fetched
        // afresh after being forgotten.
        QCOMPARE(await_task(f.messages->get_history(ME, f.alice_key)).size(), 3);
    }

    // A call that sends or changes something and runs out of time in its lane may still have reached
    // Telegram: it fails as outcome unknown, is sent exactly once, and the dialog's history is
    // forgotten. A read that runs out of time is a plain time-out.
    void timed_out_calls_data() {
        // "outcome_unknown" drives three expectations: the type of the error, and whether the
        // remembered history is gone, with true for calls that change something and false for
        // reads.
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("outcome_unknown");
        QTest::newRow("send text") << "send_text"
                                   << "messages.sendMessage" << true;
        QTest::newRow("edit") << "edit_message"
                              << "messages.editMessage" << true;
        QTest::newRow("delete") << "delete_message_for_both"
                                << "messages.deleteMessages" << true;
        QTest::newRow("history") << "get_history"
                                 << "messages.getHistory" << false;
        QTest::newRow("search") << "search_messages"
                                << "messages.search" << false;
    }
    void timed_out_calls() {
        QFETCH(QString, call);
        QFETCH(QString, method);
        QFETCH(bool, outcome_unknown);
        ServicesFixture f;
        // The real limits, fifty times faster.
        f.messages->set_time_scale_for_tests(0.02);
        await_task(f.messages->ensure_session(ME));
        // Something must be remembered beforehand, or the final check could not tell a forgotten
        // history from one that was never there.
        f.messages->remember_history(ME, f.alice_key, numbered_rows(1, 2));
        f.sim->clear_requests();
        // The fault stays active after the first hit, so a repeated request would time out too and
        // be counted.
        f.sim->inject_fault(SimFault::timeout(method, f.me, false));

        std::shared_ptr<TaskOutcome<int>> outcome;
        // The calls return different types, so this generic lambda copies only the finished flag
        // and the error into one common outcome. The int value is never set or read.
        const auto run = [&](auto task) {
            auto driven = run_task(std::move(task), std::chrono::seconds(5));
            outcome = std::make_shared<TaskOutcome<int>>();
            outcome->finished = driven->finished;
            outcome->error = driven->error;
        };
        if (call == QLatin1String("send_text"))
            run(f.messages->send_text(ME, f.alice_key, QStringLiteral("are you there?")));
        else if (call == QLatin1String("edit_message"))
            run(f.messages->edit_message(ME, f.alice_key, 2, QStringLiteral("edited")));
        else if (call == QLatin1String("delete_message_for_both"))
            run(f.messages->delete_message_for_both(ME, f.alice_key, 2));
        else if (call == QLatin1String("get_history"))
            run(f.messages->get_history(ME, f.alice_key));
        else
            run(f.messages->search_messages(ME, f.alice_key, QStringLiteral("hello")));
        QVERIFY(outcome->finished);
        // Must hold before the rethrow below, because rethrowing a null exception pointer is
        // undefined behaviour.
        QVERIFY(outcome->error);
        // Any other exception leaves both flags false, and then one of the two comparisons below
        // fails in either kind of row.
        bool unknown = false;
        bool timeout = false;
        try {
            std::rethrow_exception(outcome->error);
        } catch (const OutcomeUnknownError &error) {
            unknown = true;
            // The message is already fit to show: the function that shortens error texts must
            // leave it as it is.
            QCOMPARE(simplify_error_text(error.text()), error.text());
        } catch (const TimeoutError &) {
            timeout = true;
        } catch (...) {
        }
        QCOMPARE(unknown, outcome_unknown);
        QCOMPARE(timeout, !outcome_unknown);

        // Long enough for any retry of the service to show.
        spin_for(std::chrono::milliseconds(800));
        // Exactly one request: zero would mean the call never left, and two would mean a message
        // could be delivered twice.
        QCOMPARE(requests_of(f, method), 1);
        // After a change of unknown outcome the remembered rows may no longer match the dialog, so
        // they must be gone; after a failed read they must still be there.
        QCOMPARE(f.messages->memory_history(ME, f.alice_key).isEmpty(), outcome_unknown);
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The .moc include below
// supplies the meta-object code for a Q_OBJECT class defined in a source file.
QTEST_GUILESS_MAIN(TestChatServices)
#include "test_chat_services.moc"
