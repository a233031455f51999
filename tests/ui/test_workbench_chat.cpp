// Opening a dialog on the workbench page: cached rows at once, the staged load, stale loads of an
// earlier open, automatic opens, warming, the search and what other parts of the page change.

#include "core/app_error.h"
#include "core/async/timing.h"
#include "core/paths.h"
#include "services/history_persistence.h"
#include "services/message_service.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "core/logger.h"
#include "support/temp_root.h"
#include "ui/widgets/gentle_page_list.h"
#include "ui/workbench/chat_context.h"
#include "ui/workbench/chat_history_rows.h"
#include "ui/workbench/message_bubble.h"
#include "ui/workbench/message_list_view.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/workbench_page.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/dialog_list_view.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include "ui/workbench/chat_resize_coordinator.h"

#include <QtTest>

#include <memory>
#include <mutex>

using namespace std::chrono_literals;
using test_support::await_task;
using test_support::spin_for;
using test_support::spin_until;

namespace {

// The account that the fixture stores before it builds the page. Histories, caches and signals in
// the tests are keyed by this name together with a dialog reference or number.
const QString SESSION = QStringLiteral("acc000");

// An empty text is replaced by "message <id>", so this helper cannot make a row without text. A
// test that needs one has to clear the field afterwards, as search() does.
MessageRow make_row(qint64 id, bool out = true, const QString &text = {}) {
    MessageRow row;
    row.id = id;
    row.out = out;
    row.text = text.isEmpty() ? QStringLiteral("message %1").arg(id) : text;
    return row;
}

// Both ends are included: make_rows(1, 3) gives the ids 1, 2 and 3. With first above last the list
// is empty.
QList<MessageRow> make_rows(qint64 first, qint64 last) {
    QList<MessageRow> rows;
    for (qint64 id = first; id <= last; ++id)
        rows.append(make_row(id));
    return rows;
}

// Keeps order and repeats, so comparing two id lists also catches rows that are misplaced or drawn
// twice.
QList<qint64> ids_of(const QList<MessageRow> &rows) {
    QList<qint64> ids;
    for (const MessageRow &row : rows)
        ids.append(row.id);
    return ids;
}

QList<qint64> id_range(qint64 first, qint64 last) { return ids_of(make_rows(first, last)); }

// The key "User:<id>" is the same text the tests use as reference in the fake server and in the
// message service. A different format here would make each lookup miss and give an empty history.
DialogListRow dialog(qint64 peer_id, bool is_private = false, int unread = 0) {
    DialogListRow row;
    row.peer_id = peer_id;
    row.peer_key = QStringLiteral("User:%1").arg(peer_id);
    row.title = QStringLiteral("dialog %1").arg(peer_id);
    row.is_private = is_private;
    row.unread = unread;
    row.display_identity = QStringLiteral("known");  // no identity refresh unless a test wants one
    return row;
}

// A server of histories: what each reference holds, what was asked, and references whose fetches
// wait until released (ignoring cancellation, like a fetch already past its last check).
struct FakeServer {
    // The maps are keyed by reference, such as "User:101". A reference that is missing answers
    // with an empty list, not with an error.
    QHash<QString, QList<MessageRow>> rows;       // oldest first
    QHash<QString, QList<MessageRow>> with_media;  // what an eager fetch gives, when set
    QHash<QString, QList<MessageRow>> found;       // what a server search gives
    // A request is recorded before the wait on held, so a test can see that a fetch has started
    // while its answer is still kept back.
    QList<WorkbenchPage::HistoryRequest> requests;
    QStringList searches;
    QSet<QString> held;
};

// The request is taken by value because a coroutine keeps its parameters in its frame, where a
// reference could dangle across the wait. The server is a bare pointer, so it has to outlive each
// fetch still running.
QCoro::Task<QList<MessageRow>> fake_history(FakeServer *server, WorkbenchPage::HistoryRequest request) {
    server->requests.append(request);
    // Polls every 5 ms, so removing the reference from held lets the fetch go on at its next
    // wake-up. The rows are looked up after the wait, so the answer reflects what the server holds
    // at release time.
    while (server->held.contains(request.reference))
        co_await sleep_for(5ms);
    QList<MessageRow> rows = request.eager_media && server->with_media.contains(request.reference)
                                 ? server->with_media.value(request.reference)
                                 : server->rows.value(request.reference);
    // Keeps the newest rows, which stand at the end: with 100 rows and a limit of 80, mid(20)
    // leaves the ids 21 to 100. A limit of zero or less returns the whole history.
    if (request.limit > 0 && rows.size() > request.limit)
        rows = rows.mid(rows.size() - request.limit);
    co_return rows;
}

// Puts the rows into the service's cache just as they are returned, already cut to the limit. A
// request for 8 rows out of 21 therefore leaves 8 in the cache.
QCoro::Task<QList<MessageRow>> fake_history_remembered(FakeServer *server, MessageService *service,
                                                       WorkbenchPage::HistoryRequest request) {
    QCoro::Task<QList<MessageRow>> fetching = fake_history(server, request);
    QList<MessageRow> rows = co_await std::move(fetching);
    service->remember_history(request.session_name, request.reference, rows);
    co_return rows;
}

// The limit is recorded but not applied. The joined text "reference|query|limit" lets a test check
// all three arguments with one comparison.
QCoro::Task<QList<MessageRow>> fake_search(FakeServer *server, QString reference, QString query, int limit) {
    server->searches.append(QStringLiteral("%1|%2|%3").arg(reference, query).arg(limit));
    co_return server->found.value(reference);
}

// Ready answers for fetchers a test has no interest in. Being coroutines, they give the page the
// task type it awaits, and they finish without waiting on anything.
QCoro::Task<QList<DialogRow>> no_dialogs() { co_return QList<DialogRow>(); }
QCoro::Task<QList<DialogRow>> listed_dialogs(QList<DialogRow> rows) { co_return rows; }
QCoro::Task<QVariantMap> no_state() { co_return QVariantMap(); }

// What the logger hands its table, kept for a test.
class RecordingLogStore : public LogStore {
public:
    // The lock lets the logger deliver records on one thread while a test reads them on another.
    void add_logs(const QList<LogRecord> &records) override {
        std::lock_guard lock(_mutex);
        _records.append(records);
    }
    // Returns copies, so the test can walk through the result after the lock is released, even if
    // more records arrive.
    QList<LogRecord> matching(const QString &module) const {
        std::lock_guard lock(_mutex);
        QList<LogRecord> found;
        for (const LogRecord &record : _records)
            if (record.module == module)
                found.append(record);
        return found;
    }

private:
    // Mutable because matching() is const and still has to take the lock.
    mutable std::mutex _mutex;
    QList<LogRecord> _records;
};

// Members are destroyed in reverse order, so the temporary root, declared first, outlasts the
// storage and the page built on it.
struct ChatFixture {
    test_support::TempRoot root;
    std::shared_ptr<Storage> storage;
    std::unique_ptr<WorkbenchPage> page;
    // Declared after the page, so it would be destroyed before it. The page's fetchers point into
    // this object, which is why the destructor drops the page explicitly first.
    FakeServer server;

    // The account is stored before the page is made, so the page finds it at its start and selects
    // it. The tests rely on SESSION being current without selecting it themselves.
    ChatFixture() {
        storage = std::make_shared<Storage>(database_path());
        AccountRecord record;
        record.session_name = SESSION;
        record.account_type = QStringLiteral("workbench");
        record.phone = QStringLiteral("+15550000");
        storage->upsert_session_account(record);
        make_page();
    }
    // The order matters. Clearing held ends the polling loops, then the page goes while the server
    // still exists, and the 20 ms of event loop let fetches in their 5 ms sleep wake and finish
    // before the server is destroyed.
    ~ChatFixture() {
        server.held.clear();
        page.reset();
        spin_for(20ms);
    }

    // Kept apart from the constructor so that a test can build a second page on the same storage,
    // as after a restart. All fetchers are set again because they belong to the page. Reset the
    // old page first: the assignment below builds the new one before it deletes the old.
    void make_page() {
        page = std::make_unique<WorkbenchPage>(storage, nullptr, [] { return QList<ProxyRow>{}; });
        // No dialogs and no account state come from here, so an account reload offers nothing that
        // could be opened automatically. A test that wants a list sets its own fetcher.
        page->set_dialog_fetcher([](QString, OpContext) { return no_dialogs(); });
        page->set_account_inspector([](QString, bool, bool, OpContext) { return no_state(); });
        page->open_dialogs().set_history_fetcher([this](WorkbenchPage::HistoryRequest request) {
            return fake_history(&server, std::move(request));
        });
        // The first argument, the session, is dropped: the fake server knows histories by
        // reference alone, so two accounts would share them.
        page->open_dialogs().set_message_searcher([this](QString, QString reference, QString query, int limit) {
            return fake_search(&server, std::move(reference), std::move(query), limit);
        });
        // A fixed size gives each test the same starting layout; the title test later goes
        // narrower and wider than this.
        page->resize(1400, 900);
        page->show();
        // The account switch of the start settles first.
        spin_until([this] { return page->runner().is_idle(); }, 3s);
    }

    // The rows the view currently presents. During a search these are the results, not the
    // dialog's history.
    QList<qint64> shown_ids() const { return ids_of(page->message_view()->_current_message_rows()); }
    // Rejects a match while a render is still in progress, so a test that waits on this goes on
    // only once the drawing has ended.
    bool shows(const QList<qint64> &ids) const {
        return !page->message_view()->_message_render_in_progress && shown_ids() == ids;
    }
    QString subtitle() const { return page->ui().chat_subtitle->text(); }
    // The page's own store, keyed by the dialog's number. The message service has a separate cache
    // keyed by reference, and tests that care about both check both.
    QList<MessageRow> cached(qint64 peer_id) const {
        return page->store().history(SESSION, peer_id);
    }
    // Lets background steps run without waiting for the operator.
    void end_interaction() { page->runner().end_interaction_window(); }
    // Waits for the runner to be idle as well as for the rows, so no backfill or background load
    // is left to disturb what the test does next. Gives false if that takes more than 5 seconds;
    // callers wrap it in QVERIFY.
    bool open_and_load(qint64 peer_id, const QList<qint64> &expected) {
        page->open_dialog(dialog(peer_id));
        return spin_until([&] { return shows(expected) && page->runner().is_idle(); }, 5s);
    }
};

}  // namespace

class TestWorkbenchChat : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // ---- Opening ----

    void opening_with_cached_rows_draws_the_newest_at_once_then_the_full_page() {
        // Cache and server overlap on purpose: 60 rows are cached and the server has 100. Each
        // stage then shows a different range, and the range tells which source was drawn.
        ChatFixture f;
        QCOMPARE(f.page->current_session(), SESSION);
        f.server.rows.insert(QStringLiteral("User:101"), make_rows(1, 100));
        f.page->message_service()->remember_history(SESSION, QStringLiteral("User:101"), make_rows(1, 60));

        f.page->open_dialog(dialog(101));
        // Checked with no event loop turn after the open, so the notice has to be set within
        // open_dialog() itself.
        QCOMPARE(f.subtitle(), WorkbenchPage::CACHED_HISTORY_TEXT);
        QCOMPARE(f.page->ui().chat_title->toolTip(), QStringLiteral("dialog 101"));
        // The first paint takes the newest 24 of the 60 cached rows: 60 - 24 + 1 = 37.
        QVERIFY(spin_until([&] { return f.shows(id_range(37, 60)); }, 2s));
        // The first paint never waited for the server.
        QVERIFY(f.server.requests.isEmpty());

        // The full page is the newest 80 of 100, so it starts at 100 - 80 + 1 = 21. Rows 1 to 20
        // are in the cache but stay out of the view.
        QVERIFY(spin_until([&] { return f.shows(id_range(21, 100)); }, 5s));
        QCOMPARE(f.server.requests.size(), 1);
        QCOMPARE(f.server.requests.first().limit, 80);
        // With cached rows already on screen the load runs as background work; the open without a
        // cache, tested below, asks in the foreground.
        QVERIFY(!f.server.requests.first().foreground);
        QCOMPARE(f.server.requests.first().reference, QStringLiteral("User:101"));
        QVERIFY(f.page->ui().message_list->count() <= MessageListView::_history_fetch_limit);
        spin_for(1300ms);  // no backfill follows a cached open
        QCOMPARE(f.server.requests.size(), 1);
    }

    // The dialog shown before was scrolled up: the next one still opens at its newest message.
    void another_dialog_opens_at_its_newest_message() {
        ChatFixture f;
        // Dialog 101 is loaded from the server and 102 comes from the cache, so the second open
        // paints at once, while the view still has the scroll position of the first.
        f.server.rows.insert(QStringLiteral("User:101"), make_rows(1, 60));
        f.server.rows.insert(QStringLiteral("User:102"), make_rows(201, 260));
        f.page->message_service()->remember_history(SESSION, QStringLiteral("User:102"), make_rows(201, 260));
        QVERIFY(f.open_and_load(101, id_range(1, 60)));
        MessageListView *view = f.page->message_view();
        QVERIFY(view->_scroll_to_message_id(20));
        spin_for(30ms);
        // Makes sure the view really left the bottom. Without this the last check could pass
        // although nothing had been scrolled.
        QVERIFY(!view->_message_list_at_bottom());

        f.page->open_dialog(dialog(102));
        // The newest 24 of the cached rows 201 to 260, which start at 237.
        QVERIFY(spin_until([&] { return f.shows(id_range(237, 260)); }, 2s));
        spin_for(30ms);
        QVERIFY(view->_message_list_at_bottom());
    }

    void opening_without_cache_loads_a_first_page_then_backfills() {
        ChatFixture f;
        f.server.rows.insert(QStringLiteral("User:101"), make_rows(1, 100));
        f.page->open_dialog(dialog(101));
        QCOMPARE(f.page->message_area_text(), WorkbenchPage::LOADING_HISTORY_TEXT);
        QCOMPARE(f.subtitle(), WorkbenchPage::LOADING_HISTORY_TEXT);

        // The first page is 14 rows, so of 100 it shows 87 to 100. It is a foreground request
        // because the operator has only a placeholder to look at.
        QVERIFY(spin_until([&] { return f.shows(id_range(87, 100)); }, 3s));
        QCOMPARE(f.server.requests.first().limit, 14);
        QVERIFY(f.server.requests.first().foreground);
        QVERIFY(f.subtitle() != WorkbenchPage::LOADING_HISTORY_TEXT);

        QVERIFY(spin_until([&] { return f.shows(id_range(21, 100)); }, 5s));
        // The backfill asks for a whole page of 80 again, not just for the 66 rows still missing,
        // and it runs in the background.
        QCOMPARE(f.server.requests.size(), 2);
        QCOMPARE(f.server.requests.at(1).limit, 80);
        QVERIFY(!f.server.requests.at(1).foreground);
    }

    void opening_after_a_restart_reads_the_persisted_history_off_the_gui_thread() {
        ChatFixture f;
        {
            // The inner block ends the spy before the page that owns the watched object is
            // destroyed.
            QSignalSpy written(&f.page->message_service()->persistence(), &HistoryPersistence::history_written);
            f.page->message_service()->remember_history(SESSION, QStringLiteral("User:101"), make_rows(1, 30));
            // The history is written after remember_history() has returned. Dropping the page
            // without this wait could leave nothing on disk for the second page to read.
            QVERIFY(written.wait(5000));
        }
        // The old page goes first, so that the two never work on the same storage together and the
        // new one starts with an empty memory.
        f.page.reset();
        f.make_page();
        // One row more than was persisted, so row 31 on screen proves that the server's answer has
        // replaced the stored history.
        f.server.rows.insert(QStringLiteral("User:101"), make_rows(1, 31));
        f.page->open_dialog(dialog(101));
        // Nothing in memory: the read runs elsewhere, the placeholder shows meanwhile (unless the
        // worker already finished before the open awaited it, which a loaded machine can make happen).
        QVERIFY2(f.page->message_area_text() == WorkbenchPage::LOADING_HISTORY_TEXT || !f.shown_ids().isEmpty() ||
                     f.page->message_view()->_message_render_in_progress,
                 qPrintable(f.page->message_area_text()));
        // Either stage is accepted: the newest 24 of the 30 stored rows, which are 7 to 30, or all
        // 31 if the server's load has already landed.
        QVERIFY(spin_until([&] { return f.shows(id_range(7, 30)) || f.shows(id_range(1, 31)); }, 3s));
        // The cache notice is checked only while no request has gone out, since a finished load
        // may change the status line.
        if (f.server.requests.isEmpty())
            QCOMPARE(f.subtitle(), WorkbenchPage::CACHED_HISTORY_TEXT);
        QVERIFY(spin_until([&] { return f.shows(id_range(1, 31)); }, 5s));
        QCOMPARE(f.server.requests.first().limit, 80);  // the cached path: a full page in the background
    }

    void opening_b_while_a_loads_leaves_only_b() {
        ChatFixture f;
        f.server.rows.insert(QStringLiteral("User:101"), make_rows(1, 20));
        f.server.rows.insert(QStringLiteral("User:102"), make_rows(501, 520));
        // Holding 101 keeps its fetch unanswered across the next open, which is what makes the
        // answer stale.
        f.server.held.insert(QStringLiteral("User:101"));
        f.page->open_dialog(dialog(101));
        // Waits until the fetch for 101 has really begun. Otherwise the second open could replace
        // the first before it asked, and no late answer would exist to test.
        QVERIFY(spin_until([&] { return !f.server.requests.isEmpty(); }, 3s));

        f.page->open_dialog(dialog(102));
        QVERIFY(spin_until([&] { return f.shows(id_range(507, 520)); }, 3s));
        f.server.held.clear();  // A's answer lands now
        // Long enough for the 5 ms polling loop to answer, yet it has to end before the backfill
        // of 102, because the next check still expects the first page of 14 rows, 507 to 520.
        spin_for(150ms);
        QCOMPARE(f.page->current_peer_id(), 102);
        QCOMPARE(f.shown_ids(), id_range(507, 520));
        // The late rows are not merely kept off the screen; they do not enter the page's store
        // either.
        QVERIFY(f.cached(101).isEmpty());
        QVERIFY(spin_until([&] { return f.shows(id_range(501, 520)); }, 5s));

        // An automatic open never replaces the dialog the operator opened; without one it opens.
        f.page->open_dialog(dialog(103), true);
        QCOMPARE(f.page->current_peer_id(), 102);
        // An automatic open of the dialog that is already open changes nothing either.
        f.page->open_dialog(dialog(102), true);
        QCOMPARE(f.page->current_peer_id(), 102);
    }

    void clicks_open_through_one_replaceable_operation() {
        ChatFixture f;
        f.server.rows.insert(QStringLiteral("User:101"), make_rows(1, 20));
        f.server.rows.insert(QStringLiteral("User:102"), make_rows(501, 520));
        // Counts the opens that really ran; an operation replaced before it started must not emit
        // this signal.
        QSignalSpy opened(f.page.get(), &WorkbenchPage::dialog_opened);

        // Two clicks in one turn: the later replaces the earlier before it ran.
        Q_EMIT f.page->ui().dialog_list_view->dialog_clicked(dialog(101));
        Q_EMIT f.page->ui().dialog_list_view->dialog_clicked(dialog(102));
        int opens = 0;
        // The replaced operation may still be listed with a cancelled token, so only live ones are
        // counted. They are found by their visible label, "open dialog", so changing that label in
        // the page makes the count zero here.
        for (const auto &entry : f.page->runner().tasks()) {
            if (entry.second->action == QStringLiteral("打开会话") && !entry.second->token.is_cancelled()) {
                ++opens;
                QCOMPARE(entry.second->replace_key, QStringLiteral("open-dialog"));
            }
        }
        QCOMPARE(opens, 1);
        QVERIFY(spin_until([&] { return f.shows(id_range(507, 520)); }, 3s));
        QCOMPARE(opened.size(), 1);
        // The second argument of the signal is the dialog's row.
        QCOMPARE(opened.first().at(1).value<DialogListRow>().peer_id, 102);
        QVERIFY(f.server.requests.size() >= 1);
        // No request for 101 may have gone out: the first click was replaced before its load
        // began, not cancelled halfway.
        for (const auto &request : f.server.requests)
            QCOMPARE(request.reference, QStringLiteral("User:102"));

        // A later click on the other row opens it as usual.
        Q_EMIT f.page->ui().dialog_list_view->dialog_clicked(dialog(101));
        // With 20 rows the first page is 7 to 20 and the backfill makes it 1 to 20. Either may be
        // on screen when the condition is tested.
        QVERIFY(spin_until([&] { return f.shows(id_range(7, 20)) || f.shows(id_range(1, 20)); }, 3s));
        QCOMPARE(f.page->current_peer_id(), 101);
    }

    void a_load_failure_keeps_the_rows_and_says_why() {
        ChatFixture f;
        f.page->message_service()->remember_history(SESSION, QStringLiteral("User:101"), make_rows(1, 5));
        // This lambda is not a coroutine, so it throws when it is called, before any task exists.
        // The load has to handle an exception from the call itself and still report it.
        f.page->open_dialogs().set_history_fetcher([](WorkbenchPage::HistoryRequest) -> QCoro::Task<QList<MessageRow>> {
            throw AppError(QStringLiteral("network down"));
        });
        f.page->open_dialog(dialog(101));
        // The status starts with "load failed:". Waiting for it shows that the failure was handled
        // before the rows are compared.
        QVERIFY(spin_until([&] { return f.subtitle().startsWith(QStringLiteral("加载失败：")); }, 3s));
        QCOMPARE(f.shown_ids(), id_range(1, 5));
    }

    // ---- Warming ----

    void warming_merges_media_keeps_read_marks_and_adds_no_rows() {
        // Three things are told apart here: rows 1 to 5 are read, rows 8 and 9 are images without
        // a preview, and row 11 is incoming. The warmed answer contradicts the read marks and
        // brings an extra row, so a plain replacement would fail.
        ChatFixture f;
        QList<MessageRow> rows = make_rows(1, 10);
        for (MessageRow &row : rows) {
            row.peer_read = row.id <= 5;
            if (row.id == 8 || row.id == 9)
                row.media_kind = QStringLiteral("image");
        }
        rows.append(make_row(11, false));
        f.server.rows.insert(QStringLiteral("User:101"), rows);
        QList<MessageRow> warmed = make_rows(4, 12);  // row 12 is new to the cache
        // The warmed rows claim that nothing was read. Rows 4 and 5 are in both lists, so their
        // marks survive only if the merge keeps the cached ones.
        for (MessageRow &row : warmed) {
            row.peer_read = false;
            if (row.id == 8 || row.id == 9) {
                row.media_kind = QStringLiteral("image");
                row.media_preview = QStringLiteral("/nowhere/%1.png").arg(row.id);
            }
        }
        // The warmed list starts at id 4, so index 7 is row 11. It has to stay incoming, as it is
        // in the cache.
        warmed[7].out = false;  // row 11
        // These rows answer eager requests only; the ordinary load of the open gets the rows
        // without previews.
        f.server.with_media.insert(QStringLiteral("User:101"), warmed);
        // A cached open: one full page, no backfill that could land after the warming.
        f.page->message_service()->remember_history(SESSION, QStringLiteral("User:101"), rows);
        QVERIFY(f.open_and_load(101, id_range(1, 11)));
        QVERIFY(spin_until([&] { return f.server.requests.size() == 1 && f.page->runner().is_idle(); }, 3s));
        // Confirms that the previews are still missing after the open; otherwise the warming below
        // would have nothing to do.
        QVERIFY(history_needs_warming(f.cached(101)));

        f.end_interaction();
        // Awaited directly, so the checks below run when the warming is done and do not depend on
        // when the page would schedule it.
        await_task(OpenDialogController::_warm_media_previews(QPointer<OpenDialogController>(&f.page->open_dialogs()), SESSION, 101,
                                                      QStringLiteral("User:101")));
        const QList<MessageRow> after = f.cached(101);
        // Row 12 was in the warmed answer and is left out: warming completes rows that are already
        // cached and adds none.
        QCOMPARE(ids_of(after), id_range(1, 11));
        for (const MessageRow &row : after)
            QCOMPARE(row.peer_read, row.id <= 5);
        QCOMPARE(after.at(7).media_preview, QStringLiteral("/nowhere/8.png"));
        QVERIFY(!history_needs_warming(after));
        // The service's cache is compared too, since it is kept apart from the page's store and
        // could otherwise gain row 12.
        QCOMPARE(ids_of(f.page->message_service()->memory_history(SESSION, QStringLiteral("User:101"))), id_range(1, 11));
        QVERIFY(spin_until([&] { return f.shows(id_range(1, 11)); }, 3s));
        // Index 4 is row 5, the last one marked as read, so its bubble must show the double tick
        // after the redraw.
        MessageBubble *bubble = f.page->message_view()->bubble_at(4);
        QVERIFY(bubble && bubble->read_label);
        QCOMPARE(bubble->read_label->text(), QStringLiteral("√√"));
        // The dialog's key is gone once the warming ends.
        QVERIFY(f.page->open_dialogs().warming_history_keys().isEmpty());
    }

    // ---- Search ----

    void search_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QList<qint64>>("server_found");  // ids the server's search answers
        QTest::addColumn<QList<qint64>>("shown");
        QTest::addColumn<bool>("server_asked");
        // Cached texts: 1 "Apple pie", 2 "banana", 3 "green apple", 4 "" with file "apple.pdf".
        QTest::newRow("local hits, any case, file names") << "APPLE" << QList<qint64>{} << QList<qint64>{1, 3, 4} << false;
        // The server answers 20, 21 and 22, but row 21 is given the text "something else" and is
        // dropped, which leaves 20 and 22.
        QTest::newRow("no local hit: the server's rows, filtered") << "cherry" << QList<qint64>{20, 21, 22}
                                                                   << QList<qint64>{20, 22} << true;
        QTest::newRow("nothing anywhere") << "durian" << QList<qint64>{} << QList<qint64>{} << true;
    }

    // The cached rows are searched first, and the server is asked only when they give no hit. Both
    // the status line and the list have to show the filtered result.
    void search() {
        QFETCH(QString, query);
        QFETCH(QList<qint64>, server_found);
        QFETCH(QList<qint64>, shown);
        QFETCH(bool, server_asked);
        ChatFixture f;
        QList<MessageRow> rows{make_row(1, true, QStringLiteral("Apple pie")), make_row(2, true, QStringLiteral("banana")),
                               make_row(3, false, QStringLiteral("green apple")), make_row(4, true, QStringLiteral(" "))};
        // The row was made with a blank because an empty text would have become "message 4". Now
        // it is really empty, so only its file name can match "apple".
        rows[3].text.clear();
        rows[3].file_name = QStringLiteral("apple.pdf");
        f.server.rows.insert(QStringLiteral("User:101"), rows);
        QList<MessageRow> found;
        for (qint64 id : server_found)
            found.append(make_row(id, true, id == 21 ? QStringLiteral("something else") : QStringLiteral("Cherry tart")));
        f.server.found.insert(QStringLiteral("User:101"), found);
        QVERIFY(f.open_and_load(101, {1, 2, 3, 4}));

        f.page->ui().chat_search->setText(query);
        f.page->request_search_current_dialog();
        QVERIFY(spin_until([&] { return f.subtitle().startsWith(QStringLiteral("搜索到")); }, 3s));
        // The count is taken after filtering: for "cherry" the server gave three rows and the
        // status, "found N related messages", says 2.
        QCOMPARE(f.subtitle(), QStringLiteral("搜索到 %1 条相关消息").arg(shown.size()));
        QVERIFY(spin_until([&] { return f.shows(shown); }, 3s));
        QCOMPARE(f.server.searches.size(), server_asked ? 1 : 0);
        // The query reaches the server as typed, together with a limit of 40.
        if (server_asked)
            QCOMPARE(f.server.searches.first(), QStringLiteral("User:101|%1|40").arg(query));
        // An empty result shows the same placeholder as an empty history, not the rows of before.
        if (shown.isEmpty())
            QCOMPARE(f.page->message_area_text(), MessageListView::EMPTY_HISTORY_TEXT);

        // An empty query brings the history back.
        f.page->ui().chat_search->clear();
        f.page->request_search_current_dialog();
        QVERIFY(spin_until([&] { return f.shows({1, 2, 3, 4}) && !f.page->message_view()->search_shown(); }, 3s));
    }

    // A wider message list redraws what is shown at the new width: the search results while they
    // are up, and nothing while the first page is still loading (its placeholder stays).
    void resizes_redraw_what_is_shown() {
        ChatFixture f;
        // The test emits the coordinator's signal directly, so it tests the page's reaction
        // without depending on real window sizes or on the delay of a resize.
        auto *resize = f.page->findChild<ChatResizeCoordinator *>();
        QVERIFY(resize);
        f.server.rows.insert(QStringLiteral("User:101"), make_rows(1, 30));
        f.server.found.insert(QStringLiteral("User:101"), {make_row(7, true, QStringLiteral("Cherry tart"))});
        // Held so that the first resize arrives while there is a placeholder and no row to draw.
        f.server.held.insert(QStringLiteral("User:101"));
        f.page->open_dialog(dialog(101));
        QVERIFY(spin_until([&] { return !f.server.requests.isEmpty(); }, 3s));
        Q_EMIT resize->message_resize_refresh();
        // Nothing should happen here, so there is no condition to wait for; a wrong redraw gets
        // 150 ms to appear.
        spin_for(150ms);
        QCOMPARE(f.page->message_area_text(), WorkbenchPage::LOADING_HISTORY_TEXT);
        f.server.held.clear();
        QVERIFY(spin_until([&] { return f.shows(id_range(1, 30)) && f.page->runner().is_idle(); }, 5s));

        f.page->ui().chat_search->setText(QStringLiteral("cherry"));
        f.page->request_search_current_dialog();
        // "Cherry tart" exists only in the server's answer; the cached row 7 reads "message 7".
        // The result therefore comes from the server search.
        QVERIFY(spin_until([&] { return f.shows({7}); }, 3s));
        // The ids are the same before and after the resize, so the render counter is what proves
        // that a redraw took place.
        const int renders = f.page->message_view()->full_render_count;
        Q_EMIT resize->message_resize_refresh();
        QVERIFY(spin_until([&] { return f.page->message_view()->full_render_count > renders && f.shows({7}); }, 3s));
        QVERIFY(f.page->message_view()->search_shown());
    }

    // The query is not empty, so the answer, "please open a dialog first", comes from the missing
    // dialog and not from an empty search.
    void search_without_an_open_dialog_says_so() {
        ChatFixture f;
        f.page->ui().chat_search->setText(QStringLiteral("x"));
        f.page->request_search_current_dialog();
        QVERIFY(spin_until([&] { return f.subtitle() == QStringLiteral("请先打开一个会话"); }, 3s));
    }

    void changes_during_a_search_reach_the_caches_only() {
        ChatFixture f;
        f.server.rows.insert(QStringLiteral("User:101"), make_rows(1, 6));
        QVERIFY(f.open_and_load(101, id_range(1, 6)));
        // Of the rows 1 to 6 only row 2 matches. Row 7, merged below as "message 2 again", would
        // match as well, but an arriving row must not extend a result already on screen.
        f.page->ui().chat_search->setText(QStringLiteral("message 2"));
        f.page->request_search_current_dialog();
        QVERIFY(spin_until([&] { return f.shows({2}) && f.page->message_view()->search_shown(); }, 3s));

        // A live message, another view's change and a background load leave the result alone.
        f.page->message_view()->_merge_message_row(SESSION, 101, make_row(7, false, QStringLiteral("message 2 again")),
                                                 QStringLiteral("User:101"));
        // Each source adds one row: the live message brings 7, this cache change 8 and the
        // background load 9. The store's final range shows whether all three arrived.
        f.page->message_service()->remember_history(SESSION, QStringLiteral("User:101"), make_rows(1, 8));
        Q_EMIT f.page->history_rows_changed(SESSION, QStringLiteral("User:101"));
        f.server.rows.insert(QStringLiteral("User:101"), make_rows(1, 9));
        f.end_interaction();
        WorkbenchPage::HistoryLoad background;
        // Loads as the page does for a quiet sync, not as for an operator who is waiting.
        background.foreground = false;
        await_task(OpenDialogController::load_history(QPointer<OpenDialogController>(&f.page->open_dialogs()), background));
        spin_for(200ms);
        QCOMPARE(f.shown_ids(), (QList<qint64>{2}));
        // The view still shows row 2 alone, while the store already holds 1 to 9. Nothing is lost;
        // it is just not drawn yet.
        QCOMPARE(ids_of(f.cached(101)), id_range(1, 9));

        // A click on a result leaves the search: the history is drawn again, with what came meanwhile.
        f.page->on_message_list_item_clicked(f.page->ui().message_list->item(0));
        QVERIFY(spin_until([&] { return f.shows(id_range(1, 9)); }, 3s));
        QVERIFY(!f.page->message_view()->search_shown());
        QVERIFY(f.page->ui().chat_search->text().isEmpty());
        // Later live messages reach the view again.
        f.page->message_view()->_merge_message_row(SESSION, 101, make_row(10), QStringLiteral("User:101"));
        // Compared with no waiting: with the search gone, a merged row is in the view as soon as
        // the call returns.
        QCOMPARE(f.shown_ids(), id_range(1, 10));
    }

    // ---- Staleness and identity ----

    // What each ticket survives: an account ticket the opens of its account, a dialog ticket the
    // reopening of its dialog, an open ticket nothing but itself; a switch ends them all.
    void tickets_stay_current_while_their_scope_lasts() {
        ChatContext chat;
        // A session has to be selected first, because the tickets taken next are compared with it.
        chat.select_session(SESSION);
        const ChatTicket account = chat.account_ticket();
        const ChatTicket listing = chat.listing_ticket();
        chat.open_dialog(dialog(101));
        const ChatTicket dialog_101 = chat.dialog_ticket();
        const ChatTicket open_101 = chat.open_ticket();
        QVERIFY(chat.is_current(account) && chat.is_current(listing));
        QVERIFY(chat.is_current(dialog_101) && chat.is_current(open_101));

        chat.open_dialog(dialog(101));  // the same dialog again
        // Reopening 101 is a new open of the same dialog. Work tied to the dialog may still land,
        // while work tied to the earlier open is stale.
        QVERIFY(chat.is_current(dialog_101));
        QVERIFY(!chat.is_current(open_101));
        chat.open_dialog(dialog(102));
        QVERIFY(!chat.is_current(dialog_101));
        QVERIFY(chat.is_current(account) && chat.is_current(listing));

        chat.select_session(SESSION);  // a switch, even back to the same account
        // The account ticket depends on which account is selected, so choosing the same one again
        // keeps it. The listing ticket ends with the switch itself, and the open dialog is closed.
        QVERIFY(chat.is_current(account));
        QVERIFY(!chat.is_current(listing));
        QVERIFY(!chat.has_open_dialog());
        chat.select_session(QStringLiteral("other"));
        QVERIFY(!chat.is_current(account));
        // A ticket that was never issued must not pass as current.
        QVERIFY(!chat.is_current(ChatTicket()));
    }

    // A dialog without presence (a group, a bot) opened from cache: its quiet sync takes the cache
    // notice away once the server's rows are in.
    void cache_notice_goes_once_the_sync_landed_data() {
        QTest::addColumn<bool>("is_private");
        // The bot is a private dialog too, so the test covers a case where is_private alone would
        // suggest that a presence is to be expected.
        QTest::addColumn<bool>("is_bot");
        QTest::newRow("group") << false << false;
        QTest::newRow("bot") << true << true;
    }
    void cache_notice_goes_once_the_sync_landed() {
        QFETCH(bool, is_private);
        QFETCH(bool, is_bot);
        ChatFixture f;
        f.server.rows.insert(QStringLiteral("User:101"), make_rows(1, 30));
        f.page->message_service()->remember_history(SESSION, QStringLiteral("User:101"), make_rows(1, 20));
        DialogListRow row = dialog(101, is_private);
        row.is_bot = is_bot;
        f.page->open_dialog(row);
        QCOMPARE(f.subtitle(), WorkbenchPage::CACHED_HISTORY_TEXT);
        // The cache ends at row 20 and the server at 30, so the last ten rows show that the sync
        // has landed before the status line is checked.
        QVERIFY(spin_until([&] { return f.shows(id_range(1, 30)) && f.page->runner().is_idle(); }, 5s));
        QCOMPARE(f.server.requests.size(), 1);
        QVERIFY2(f.subtitle() != WorkbenchPage::CACHED_HISTORY_TEXT, qPrintable(f.subtitle()));
    }

    // A full render's batches are steps of the GUI thread: only a slow one is logged, as "ui"; the
    // render itself is one "done" entry counting the items it left in the list.
    void render_batches_are_logged_as_ui_steps() {
        ChatFixture f;
        // Eighty rows fill a whole page, so the last render draws the full 80.
        f.server.rows.insert(QStringLiteral("User:101"), make_rows(1, 80));
        // Performance entries reach the log file and the logs table, not the live log view.
        RecordingLogStore store;
        LOGGER.bind_storage(&store);
        // The result is checked after the store is unbound, because a failing QVERIFY returns from
        // the test at once.
        const bool loaded = f.open_and_load(101, id_range(1, 80));
        // Pushes the waiting entries through to the store, so that the search below does not miss
        // the last render.
        QVERIFY(LOGGER.flush_for_tests());
        LOGGER.unbind_storage(&store);
        QVERIFY(loaded);
        const QList<LogRecord> perf = store.matching(QStringLiteral("perf"));
        QList<LogRecord> renders;
        for (const LogRecord &record : perf) {
            // With these plain rows no batch should be slow, and a "done" entry for a batch would
            // mean that batches are logged like whole operations.
            QVERIFY2(!record.message.startsWith(QStringLiteral("done:render_batch")), qPrintable(record.message));
            if (record.message.startsWith(QStringLiteral("done:render_messages")))
                renders.append(record);
        }
        QVERIFY(!renders.isEmpty());
        // The last render is used because the open draws a first page of 14 before the full one.
        // The spaces around "messages=80" and the match at the end for "rows=80" keep longer
        // numbers such as 800 from passing.
        QVERIFY2(renders.last().message.contains(QStringLiteral(" messages=80 ")), qPrintable(renders.last().message));
        QVERIFY2(renders.last().message.endsWith(QStringLiteral("rows=80")), qPrintable(renders.last().message));
    }

    // Without an open dialog the title is the account's name: a resize elides it again at the new
    // width like a dialog's title.
    void the_account_title_is_elided_again_after_a_resize() {
        ChatFixture f;
        QVERIFY(!f.page->chat().has_open_dialog());
        // Built to 48 characters, so that it does not fit the header of a narrow page but does fit
        // at 2600 px.
        const QString name = QStringLiteral("an-account-with-a-long-session-name-%1").arg(QString(12, QLatin1Char('x')));
        // As narrow as the page goes, or 900 px.
        const int narrow = std::max(900, f.page->minimumSizeHint().width());
        // Checks that the layout can really get narrow; if the page's minimum width grew beyond
        // this, the name might fit and the test would show nothing.
        QVERIFY2(narrow < 1280, qPrintable(QString::number(narrow)));
        f.page->resize(narrow, 900);
        QVERIFY(spin_until([&] { return f.page->width() == narrow; }, 2s));
        spin_for(50ms);
        f.page->open_dialogs().show_idle_account(name, QString());
        // The label holds the shortened text and the tooltip the full name, so the name can still
        // be read.
        QVERIFY2(f.page->ui().chat_title->text() != name, qPrintable(f.page->ui().chat_title->text()));
        QCOMPARE(f.page->ui().chat_title->toolTip(), name);
        // The name is not set again here. The page has to keep the full text and elide from that,
        // since the shortened label cannot be turned back.
        f.page->resize(2600, 900);
        QVERIFY2(spin_until([&] { return f.page->ui().chat_title->text() == name; }, 3s),
                 qPrintable(f.page->ui().chat_title->text()));
    }

    // The operator clicks a dialog just as the account's list arrives: the reload's automatic open
    // of the first dialog yields to the click, so the first dialog never shows.
    void a_click_as_the_list_arrives_wins_over_the_automatic_open() {
        ChatFixture f;
        QList<DialogRow> listed{dialog(101), dialog(102)};
        // The later date puts 101 first, which makes it the dialog an automatic open would pick.
        // The click goes to the other one.
        listed[0].date = QDateTime::currentDateTimeUtc();
        listed[1].date = QDateTime::currentDateTimeUtc().addSecs(-60);
        // The list is captured by value because the page keeps the fetcher and may call it again.
        f.page->set_dialog_fetcher([listed](QString, OpContext) { return listed_dialogs(listed); });
        f.server.rows.insert(QStringLiteral("User:101"), make_rows(1, 3));
        f.server.rows.insert(QStringLiteral("User:102"), make_rows(11, 13));
        QSignalSpy opened(f.page.get(), &WorkbenchPage::dialog_opened);
        bool clicked = false;
        // Clicking from inside this signal places the click in the middle of the reload, after the
        // rows are there and before the reload has finished. The page as context ends the
        // connection when it is destroyed.
        QObject::connect(f.page->dialog_list(), &DialogListController::dialogs_filtered, f.page.get(), [&] {
            // The signal may come more than once and before both rows are listed; the click is
            // made once, when 102 can be clicked.
            if (clicked || f.page->dialog_list()->dialog_rows().size() < 2)
                return;
            clicked = true;
            Q_EMIT f.page->ui().dialog_list_view->dialog_clicked(dialog(102));
        });
        await_task(f.page->reload_dialogs(SESSION, 0, true, true, OpContext()));
        QVERIFY(clicked);
        QVERIFY(spin_until([&] { return f.shows(id_range(11, 13)) && f.page->runner().is_idle(); }, 5s));
        QCOMPARE(f.page->current_peer_id(), 102);
        // A single open, and it is 102: the first dialog was not even opened for a moment.
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().at(1).value<DialogListRow>().peer_id, 102);
    }

    // Leaving a search (a click on a result, or an empty query) waits for the history; when another
    // dialog is open by then, that dialog's status line and scroll position are left alone.
    void leaving_a_search_late_leaves_the_next_dialog_alone_data() {
        QTest::addColumn<bool>("by_click");
        QTest::newRow("click on a result") << true;
        QTest::newRow("empty query") << false;
    }
    // Holds back the reload of 101's history that leaving the search starts, opens 102 meanwhile,
    // and then lets the late reload finish. Both ways of leaving run through the same checks.
    void leaving_a_search_late_leaves_the_next_dialog_alone() {
        QFETCH(bool, by_click);
        ChatFixture f;
        f.server.rows.insert(QStringLiteral("User:101"), make_rows(1, 6));
        f.server.rows.insert(QStringLiteral("User:102"), make_rows(11, 16));
        QVERIFY(f.open_and_load(101, id_range(1, 6)));
        f.page->ui().chat_search->setText(QStringLiteral("message 2"));
        f.page->request_search_current_dialog();
        QVERIFY(spin_until([&] { return f.shows({2}) && f.page->runner().is_idle(); }, 3s));

        // Held only after the search has settled, so the one request that gets stuck is the one
        // made by leaving it.
        f.server.held.insert(QStringLiteral("User:101"));
        const qsizetype asked = f.server.requests.size();
        if (by_click) {
            f.page->on_message_list_item_clicked(f.page->ui().message_list->item(0));
        } else {
            f.page->ui().chat_search->clear();
            f.page->request_search_current_dialog();
        }
        // The late reload has to be under way before 102 is opened, or there would be nothing left
        // to arrive late.
        QVERIFY(spin_until([&] { return f.server.requests.size() == asked + 1; }, 3s));

        f.page->open_dialog(dialog(102));
        // One task remaining is the held reload of 101. The loads of 102 are then over, so they
        // can no longer write to the status line set below.
        QVERIFY(spin_until([&] { return f.shows(id_range(11, 16)) && f.page->runner().tasks().size() == 1; }, 5s));
        const QString status = QStringLiteral("the next dialog's own status");
        // A text the page would not produce itself, so any later write to the status line is
        // noticed.
        f.page->ui().chat_subtitle->setText(status);
        f.server.held.clear();
        // Once the runner is idle the late reload has ended, and whatever it would have changed
        // has had its chance.
        QVERIFY(spin_until([&] { return f.page->runner().is_idle(); }, 3s));
        spin_for(50ms);
        QCOMPARE(f.subtitle(), status);
        QCOMPARE(f.page->current_peer_id(), 102);
        QCOMPARE(f.shown_ids(), id_range(11, 16));
    }

    // Users, groups and channels can share a number: only the open dialog's full identity names it.
    void only_the_full_identity_names_the_open_dialog_data() {
        QTest::addColumn<QString>("named");
        QTest::addColumn<bool>("is_open");
        QTest::newRow("its reference") << QStringLiteral("User:101") << true;
        QTest::newRow("a channel of the same number") << QStringLiteral("Channel:101") << false;
        QTest::newRow("the bare number") << QStringLiteral("101") << false;
        QTest::newRow("no reference") << QString() << false;
    }
    void only_the_full_identity_names_the_open_dialog() {
        QFETCH(QString, named);
        QFETCH(bool, is_open);
        ChatFixture f;
        f.server.rows.insert(QStringLiteral("User:101"), make_rows(1, 5));
        QVERIFY(f.open_and_load(101, id_range(1, 5)));
        // The number passed is 101 in each case, so the reference alone decides; a match by number
        // would accept all four.
        QCOMPARE(f.page->chat().designates_open_dialog(SESSION, named, 101), is_open);

        // The grown history of the open dialog is ready in the service even in the negative cases.
        // If a wrong name were accepted, row 6 would appear.
        f.page->message_service()->remember_history(SESSION, QStringLiteral("User:101"), make_rows(1, 6));
        if (!named.isEmpty() && named != QLatin1String("User:101"))
            f.page->message_service()->remember_history(SESSION, named, make_rows(1, 6));
        Q_EMIT f.page->history_rows_changed(SESSION, named);
        if (is_open) {
            QVERIFY(spin_until([&] { return f.shows(id_range(1, 6)); }, 3s));
        } else {
            spin_for(150ms);
            QCOMPARE(f.shown_ids(), id_range(1, 5));
            // A signal for another name must not refresh the page's store either, though the
            // service already has six rows.
            QCOMPARE(ids_of(f.cached(101)), id_range(1, 5));
        }
    }

    // ---- Changes made elsewhere ----

    void history_rows_changed_redraws_only_the_open_dialog() {
        ChatFixture f;
        f.server.rows.insert(QStringLiteral("User:101"), make_rows(1, 5));
        QVERIFY(f.open_and_load(101, id_range(1, 5)));
        const int renders = f.page->message_view()->full_render_count;

        // Two near misses: another dialog of the same account, then the same reference under
        // another account. Both parts have to match before the view reacts.
        f.page->message_service()->remember_history(SESSION, QStringLiteral("User:102"), make_rows(50, 60));
        Q_EMIT f.page->history_rows_changed(SESSION, QStringLiteral("User:102"));
        f.page->message_service()->remember_history(QStringLiteral("other"), QStringLiteral("User:101"), make_rows(70, 71));
        Q_EMIT f.page->history_rows_changed(QStringLiteral("other"), QStringLiteral("User:101"));
        spin_for(100ms);
        QCOMPARE(f.shown_ids(), id_range(1, 5));
        // A needless redraw would leave the same ids on screen, so the render count is compared
        // too.
        QCOMPARE(f.page->message_view()->full_render_count, renders);

        // The open dialog grew by one: appended without a full render.
        QList<MessageRow> grown = make_rows(1, 6);
        // Index 2 is row 3, which is already drawn. Its new read mark must reach the existing
        // bubble even though only row 6 is appended.
        grown[2].peer_read = true;
        f.page->message_service()->remember_history(SESSION, QStringLiteral("User:101"), grown);
        Q_EMIT f.page->history_rows_changed(SESSION, QStringLiteral("User:101"));
        QVERIFY(spin_until([&] { return f.shows(id_range(1, 6)); }, 3s));
        QCOMPARE(f.page->message_view()->full_render_count, renders);
        QCOMPARE(f.page->message_view()->bubble_at(2)->read_label->text(), QStringLiteral("√√"));

        // Dropped caches of the account: the view forgets its rows of it.
        f.page->store().set_history(QStringLiteral("other"), 5, make_rows(1, 2));
        Q_EMIT f.page->account_caches_dropped(SESSION);
        QVERIFY(f.cached(101).isEmpty());
        // What remains is the entry set just above for "other". It also shows that the two foreign
        // signals earlier left no history in the page's store.
        QCOMPARE(f.page->store().histories().size(), size_t(1));
    }

    // ---- Header and prefetch ----

    void presence_and_identity_fill_the_header() {
        ChatFixture f;
        // Presence and profile are awaited one after the other below, so each part of the header
        // is checked against its own answer.
        f.page->open_dialogs().set_peer_presence_fetcher([](QString, QString, OpContext) -> QCoro::Task<PeerPresence> {
            co_return PeerPresence{QStringLiteral("最后在线"), QStringLiteral("12-01 10:00"), {}};
        });
        f.page->open_dialogs().set_peer_profile_fetcher([](QString, QString, OpContext) -> QCoro::Task<PeerProfile> {
            PeerProfile profile;
            profile.type = QStringLiteral("user");
            profile.username = QStringLiteral("@buyer");
            co_return profile;
        });
        f.server.rows.insert(QStringLiteral("User:101"), make_rows(1, 3));
        // Before any identity is known the line takes no room.
        QVERIFY(!f.page->ui().chat_identity->isVisibleTo(f.page.get()));
        QVERIFY(f.open_and_load(101, id_range(1, 3)));
        // Loading the messages alone must not fill the identity line: it is either still hidden or
        // has no text to show.
        QVERIFY(!f.page->ui().chat_identity->isVisible() || f.page->ui().chat_identity->toolTip().isEmpty());
        f.end_interaction();
        await_task(OpenDialogController::refresh_presence(QPointer<OpenDialogController>(&f.page->open_dialogs()), OpContext()));
        // The two parts of the presence, "last online" and the time, are joined by a middle dot.
        QCOMPARE(f.subtitle(), QStringLiteral("最后在线 · 12-01 10:00"));
        await_task(OpenDialogController::refresh_chat_identity(QPointer<OpenDialogController>(&f.page->open_dialogs()), OpContext()));
        QCOMPARE(f.page->ui().chat_identity->toolTip(), QStringLiteral("@buyer"));
        QVERIFY(f.page->ui().chat_identity->isVisibleTo(f.page.get()));
    }

    void prefetch_fills_the_service_cache_while_no_dialog_is_open() {
        ChatFixture f;
        // The list has traps: 102 appears twice with different unread counts, and one row has the
        // number 0. Still only one request may come out of it.
        QList<DialogListRow> rows{dialog(101), dialog(102, false, 3), dialog(103), dialog(0), dialog(102, false, 1)};
        // Row 103 gets a later date than 101 and so ranks before it. Row 102 has no date and comes
        // first through its unread messages.
        rows[0].date = QDateTime::fromSecsSinceEpoch(1000, Qt::UTC);
        rows[2].date = QDateTime::fromSecsSinceEpoch(3000, Qt::UTC);
        for (qint64 id : {101, 102, 103})
            f.server.rows.insert(QStringLiteral("User:%1").arg(id), make_rows(id * 10, id * 10 + 20));
        // The default fetcher would fill the service's cache; the fake one fills it the same way.
        f.page->open_dialogs().set_history_fetcher([&f](WorkbenchPage::HistoryRequest request) {
            return fake_history_remembered(&f.server, f.page->message_service(), std::move(request));
        });
        // Of the two chosen dialogs 103 is already cached, so a single fetch is left.
        f.page->message_service()->remember_history(SESSION, QStringLiteral("User:103"), make_rows(1, 2));
        f.end_interaction();
        f.page->schedule_history_prefetch(SESSION, f.page->chat().dialog_request_id(), rows);
        QVERIFY(spin_until([&] { return f.server.requests.size() == 1 && f.page->runner().is_idle(); }, 4s));
        // Unread first, then the newest: 102 and 103; 103 was cached already.
        QCOMPARE(f.server.requests.first().reference, QStringLiteral("User:102"));
        QCOMPARE(f.server.requests.first().limit, 8);
        // The server holds 21 rows for 102, ids 1020 to 1040, and the limit of 8 keeps the newest
        // of them.
        QCOMPARE(f.page->message_service()->memory_history(SESSION, QStringLiteral("User:102")).size(), 8);

        // With a dialog open nothing is prefetched.
        f.server.requests.clear();
        // Emptied so that the prefetch would again have dialogs to fetch; with full caches the
        // silence below would prove nothing.
        f.page->message_service()->invalidate_history(SESSION);
        QVERIFY(f.open_and_load(101, id_range(1010, 1030)));
        // Forgets the requests of the open itself, so whatever is recorded from here on would be a
        // prefetch.
        f.server.requests.clear();
        f.page->schedule_history_prefetch(SESSION, f.page->chat().dialog_request_id(), rows);
        spin_for(1200ms);
        QVERIFY(f.server.requests.isEmpty());
    }

    // ---- The rules as functions ----

    void chat_history_rows() {
        // A mark confirmed in the cache outlives a fresh row that says unread, while a row unread
        // in both stays unread.
        QList<MessageRow> cached = make_rows(1, 3);
        cached[0].peer_read = true;
        QList<MessageRow> fresh = make_rows(1, 4);
        QVERIFY(keep_confirmed_read_marks(cached, fresh).at(0).peer_read);
        QVERIFY(!keep_confirmed_read_marks(cached, fresh).at(1).peer_read);
        // With an empty cache all warmed rows are taken, unlike the warming of a filled cache,
        // which adds none.
        QCOMPARE(merge_warmed_rows({}, fresh).size(), 4);

        QList<MessageRow> emoji = make_rows(1, 1);
        // Two custom emoji but one preview: a single missing preview is enough to need warming.
        // Emoji count as fast to warm, the videos below do not.
        emoji[0].custom_emoji_count = 2;
        emoji[0].custom_emoji_previews = {QStringLiteral("/a.png")};
        QVERIFY(history_needs_warming(emoji));
        QVERIFY(history_warms_fast(emoji));
        // Only the last 12 rows count.
        QList<MessageRow> old_media = make_rows(1, 13);
        // Of 13 rows index 0 falls just outside the last 12, and index 1, set next, is the oldest
        // that counts. The pair pins down the exact border.
        old_media[0].media_kind = QStringLiteral("video");
        QVERIFY(!history_needs_warming(old_media));
        old_media[1].media_kind = QStringLiteral("video");
        QVERIFY(history_needs_warming(old_media));
        QVERIFY(!history_warms_fast(old_media));

        DialogRow person;
        // For a private person only the username identifies: when it is cleared the result is
        // empty, although a public link is set.
        person.is_private = true;
        person.username = QStringLiteral("@someone");
        person.public_link = QStringLiteral("t.example/someone");
        QCOMPARE(format_chat_identity(person), QStringLiteral("@someone"));
        person.username.clear();
        QCOMPARE(format_chat_identity(person), QString());
        DialogRow group;
        // A group falls back to its link, with the surrounding blanks removed. A name passed as
        // the third argument goes before the link and gets the missing "@".
        group.public_link = QStringLiteral(" t.example/group ");
        QCOMPARE(format_chat_identity(group), QStringLiteral("t.example/group"));
        QCOMPARE(format_chat_identity(group, true, QStringLiteral("owner")), QStringLiteral("@owner"));
    }
};

// Generates main(), which runs each private slot as a test and calls a slot ending in _data first
// to supply its rows. The moc include must follow because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_MAIN(TestWorkbenchChat)
#include "test_workbench_chat.moc"
