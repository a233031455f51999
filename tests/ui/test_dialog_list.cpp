/*
 * Checks the dialog list from raw rows down to painted pixels: identity, sorting and filtering,
 * reloads with their failures and outdated answers, then the model, delegate and view on their
 * own. Controller tests build a PageDouble, put a DialogListController over its store, chat state
 * and runner, and connect observe() before acting, since signals sent earlier would be lost.
 * Listings hang in FakeDialogs until the test settles them, so accounts can be switched between
 * question and answer. Preferences must be loaded before rows are shown, because showing rows
 * applies them. The results are then compared in the controller, the model and the store.
 */
#include "core/app_error.h"
#include "core/async/pending_result.h"
#include "core/ui_text.h"
#include "telegram/errors.h"
#include "core/dispatcher.h"
#include "ui/workbench/chat_context.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/operation_runner.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/dialog_list_delegate.h"
#include "ui/workbench/dialog_list_model.h"
#include "ui/workbench/dialog_list_view.h"

#include "support/coro_harness.h"
#include "support/log_capture.h"

#include <QAbstractItemModelTester>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>
#include <memory>

using namespace std::chrono_literals;

namespace {

// The key is "User:{id}" even for a row that is not private, so a test needing another kind
// overwrites peer_key itself. Selection and read marks below find rows by this key.
DialogListRow row(qint64 id, const QString &title, qint64 date_secs = 0, int unread = 0, bool is_private = true) {
    DialogListRow r;
    r.peer_id = id;
    r.peer_key = QStringLiteral("User:%1").arg(id);
    r.title = title;
    r.unread = unread;
    r.is_private = is_private;
    // Zero leaves the date invalid, which is how a test makes an undated row.
    if (date_secs > 0)
        r.date = QDateTime::fromSecsSinceEpoch(date_secs, Qt::UTC);
    return r;
}

// Preferences belong to account "A", the one PageDouble selects. pinned_at is a text with the year
// first, so later pins also compare greater as plain text.
DialogPref pref(qint64 id, bool pinned, bool muted, bool hidden, const QString &pinned_at = {}) {
    DialogPref p;
    p.session_name = QStringLiteral("A");
    p.peer_id = id;
    p.pinned = pinned;
    p.muted = muted;
    p.hidden = hidden;
    p.pinned_at = pinned_at;
    return p;
}

// Reduces rows to their ids in list order, so one comparison checks both membership and order.
QList<qint64> ids_of(const QList<DialogListRow> &rows) {
    QList<qint64> ids;
    for (const DialogListRow &r : rows)
        ids << r.peer_id;
    return ids;
}

// Completes without waiting. The by-value parameter keeps the list alive in the coroutine frame.
QCoro::Task<QList<DialogPref>> ready_prefs(QList<DialogPref> prefs) { co_return prefs; }

// A dialog service whose listings answer only when the test settles them.
struct FakeDialogs {
    // Keeps the request beside its pending answer, so a test can still inspect the lane key and
    // limit, or call should_cancel, long after the request was made.
    struct Call {
        DialogFetchRequest request;
        PendingResult<QList<DialogRow>> result;
    };
    // In the order the controller asked, so index 0 is the first reload. Each entry is shared with
    // the coroutine waiting on it.
    QList<std::shared_ptr<Call>> calls;

    // The shared pointer is a by-value parameter of the coroutine, so the call and its result stay
    // alive until the wait is over. An error set by the test is thrown from here into the
    // controller.
    static QCoro::Task<QList<DialogRow>> answer(std::shared_ptr<Call> call) {
        auto waiting = call->result.wait();
        co_return co_await std::move(waiting);
    }
    // The call is recorded before the waiting coroutine is created, so as soon as calls.size()
    // grows a test may settle it. The lambda points at this object, which therefore has to outlive
    // the controller using the hook.
    std::function<QCoro::Task<QList<DialogRow>>(DialogFetchRequest)> hook() {
        return [this](DialogFetchRequest request) {
            auto call = std::make_shared<Call>();
            call->request = std::move(request);
            calls.append(call);
            return answer(call);
        };
    }
};

// Keeps just the DialogRow part of each row, the type a listing delivers, so reloads are fed what
// the service would give and not ready-made list rows.
QList<DialogRow> plain(const QList<DialogListRow> &rows) {
    QList<DialogRow> out;
    for (const DialogListRow &r : rows)
        out << static_cast<const DialogRow &>(r);
    return out;
}

// What the page gives the controller (its chat state, store and runner) and every signal it hears.
struct PageDouble {
    // The controller under test holds pointers to the store, chat state and runner. Tests declare
    // the page before the controller, so the controller is destroyed first.
    ChatStore store{80};
    ChatContext chat;
    OperationRunner runner{std::make_shared<OperationDispatcher>(4)};
    // The last switch id handed out. The first switch gets 1, as 0 passed to reload_dialogs stands
    // for a reload without an id.
    quint64 request = 0;
    QList<DialogPref> prefs;
    FakeDialogs dialogs;
    QStringList subtitles;
    QStringList limited;
    QStringList dropped;
    QList<QPair<QString, qint64>> cleared_alerts;
    // Holds the latest state per account. Whether an account is present at all matters too:
    // local_read uses it to tell "no signal" from a total of zero.
    QHash<QString, PrivateUnreadState> unread;
    QList<DialogListRow> auto_opened;
    QStringList bound;
    QList<quint64> loaded;
    QList<qsizetype> loaded_sizes;

    PageDouble() { chat.select_session(QStringLiteral("A")); }

    // Every hook reads the page at call time, so prefs may be filled after this call. The alert
    // hook is left out; reload_outcome adds its own.
    DialogListHooks hooks() {
        DialogListHooks h;
        h.fetch_dialogs = dialogs.hook();
        h.load_dialog_prefs = [this](QString) { return ready_prefs(prefs); };
        return h;
    }

    // Listens to everything `list` tells.
    void observe(DialogListController &list) {
        // The controller is also the context object of these connections, so they end together
        // with it and no lambda fires for a controller that is gone.
        QObject::connect(&list, &DialogListController::status_text_changed, &list,
                         [this](const QString &text) { subtitles << text; });
        // Idle texts join the same list as status texts, so one comparison covers everything the
        // subtitle was told, in order.
        QObject::connect(&list, &DialogListController::idle_chat_shown, &list,
                         [this](const QString &, const QString &text) { subtitles << text; });
        QObject::connect(&list, &DialogListController::account_restricted, &list,
                         [this](const QString &s, const QString &note) { limited << s + QLatin1Char('|') + note; });
        QObject::connect(&list, &DialogListController::account_caches_invalidated, &list,
                         [this](const QString &s) { dropped << s; });
        QObject::connect(&list, &DialogListController::peer_alert_cleared, &list,
                         [this](const QString &s, qint64 id) { cleared_alerts.append({s, id}); });
        QObject::connect(&list, &DialogListController::unread_state_changed, &list,
                         [this](const QString &s, const PrivateUnreadState &state) { unread.insert(s, state); });
        QObject::connect(&list, &DialogListController::auto_open_requested, &list,
                         [this](const DialogListRow &r) { auto_opened << r; });
        QObject::connect(&list, &DialogListController::live_handlers_wanted, &list,
                         [this](const QString &s) { bound << s; });
        QObject::connect(&list, &DialogListController::dialogs_loaded, &list,
                         [this](const QString &, quint64 id, const QList<DialogListRow> &rows) {
                             loaded << id;
                             loaded_sizes << rows.size();
                         });
    }

    // Opens the dialog of `peer_id` ("User:{peer_id}") in the chat state.
    void open(qint64 peer_id) {
        // Sets up just id and key. The dialog need not be among the listed rows, and
        // reload_outcome opens 7, which is not.
        DialogListRow open_row;
        open_row.peer_id = peer_id;
        open_row.peer_key = QStringLiteral("User:%1").arg(peer_id);
        chat.open_dialog(open_row);
    }

    // A new selection as the chat state makes it: a new dialog request id.
    quint64 switch_account(DialogListController &list) {
        // Announces a new selection and returns its id for reload_dialogs. Calling it again makes
        // the earlier id outdated, even when the account stays the same.
        list.begin_account_switch(++request);
        return request;
    }
};

}  // namespace

class TestDialogList : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void peer_identity_data() {
        QTest::addColumn<QVariant>("ref");
        QTest::addColumn<qint64>("id");
        QTest::addColumn<QString>("identity");
        // A usable reference wins over the id, and a reference that already names a kind is kept
        // unchanged.
        QTest::newRow("kind-prefixed key as it stands") << QVariant("User:5") << qint64(0) << "User:5";
        // Blanks are trimmed and the sign is dropped, so " -100123 " becomes "Peer:100123".
        QTest::newRow("negative number text") << QVariant(" -100123 ") << qint64(0) << "Peer:100123";
        QTest::newRow("number value") << QVariant(qint64(77)) << qint64(5) << "Peer:77";
        QTest::newRow("no reference, id") << QVariant() << qint64(-42) << "Peer:42";
        // A reference of zero ends in an empty identity; the id 9 is not used as a substitute. An
        // absent reference, as in the row above, does fall back on the id.
        QTest::newRow("zero reference") << QVariant("0") << qint64(9) << "";
        QTest::newRow("nothing") << QVariant("  ") << qint64(0) << "";
        // The lowest qint64 has no positive counterpart in the same type, so plain negation would
        // overflow. The expected digits need the magnitude as an unsigned number.
        QTest::newRow("lowest 64-bit id") << QVariant() << std::numeric_limits<qint64>::min()
                                          << "Peer:9223372036854775808";
        // A number of 24 digits does not fit into 64 bits, so the text is passed on without the
        // "Peer:" prefix and is not cut or wrapped.
        QTest::newRow("digits beyond 64 bits stay text")
            << QVariant("123456789012345678901234") << qint64(0) << "123456789012345678901234";
    }
    void peer_identity() {
        QFETCH(QVariant, ref);
        QFETCH(qint64, id);
        QFETCH(QString, identity);
        QCOMPARE(_normalize_peer_identity(ref, id), identity);
    }

    void decorate_sort_filter_data() {
        QTest::addColumn<QList<DialogListRow>>("rows");
        QTest::addColumn<QList<DialogPref>>("prefs");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QList<qint64>>("shown");
        QTest::addColumn<QList<int>>("unread");
        QTest::addColumn<int>("private_unread");

        // The dates run against the ids and titles on purpose, so input order cannot pass for the
        // right result.
        const QList<DialogListRow> mixed = {row(1, "old", 100, 1), row(2, "newest", 300, 2), row(3, "pinned late", 50),
                                            row(4, "pinned early", 10), row(5, "mid", 200)};
        // Dialog 4 was pinned a day before 3 and leads, although its date 10 is the oldest. The
        // rest follow by date: 300, 200, 100. The private total is 1 + 2 = 3.
        QTest::newRow("pinned first, earliest pin first, then newest")
            << mixed
            << QList<DialogPref>{pref(3, true, false, false, "2026-01-02 10:00:00"),
                                 pref(4, true, false, false, "2026-01-01 09:00:00")}
            << "" << QList<qint64>{4, 3, 2, 5, 1} << QList<int>{0, 0, 2, 0, 1} << 3;

        // Dates 100, 50 and 50 come first and the two undated rows last. Rows 4 and 5 tie, as do 1
        // and 3, and each pair keeps its input order, which calls for a stable sort.
        QTest::newRow("undated after dated, ties keep their order")
            << QList<DialogListRow>{row(1, "no date a"), row(2, "dated", 100), row(3, "no date b"),
                                    row(4, "same time x", 50), row(5, "same time y", 50)}
            << QList<DialogPref>{} << "" << QList<qint64>{2, 4, 5, 1, 3} << QList<int>{0, 0, 0, 0, 0} << 0;

        // The muted row's 9 turns into 0. The group keeps its badge of 7 but is not private, so
        // the total is the 4 of row 1 alone.
        QTest::newRow("muted shows no badge and leaves the private total")
            << QList<DialogListRow>{row(1, "loud", 200, 4), row(2, "muted", 100, 9), row(3, "group", 50, 7, false)}
            << QList<DialogPref>{pref(2, false, true, false)} << "" << QList<qint64>{1, 2, 3}
            << QList<int>{4, 0, 7} << 4;

        // The hidden dialog is the newest and has 5 unread, so a row that slipped through would
        // show up in both the order and the total.
        QTest::newRow("hidden dropped")
            << QList<DialogListRow>{row(1, "kept", 200, 1), row(2, "deleted", 300, 5)}
            << QList<DialogPref>{pref(2, false, false, true)} << "" << QList<qint64>{1} << QList<int>{1} << 1;

        // The four rows get their searchable text in different fields, so each query below can be
        // met through one row alone.
        QList<DialogListRow> named = {row(11, "Alice Wong", 500), row(12, "Bob", 400), row(13, "Shop", 300),
                                      row(14, "Carol", 200)};
        named[1].username = QStringLiteral("bobby_k");
        named[2].public_link = QStringLiteral("https://t.me/shopfront");
        named[2].peer_key = QStringLiteral("Channel:13");
        named[3].display_identity = QStringLiteral("+1 555 0199");
        QTest::newRow("title, any case, blanks trimmed")
            << named << QList<DialogPref>{} << "  aLiCe " << QList<qint64>{11} << QList<int>{0} << 0;
        // The title "Bob" does not contain "bobby", so the hit has to come from the username
        // "bobby_k".
        QTest::newRow("username") << named << QList<DialogPref>{} << "bobby" << QList<qint64>{12} << QList<int>{0}
                                  << 0;
        QTest::newRow("public link") << named << QList<DialogPref>{} << "t.me/shop" << QList<qint64>{13}
                                     << QList<int>{0} << 0;
        // Matching ignores case in the key as well: "channel:" finds "Channel:13", the one row
        // here whose key is not of the "User" kind.
        QTest::newRow("peer key kind") << named << QList<DialogPref>{} << "channel:" << QList<qint64>{13}
                                       << QList<int>{0} << 0;
        // Just the outer blanks are trimmed. The one inside "555 01" must survive to match "+1 555
        // 0199".
        QTest::newRow("identity line") << named << QList<DialogPref>{} << "555 01" << QList<qint64>{14}
                                       << QList<int>{0} << 0;
        QTest::newRow("peer id digits") << named << QList<DialogPref>{} << "12" << QList<qint64>{12}
                                        << QList<int>{0} << 0;
        QTest::newRow("no match") << named << QList<DialogPref>{} << "zzz" << QList<qint64>{} << QList<int>{} << 0;
    }
    void decorate_sort_filter() {
        QFETCH(QList<DialogListRow>, rows);
        QFETCH(QList<DialogPref>, prefs);
        QFETCH(QString, query);
        QFETCH(QList<qint64>, shown);
        QFETCH(QList<int>, unread);
        QFETCH(int, private_unread);

        PageDouble page;
        page.prefs = prefs;
        DialogListController list(page.hooks(), &page.store, &page.chat, &page.runner);
        page.observe(list);
        // Loading comes first: rows shown before the preferences are known would be sorted without
        // pins and would keep hidden dialogs.
        test_support::await_task(list.ensure_dialog_prefs(QStringLiteral("A")));
        list.set_search_text(query);
        list.show_dialog_rows(rows);

        // The controller's filtered rows and the model's rows are compared apart, since the model
        // is a second copy that has to be brought up to date.
        QCOMPARE(ids_of(list.filtered_rows()), shown);
        QCOMPARE(ids_of(list.model()->rows()), shown);
        QList<int> counts;
        for (const DialogListRow &r : list.filtered_rows())
            counts << r.unread;
        QCOMPARE(counts, unread);
        // Counted over the whole decorated list and not over the search result, so typing into the
        // search box does not alter the account's unread total.
        QCOMPARE(private_unread_state(list.dialog_rows()).count, private_unread);
    }

    void repinning_moves_to_end_of_pinned_block() {
        PageDouble page;
        page.prefs = {pref(1, true, false, false, "2026-01-01 08:00:00"),
                      pref(2, true, false, false, "2026-01-01 09:00:00")};
        DialogListController list(page.hooks(), &page.store, &page.chat, &page.runner);
        page.observe(list);
        test_support::await_task(list.ensure_dialog_prefs(QStringLiteral("A")));
        list.show_dialog_rows({row(1, "a", 10), row(2, "b", 20), row(3, "c", 30)});
        // Dialog 3 has the newest date, yet stays below both pins, which are ordered by pin time,
        // 08:00 before 09:00.
        QCOMPARE(ids_of(list.filtered_rows()), (QList<qint64>{1, 2, 3}));
        // Unpinned, then pinned again: the store stamps a new pin time.
        list._store_dialog_pref(QStringLiteral("A"), 1, std::nullopt);
        list.filter_dialogs();
        // An empty preference clears the pin, and dialog 1 falls back to its date 10, behind
        // dialog 3 with 30.
        QCOMPARE(ids_of(list.filtered_rows()), (QList<qint64>{2, 3, 1}));
        // The new pin time 10:00 is later than the 09:00 of dialog 2, so dialog 1 goes to the end
        // of the pinned block and not back to its old first place.
        list._store_dialog_pref(QStringLiteral("A"), 1, pref(1, true, false, false, "2026-01-01 10:00:00"));
        list.filter_dialogs();
        QCOMPARE(ids_of(list.filtered_rows()), (QList<qint64>{2, 1, 3}));
    }

    void fit_text_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("fitted");
        QTest::newRow("short, newlines flattened") << " a\nb " << 18 << "a b";
        // The ellipsis comes on top of the limit: six characters are kept and the result is seven
        // long.
        QTest::newRow("cut with ellipsis") << "abcdefghij" << 6 << "abcdef…";
        // A limit of 1 is raised to 4, so a narrow setting still leaves something readable.
        QTest::newRow("limit never below four") << "abcdefghij" << 1 << "abcd…";
        QTest::newRow("exactly the limit") << "abcd" << 4 << "abcd";
        // The emoji takes two UTF-16 units, at positions 3 and 4. A cut after four units would
        // leave its first half, so the cut moves back to three.
        QTest::newRow("no half surrogate pair") << QString("abc") + QString::fromUtf8("😀") + "xyz" << 4 << "abc…";
    }
    void fit_text() {
        QFETCH(QString, text);
        QFETCH(int, limit);
        QFETCH(QString, fitted);
        QCOMPARE(fit_dialog_text(text, limit), fitted);
    }

    // A listing asked for account A that answers after the operator moved to B never shows A's rows.
    void reload_for_previous_account_leaves_new_list_data() {
        // The first two columns choose how the reload of A can be recognised as outdated. The
        // third says whether its rows still end up in the store under A.
        QTest::addColumn<bool>("with_request_id");
        QTest::addColumn<bool>("with_expected_session");
        QTest::addColumn<bool>("a_cached");
        QTest::newRow("switch request id") << true << true << false;
        QTest::newRow("expected session only") << false << true << false;
        // Nothing marks the reload stale, so A's fresh rows are kept for A, but only for A.
        QTest::newRow("plain reload of the selected account") << false << false << true;
    }
    void reload_for_previous_account_leaves_new_list() {
        QFETCH(bool, with_request_id);
        QFETCH(bool, with_expected_session);
        QFETCH(bool, a_cached);

        PageDouble page;
        DialogListController list(page.hooks(), &page.store, &page.chat, &page.runner);
        page.observe(list);
        const quint64 id_a = page.switch_account(list);
        // Started without waiting for its end, as the listing does not answer yet. It asks to open
        // the first row, which makes the empty auto_opened below a real check.
        auto reload_a = test_support::run_task(
            list.reload_dialogs(with_expected_session ? QStringLiteral("A") : QString(), with_request_id ? id_a : 0,
                                true, true),
            50ms);
        QVERIFY(test_support::spin_until([&] { return page.dialogs.calls.size() == 1; }, 2s));
        // A reload with a switch id runs in a lane named after the account; one without an id
        // leaves the lane key empty.
        QCOMPARE(page.dialogs.calls[0]->request.lane_key,
                 with_request_id ? QStringLiteral("dialogs-switch:A") : QString());
        QCOMPARE(page.dialogs.calls[0]->request.limit, 60);

        page.chat.select_session(QStringLiteral("B"));
        const quint64 id_b = page.switch_account(list);
        // B already shows rows before its own listing answers, so a late answer for A would have
        // something to overwrite.
        list.show_dialog_rows({row(21, "b one", 200), row(22, "b two", 100)});
        auto reload_b = test_support::run_task(list.reload_dialogs(QStringLiteral("B"), id_b, false, true), 50ms);
        QVERIFY(test_support::spin_until([&] { return page.dialogs.calls.size() == 2; }, 2s));
        // should_cancel is asked now, after the switch, and must judge the present state. The
        // plain reload carries neither id nor account, so it has nothing to be outdated by and is
        // not cancelled.
        QCOMPARE(page.dialogs.calls[0]->request.should_cancel(), with_request_id || with_expected_session);
        QVERIFY(!page.dialogs.calls[1]->request.should_cancel());

        // A answers after B was selected. The reload must still finish without an error, as being
        // overtaken is not a failure.
        page.dialogs.calls[0]->result.set_value(plain({row(1, "a one", 300, 5), row(2, "a two", 100)}));
        QVERIFY(test_support::spin_until([&] { return reload_a->finished; }, 2s));
        QVERIFY(!reload_a->error);
        QCOMPARE(ids_of(list.dialog_rows()), (QList<qint64>{21, 22}));
        QCOMPARE(ids_of(list.model()->rows()), (QList<qint64>{21, 22}));
        QVERIFY(page.auto_opened.isEmpty());
        QCOMPARE(page.store.has_dialogs(QStringLiteral("A")), a_cached);
        // The total is 5, from "a one", when A's rows were accepted for the cache. Otherwise no
        // state was sent and the default of the hash gives 0.
        QCOMPARE(page.unread.value(QStringLiteral("A")).count, a_cached ? 5 : 0);

        // The listing replaces the shown rows and does not merge with them: 23 is new, 21 stays
        // and 22 is gone, in the list and in the store.
        page.dialogs.calls[1]->result.set_value(plain({row(23, "b new", 500), row(21, "b one", 200)}));
        QVERIFY(test_support::spin_until([&] { return reload_b->finished; }, 2s));
        QCOMPARE(ids_of(list.model()->rows()), (QList<qint64>{23, 21}));
        QCOMPARE(ids_of(page.store.dialogs(QStringLiteral("B"))), (QList<qint64>{23, 21}));
    }

    // What a finished reload opens or shows: an alert's dialog first, then the first row when asked,
    // else the idle subtitle; never anything while a dialog is open.
    void reload_outcome_data() {
        QTest::addColumn<bool>("auto_open_first");
        QTest::addColumn<bool>("dialog_open");
        QTest::addColumn<bool>("alert_opens");
        QTest::addColumn<QList<qint64>>("auto_opened");
        QTest::addColumn<QStringList>("subtitles");
        const QStringList idle{QStringLiteral("请选择一个会话")};
        // Row 1 is newer, 500 against 10, but row 2 is pinned. The row to open is taken after
        // sorting and not from the head of the raw answer.
        QTest::newRow("open the first row, pinned first") << true << false << false << QList<qint64>{2} << QStringList{};
        QTest::newRow("alert dialog wins") << true << false << true << QList<qint64>{} << QStringList{};
        QTest::newRow("a dialog is open") << true << true << false << QList<qint64>{} << QStringList{};
        QTest::newRow("nothing asked") << false << false << false << QList<qint64>{} << idle;
    }
    void reload_outcome() {
        QFETCH(bool, auto_open_first);
        QFETCH(bool, dialog_open);
        QFETCH(bool, alert_opens);
        QFETCH(QList<qint64>, auto_opened);
        QFETCH(QStringList, subtitles);

        PageDouble page;
        page.prefs = {pref(2, true, false, false, "2026-01-01 08:00:00")};
        if (dialog_open)
            page.open(7);
        int alert_asked = 0;
        DialogListHooks hooks = page.hooks();
        // Answering true means the hook opened a dialog for an alert itself, so the controller
        // must neither open the first row nor show the idle text.
        hooks.alert_auto_open = [&](QString, QList<DialogListRow>) {
            ++alert_asked;
            return alert_opens;
        };
        DialogListController list(std::move(hooks), &page.store, &page.chat, &page.runner);
        page.observe(list);
        const quint64 id = page.switch_account(list);
        auto reload = test_support::run_task(list.reload_dialogs(QStringLiteral("A"), id, auto_open_first, true), 50ms);
        QVERIFY(test_support::spin_until([&] { return page.dialogs.calls.size() == 1; }, 2s));
        page.dialogs.calls[0]->result.set_value(plain({row(1, "newest", 500), row(2, "pinned", 10)}));
        QVERIFY(test_support::spin_until([&] { return reload->finished; }, 2s));

        QCOMPARE(ids_of(page.auto_opened), auto_opened);
        QCOMPARE(page.subtitles, subtitles);
        // With a dialog open the hook is not even asked. In the other cases it is asked once, also
        // when opening the first row was not requested.
        QCOMPARE(alert_asked, dialog_open ? 0 : 1);
        // Whatever gets opened, a finished reload asks for live handlers once and reports its rows
        // together with the id of the switch that started it.
        QCOMPARE(page.bound, QStringList{QStringLiteral("A")});
        QCOMPARE(page.loaded, QList<quint64>{id});
        QCOMPARE(page.loaded_sizes, QList<qsizetype>{2});
    }

    void background_reload_waits_for_interaction() {
        PageDouble page;
        // Marks the operator as busy. The two reloads below differ just in their last argument,
        // the one that tells foreground from background.
        page.runner.protect_interaction(60000);
        DialogListController list(page.hooks(), &page.store, &page.chat, &page.runner);
        page.observe(list);
        // await_task returns here, so the background reload ends on its own without having asked
        // for a listing; it does not stay pending until the operator is done.
        test_support::await_task(list.reload_dialogs(QStringLiteral("A"), 0, false, false));
        QVERIFY(page.dialogs.calls.isEmpty());
        // The foreground reload goes ahead while the operator is busy.
        auto reload = test_support::run_task(list.reload_dialogs(QStringLiteral("A"), 0, false, true), 50ms);
        QVERIFY(test_support::spin_until([&] { return page.dialogs.calls.size() == 1; }, 2s));
        page.dialogs.calls[0]->result.set_value(plain({row(1, "a", 10)}));
        QVERIFY(test_support::spin_until([&] { return reload->finished; }, 2s));
        QCOMPARE(ids_of(list.dialog_rows()), (QList<qint64>{1}));
    }

    void reload_failure_data() {
        QTest::addColumn<int>("kind");  // 0 restriction, 1 flood wait, 2 plain failure
        QTest::addColumn<bool>("dialog_open");
        QTest::addColumn<bool>("stale");
        QTest::addColumn<bool>("limited");
        QTest::addColumn<QString>("subtitle");  // "" none, "idle", "refresh"
        // A restriction reports the account and, with no dialog open, puts the chat back to its
        // idle text in place of a refresh error.
        QTest::newRow("restriction, no dialog open") << 0 << false << false << true << "idle";
        // The account is still reported, but the subtitle belongs to the open dialog and is left
        // alone.
        QTest::newRow("restriction, dialog open") << 0 << true << false << true << "";
        QTest::newRow("flood wait") << 1 << false << false << false << "refresh";
        QTest::newRow("plain failure, dialog open") << 2 << true << false << false << "refresh";
        // An overtaken reload says nothing about the account or in the subtitle. It does leave its
        // log entry, which the test expects in every row of this table.
        QTest::newRow("restriction of a superseded switch") << 0 << false << true << false << "";
        QTest::newRow("failure of a superseded switch") << 2 << false << true << false << "";
    }
    void reload_failure() {
        QFETCH(int, kind);
        QFETCH(bool, dialog_open);
        QFETCH(bool, stale);
        QFETCH(bool, limited);
        QFETCH(QString, subtitle);

        // Created before the reload so that the line written when it fails is caught.
        test_support::LogCapture logs;
        PageDouble page;
        if (dialog_open)
            page.open(1);
        DialogListController list(page.hooks(), &page.store, &page.chat, &page.runner);
        page.observe(list);
        list.show_dialog_rows({row(1, "kept", 10, 2)});
        const quint64 id = page.switch_account(list);
        auto reload = test_support::run_task(list.reload_dialogs(QStringLiteral("A"), id, false, true), 50ms);
        QVERIFY(test_support::spin_until([&] { return page.dialogs.calls.size() == 1; }, 2s));
        // The same account stays selected, so the newer switch id is the one thing that makes the
        // running reload outdated.
        if (stale)
            page.switch_account(list);
        std::exception_ptr error;
        if (kind == 0)
            error = std::make_exception_ptr(tg::TelegramError::from_name("USER_RESTRICTED", "messages.getDialogs"));
        else if (kind == 1)
            error = std::make_exception_ptr(tg::TelegramError::from_name("FLOOD_WAIT_30", "messages.getDialogs"));
        else
            error = std::make_exception_ptr(AppError(QStringLiteral("connection reset by peer")));
        // The error surfaces where the controller awaits the listing. The reload has to deal with
        // it there, which is why it must end with no error of its own.
        page.dialogs.calls[0]->result.set_error(error);
        QVERIFY(test_support::spin_until([&] { return reload->finished; }, 2s));
        QVERIFY(!reload->error);

        QCOMPARE(logs.matching(QStringLiteral("workbench"), QStringLiteral("刷新会话失败")).size(), 1);
        QCOMPARE(page.limited,
                 limited ? QStringList{QStringLiteral("A|账号已被封禁或者冻结，请手动清理")} : QStringList{});
        // The expected text is built with the same simplify_error_text the page uses, so a change
        // in its wording does not break this test.
        QStringList expected;
        if (subtitle == QLatin1String("idle"))
            expected << QStringLiteral("请选择一个会话");
        else if (subtitle == QLatin1String("refresh"))
            expected << QStringLiteral("刷新失败：") + simplify_error_text(error);
        QCOMPARE(page.subtitles, expected);
        // The rows already shown stay.
        QCOMPARE(ids_of(list.model()->rows()), QList<qint64>{1});
    }

    // Typing fast gives one filter run per window, with the text typed last; a pending run keeps
    // its own delay.
    void typing_coalesces_filter_runs() {
        PageDouble page;
        DialogListController list(page.hooks(), &page.store, &page.chat, &page.runner);
        page.observe(list);
        list.show_dialog_rows({row(1, "alpha", 30), row(2, "beta", 20), row(3, "alpine", 10)});
        // The signal is sent after each run and its first argument tells whether the shown rows
        // changed.
        QSignalSpy runs(&list, &DialogListController::dialogs_filtered);
        const QString typed = QStringLiteral("alp");
        // Three keystrokes, "a", "al" and "alp", each ask for a run. The text is replaced each
        // time while the first scheduled run stays pending.
        for (int i = 1; i <= typed.size(); ++i) {
            list.set_search_text(typed.left(i));
            list._schedule_filter_dialogs(DialogListController::TYPING_FILTER_DELAY_MS);
        }
        // A request with no delay arrives while a run is pending. It must not bring that run
        // forward, so nothing has happened 15 ms later.
        list._schedule_filter_dialogs(0);
        test_support::spin_for(15ms);
        QCOMPARE(runs.size(), 0);
        QVERIFY(test_support::spin_until([&] { return runs.size() == 1; }, 1s));
        // "alp" fits alpha and alpine and drops beta. A run on the first keystroke's text "a"
        // would have kept all three.
        QCOMPARE(ids_of(list.filtered_rows()), (QList<qint64>{1, 3}));

        // The next keystroke opens a new window.
        list.set_search_text(QStringLiteral("alph"));
        list._schedule_filter_dialogs(DialogListController::TYPING_FILTER_DELAY_MS);
        QVERIFY(test_support::spin_until([&] { return runs.size() == 2; }, 1s));
        QCOMPARE(ids_of(list.filtered_rows()), (QList<qint64>{1}));

        // Nothing changed: the run stops before touching the model.
        QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);
        QSignalSpy changes(list.model(), &QAbstractItemModel::dataChanged);
        list.filter_dialogs();
        // The run is still announced, as the third, but with false, and the model sends neither a
        // reset nor a change.
        QCOMPARE(runs.size(), 3);
        QCOMPARE(runs.last().at(0).toBool(), false);
        QCOMPARE(resets.size() + changes.size(), 0);
    }

    // New rows reset the model only when the dialogs or their order change.
    void model_resets_and_row_updates() {
        DialogListModel model;
        // Checks the model's behaviour against Qt's rules on each signal and turns a breach into a
        // test failure, so wrong indexes during moves or resets are caught here too.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        // Unfolds each dataChanged range into its row numbers, so it makes no difference whether
        // neighbouring rows are announced together or one by one.
        auto changed_rows = [&changes] {
            QList<int> rows;
            for (const QList<QVariant> &args : changes)
                for (int r = args.at(0).value<QModelIndex>().row(); r <= args.at(1).value<QModelIndex>().row(); ++r)
                    rows << r;
            return rows;
        };

        QList<DialogListRow> rows = {row(1, "a", 30, 1), row(2, "b", 20, 2), row(3, "c", 10, 3), row(4, "d", 5)};
        model.set_rows(rows, {});
        QCOMPARE(resets.size(), 1);

        rows[1].unread = 7;
        rows[2].preview = QStringLiteral("new text");
        rows[2].entity = TlObject();  // not shown: never a reason to repaint
        model.set_rows(rows, {});
        QCOMPARE(resets.size(), 1);
        // Row 1 changed its count and row 2 its preview. The rows around them must not be
        // announced, and the replaced entity adds nothing.
        QCOMPARE(changed_rows(), (QList<int>{1, 2}));
        QCOMPARE(model.index(1).data(DialogListModel::BadgeRole).toString(), QStringLiteral("7"));

        changes.clear();
        model.set_rows(rows, {});
        QCOMPARE(changes.size(), 0);
        QCOMPARE(resets.size(), 1);

        // Nothing was selected before, so just the row gaining the selection needs a repaint.
        model.set_selected_identity(QStringLiteral("User:4"));
        QCOMPARE(changed_rows(), QList<int>{3});
        changes.clear();
        // Moving the selection touches two rows: 3 loses it and 1 gains it. Missing the first
        // would leave two rows painted as selected.
        model.set_rows(rows, QStringLiteral("User:2"));
        QCOMPARE(changed_rows(), (QList<int>{1, 3}));
        QVERIFY(model.index(1).data(DialogListModel::SelectedRole).toBool());
        QVERIFY(!model.index(3).data(DialogListModel::SelectedRole).toBool());

        // The same dialogs in a new order are moved, not reset (a live message lifts one to the top).
        QSignalSpy moves(&model, &QAbstractItemModel::rowsMoved);
        // The swap gives b, a, c, d, and lifting the last row gives d, b, a, c.
        std::swap(rows[0], rows[1]);
        rows.move(3, 0);
        model.set_rows(rows, QStringLiteral("User:2"));
        QCOMPARE(resets.size(), 1);
        // How many moves it takes is left open, as several sequences lead to the same order. The
        // loop below checks that the result is the wanted one.
        QVERIFY(moves.size() >= 1);
        for (int i = 0; i < rows.size(); ++i)
            QCOMPARE(model.index(i).data(DialogListModel::IdentityRole).toString(), _row_peer_identity(rows.at(i)));
        // Other dialogs: a reset.
        rows.removeLast();
        // The set of dialogs has changed, so moving rows is not enough and the second reset is
        // expected.
        model.set_rows(rows, QStringLiteral("User:2"));
        QCOMPARE(resets.size(), 2);
        QCOMPARE(model.rowCount(), 3);
    }

    void avatar_decoded_off_thread_then_announced() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("face.png"));
        // Wider than high on purpose, so the square size checked below has to come from the
        // model's own scaling.
        QImage picture(120, 80, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QVERIFY(picture.save(path));

        DialogListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        DialogListRow with_picture = row(1, "pic", 10);
        with_picture.avatar_path = path;
        // A path that leads to no file: this row has to stay on its initials without an
        // announcement of its own.
        DialogListRow missing = row(2, "gone", 5);
        missing.avatar_path = dir.filePath(QStringLiteral("missing.png"));
        model.set_rows({with_picture, missing, row(3, "none", 1)}, {});
        QSignalSpy ready(&model, &DialogListModel::avatar_ready);
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);

        // Initials first; the picture follows without the rows being replaced.
        QVERIFY(model.index(0).data(DialogListModel::AvatarRole).value<QPixmap>().isNull());
        QVERIFY(model.index(1).data(DialogListModel::AvatarRole).value<QPixmap>().isNull());
        QVERIFY(test_support::spin_until([&] { return ready.size() == 1; }, 5s));
        // Just row 0 is announced, and just for the avatar role, so the view repaints one picture
        // and leaves the texts alone.
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes[0].at(0).value<QModelIndex>().row(), 0);
        QCOMPARE(changes[0].at(2).value<QList<int>>(), QList<int>{DialogListModel::AvatarRole});
        const QPixmap shown = model.index(0).data(DialogListModel::AvatarRole).value<QPixmap>();
        QCOMPARE(shown.size(), QSize(42, 42));
        // Leaves time for a late announcement, so that the missing file is seen to cause none.
        test_support::spin_for(30ms);
        QCOMPARE(ready.size(), 1);
        QVERIFY(model.index(1).data(DialogListModel::AvatarRole).value<QPixmap>().isNull());
    }

    void row_texts_and_badges_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("unread");
        QTest::addColumn<bool>("muted");
        QTest::addColumn<QString>("shown_title");
        QTest::addColumn<QString>("badge");
        // A lower bound, as the exact width depends on the fonts of the machine. Zero goes with
        // rows that have no badge, where the width is not checked.
        QTest::addColumn<int>("min_badge_width");
        QTest::newRow("no unread") << "Ann" << 0 << false << "Ann" << "" << 0;
        // Counts below one are treated alike, so -3 gives no badge and not a "-3".
        QTest::newRow("negative count") << "Ann" << -3 << false << "Ann" << "" << 0;
        QTest::newRow("one") << "Ann" << 1 << false << "Ann" << "1" << 24;
        QTest::newRow("two digits") << "Ann" << 99 << false << "Ann" << "99" << 24;
        QTest::newRow("three digits widen") << "Ann" << 100 << false << "Ann" << "100" << 34;
        QTest::newRow("large count") << "Ann" << 12345 << false << "Ann" << "12345" << 34;
        QTest::newRow("muted never shows a badge") << "Ann" << 250 << true << "Ann" << "" << 0;
        QTest::newRow("unnamed") << "" << 0 << false << "未命名会话" << "" << 0;
        // Eighteen characters are kept before the ellipsis: "A very long dialog".
        QTest::newRow("long title fitted") << "A very long dialog title indeed" << 0 << false
                                           << "A very long dialog…" << "" << 0;
    }
    void row_texts_and_badges() {
        QFETCH(QString, title);
        QFETCH(int, unread);
        QFETCH(bool, muted);
        QFETCH(QString, shown_title);
        QFETCH(QString, badge);
        QFETCH(int, min_badge_width);

        DialogListModel model;
        DialogListRow r = row(1, title, 10, unread);
        // Set straight on the row, with no controller in between, so the model itself must hide
        // the 250 of a muted dialog.
        r.muted = muted;
        model.set_rows({r}, {});
        const QModelIndex index = model.index(0);
        QCOMPARE(index.data(DialogListModel::TitleRole).toString(), shown_title);
        QCOMPARE(index.data(DialogListModel::BadgeRole).toString(), badge);

        DialogListDelegate delegate;
        QStyleOptionViewItem option;
        QCOMPARE(delegate.sizeHint(option, index).height(), 66);
        if (!badge.isEmpty()) {
            const QFontMetrics metrics(DialogListDelegate::badge_font(QFont()));
            const int width = DialogListDelegate::badge_width(badge, metrics);
            QVERIFY2(width >= min_badge_width, qPrintable(QString::number(width)));
            // The bounds of 24 and 34 do not promise that the digits fit; this check does, for
            // "12345" as well.
            QVERIFY(width >= metrics.horizontalAdvance(badge));
        }
    }

    void selected_row_paints_selection_colour() {
        DialogListModel model;
        model.set_rows({row(1, "one", 10), row(2, "two", 10)}, QStringLiteral("User:2"));
        DialogListDelegate delegate;
        QImage canvas(300, 66 * 2, QImage::Format_ARGB32);
        // Starting from a transparent canvas, the alpha read back comes from the delegate and not
        // from what lay beneath.
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        for (int i = 0; i < 2; ++i) {
            QStyleOptionViewItem option;
            option.rect = QRect(0, i * 66, 300, 66);
            delegate.paint(&painter, option, model.index(i));
        }
        // Painting has to be finished before the pixels are read.
        painter.end();
        // A spot of plain background between the avatar and the texts.
        const QColor idle = canvas.pixelColor(150, 2);
        // The second row starts at y = 66, so this is the same spot as the idle one, two pixels
        // below the row's top edge.
        const QColor selected = canvas.pixelColor(150, 66 + 2);
        QCOMPARE(idle.alpha(), DialogListDelegate::IDLE_BACKGROUND.alpha());
        QCOMPARE(selected.alpha(), DialogListDelegate::SELECTED_BACKGROUND.alpha());
        // Blending rounds colours, so each channel may be up to 3 steps off; red, for one, may lie
        // between 79 and 85.
        QVERIFY(qAbs(selected.red() - 82) <= 3 && qAbs(selected.green() - 136) <= 3 && qAbs(selected.blue() - 193) <= 3);
    }

    // Resizing the list repaints at the new width without touching the rows.
    void resize_repaints_without_repopulating() {
        // Declared before the view so that it outlives it; the view keeps using the model until it
        // is destroyed.
        DialogListModel model;
        DialogListView view;
        view.set_dialog_model(&model);
        QList<DialogListRow> rows;
        for (int i = 1; i <= 30; ++i)
            rows << row(i, QStringLiteral("dialog %1").arg(i), 1000 - i);
        model.set_rows(rows, {});
        view.resize(320, 400);
        view.show();
        // Row rectangles are reliable once the window is on screen and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // The spies start after the rows were set, so what they count is due to the resize.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        view.resize(520, 400);
        // The view was 320 wide before, so a row wider than 400 can exist just after the new
        // layout.
        QVERIFY(test_support::spin_until(
            [&] { return view.visualRect(model.index(0)).width() > 400; }, 2s));
        QCOMPARE(view.visualRect(model.index(0)).height(), 66);
        QCOMPARE(resets.size() + changes.size(), 0);

        QSignalSpy clicked(&view, &DialogListView::dialog_clicked);
        // Index 2 covers y from 132 to 198 and is visible in the 400 pixels of height. It carries
        // peer 3, as the ids start at 1.
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.visualRect(model.index(2)).center());
        QCOMPARE(clicked.size(), 1);
        QCOMPARE(clicked[0].at(0).value<DialogListRow>().peer_id, qint64(3));
    }

    void local_read_data() {
        QTest::addColumn<QVariant>("ref");
        QTest::addColumn<qint64>("id");
        QTest::addColumn<QList<int>>("unread");
        QTest::addColumn<int>("private_total");
        QTest::addColumn<int>("alerts_cleared");
        // Dialog 2 goes from 3 to 0, which leaves a private total of 1 + 4 = 5.
        QTest::newRow("by row key") << QVariant("User:2") << qint64(2) << QList<int>{1, 0, 4} << 5 << 1;
        // "Peer:2" is not the row's identity: nothing is zeroed, yet the alert is cleared.
        QTest::newRow("bare id is another identity") << QVariant() << qint64(2) << QList<int>{1, 3, 4} << 8 << 1;
        // Without a peer id the call does nothing, even though the reference fits a row. The -1
        // stands for an account that received no unread signal.
        QTest::newRow("no peer id") << QVariant("User:2") << qint64(0) << QList<int>{1, 3, 4} << -1 << 0;
    }
    void local_read() {
        QFETCH(QVariant, ref);
        QFETCH(qint64, id);
        QFETCH(QList<int>, unread);
        QFETCH(int, private_total);
        QFETCH(int, alerts_cleared);

        PageDouble page;
        DialogListController list(page.hooks(), &page.store, &page.chat, &page.runner);
        page.observe(list);
        const QList<DialogListRow> rows = {row(1, "a", 30, 1), row(2, "b", 20, 3), row(3, "c", 10, 4)};
        // Store and list get the same rows, because a local read has to reach both: the cache at
        // once and the shown list a little later.
        page.store.set_dialogs(QStringLiteral("A"), rows);
        list.show_dialog_rows(rows);
        list._apply_local_dialog_read(QStringLiteral("A"), id, ref);
        QList<int> counts;
        for (const DialogListRow &r : page.store.dialogs(QStringLiteral("A")))
            counts << r.unread;
        QCOMPARE(counts, unread);
        QCOMPARE(page.cleared_alerts.size(), alerts_cleared);
        // Tells an account that got no signal, -1, from one whose total has really dropped to
        // zero.
        QCOMPARE(page.unread.contains(QStringLiteral("A")) ? page.unread.value(QStringLiteral("A")).count : -1,
                 private_total);
        // The list follows with its deferred run.
        auto shown = [&list] {
            QList<int> counts_shown;
            for (const DialogListRow &r : list.model()->rows())
                counts_shown << r.unread;
            return counts_shown;
        };
        QVERIFY(test_support::spin_until([&] { return shown() == unread; }, 1s));
    }

    // After a mute the dialog shows no badge, leaves the unread total, and every cache of that
    // account (histories included) is dropped while other accounts keep theirs.
    void mute_drops_the_account_caches() {
        PageDouble page;
        // The pin on dialog 3 is there for the last check, which needs a mark that could get lost
        // with the dropped preferences.
        page.prefs = {pref(3, true, false, false, "2026-01-01 08:00:00")};
        DialogListController list(page.hooks(), &page.store, &page.chat, &page.runner);
        page.observe(list);
        test_support::await_task(list.ensure_dialog_prefs(QStringLiteral("A")));
        const QList<DialogListRow> rows = {row(1, "a", 30, 2), row(2, "b", 20, 6), row(3, "pinned", 10)};
        page.store.set_dialogs(QStringLiteral("A"), rows);
        page.store.set_dialogs(QStringLiteral("B"), {row(9, "other", 10, 1)});
        list.show_dialog_rows(rows);

        // The preference is stored before the mute is applied, so the new mark is known by the
        // time the rows and the unread total are worked out again.
        list._store_dialog_pref(QStringLiteral("A"), 2, pref(2, false, true, false));
        list._apply_local_dialog_mute(QStringLiteral("A"), 2, true);

        QCOMPARE(page.dropped, QStringList{QStringLiteral("A")});
        // Rows and preferences of A are gone from the store, so the next use has to read them
        // again. B's list must survive.
        QVERIFY(!page.store.has_dialogs(QStringLiteral("A")));
        QVERIFY(!page.store.has_prefs(QStringLiteral("A")));
        QVERIFY(page.store.has_dialogs(QStringLiteral("B")));
        // Dialog 2 takes its 6 out of the total, which leaves the 2 of dialog 1, also the one peer
        // still listed as unread.
        QCOMPARE(page.unread.value(QStringLiteral("A")).count, 2);
        QCOMPARE(page.unread.value(QStringLiteral("A")).peers, QList<qint64>{1});
        const int muted_row = list.model()->row_of_identity(QStringLiteral("User:2"));
        QVERIFY(muted_row >= 0);
        QCOMPARE(list.model()->index(muted_row).data(DialogListModel::BadgeRole).toString(), QString());
        // The shown rows keep their marks while the preferences are read again.
        list.filter_dialogs();
        // Dialog 3 has the oldest date and its stored pin is gone, yet it stays first, as the
        // filter run works from the marks the rows carry.
        QCOMPARE(ids_of(list.filtered_rows()), (QList<qint64>{3, 1, 2}));
    }
};

QTEST_MAIN(TestDialogList)
#include "test_dialog_list.moc"
