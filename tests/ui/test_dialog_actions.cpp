// The dialog search box's lookup and the dialog rows' context menu with its actions, over fake
// server calls and a preference store in memory.
#include "core/app_error.h"
#include "core/dispatcher.h"
#include "ui/message_box_seam.h"
#include "ui/workbench/chat_context.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/dialog_actions_controller.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/live_update_controller.h"
#include "ui/workbench/operation_runner.h"

#include "support/coro_harness.h"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;

namespace {

// Both the store and the chat state are set up under this one account name, so a lookup under any
// other name would find neither rows nor preferences.
const QString SESSION = QStringLiteral("acc");

// Builds a row the way the list holds it: the key joins kind and id, so ("User", 101) gives
// "User:101", the same form the server call logs and the live update use to address the dialog.
DialogListRow dialog_row(qint64 id, const QString &kind, const QString &title, const QString &username = {},
                         bool bot = false) {
    DialogListRow r;
    r.peer_id = id;
    r.peer_key = QStringLiteral("%1:%2").arg(kind).arg(id);
    r.title = title;
    // Bots count as private too, since their kind is also "User"; is_bot is what sets them apart,
    // and the menu table depends on that difference.
    r.is_private = kind == QLatin1String("User");
    r.is_bot = bot;
    r.username = username;
    if (!username.isEmpty()) {
        r.public_link = r.is_private ? QString() : QStringLiteral("https://t.me/") + username;
        r.display_identity = r.is_private ? QStringLiteral("@") + username : r.public_link;
    }
    // The id is subtracted from a fixed moment, so a smaller id is newer: 101 is one second
    // younger than 102. Tests on ordering rely on this. Ids above the base give a moment before
    // 1970, which is still a valid date.
    r.date = QDateTime::fromSecsSinceEpoch(1767225600 - id, QTimeZone::utc());
    return r;
}

// Wires real controllers, store and chat state to fake hooks that write into plain fields. A test
// calls an action, waits with settle or spin_until, then compares those fields. The controllers
// keep raw pointers to the members, so the order of declaration matters: actions comes after
// runner, store, chat and dialogs and is therefore destroyed before them.
struct ActionsFixture {
    OperationRunner runner{std::make_shared<OperationDispatcher>(4)};
    ChatStore store{80};
    ChatContext chat;
    // The stored preferences (what the database would hold).
    QHash<qint64, DialogPref> saved;
    // The hook captures the fixture and reads `saved` when it is called, so preferences saved
    // later in a test are seen by the next load.
    DialogListController dialogs{prefs_hooks(), &store, &chat};
    std::unique_ptr<DialogActionsController> actions;
    // What the fakes saw and answer.
    QStringList searches;
    QList<DialogRow> server_rows;
    // Makes the search, mute, block and delete hooks throw. Saving a preference is not affected,
    // so a preference found after a failure would show that the controller saved without waiting
    // for the server.
    bool server_fails = false;
    QStringList server_calls;  // "mute:User:1:1", "block:User:1:1", "delete:User:1"
    QList<qint64> alerts_cleared;
    QList<qint64> opened;
    QString status;
    QString subtitle;
    QString copied;
    int box_cleared = 0;
    int closed = 0;

    // The list is taken by value so that it lives in the coroutine frame; a reference to the
    // temporary from saved.values() would dangle once the caller returned.
    static QCoro::Task<QList<DialogPref>> stored(QList<DialogPref> records) { co_return records; }
    DialogListHooks prefs_hooks() {
        DialogListHooks hooks;
        hooks.load_dialog_prefs = [this](QString) { return stored(saved.values()); };
        return hooks;
    }

    ActionsFixture() {
        DialogActionsController::Hooks hooks;
        // The query is logged before the failure is thrown, so a failed lookup still counts as
        // asked. The entry joins query and limit, as in "@zhangwei_88/5".
        hooks.search_entities = [this](QString, QString query, int limit, OpContext) -> QCoro::Task<QList<DialogRow>> {
            searches << QStringLiteral("%1/%2").arg(query).arg(limit);
            if (server_fails)
                throw AppError(QStringLiteral("网络连接失败"));
            co_return server_rows;
        };
        // Unlike the search hook, this one throws before it logs, as do the block and delete hooks
        // below: an entry in server_calls means the server accepted the change. The flag prints as
        // 1 or 0, so muting user 101 logs "mute:User:101:1".
        hooks.set_mute = [this](QString, QVariant peer, bool muted, OpContext) -> QCoro::Task<void> {
            if (server_fails)
                throw AppError(QStringLiteral("网络连接失败"));
            server_calls << QStringLiteral("mute:%1:%2").arg(peer.toString()).arg(muted);
            co_return;
        };
        hooks.set_blocked = [this](QString, QVariant peer, bool blocked, OpContext) -> QCoro::Task<void> {
            if (server_fails)
                throw AppError(QStringLiteral("网络连接失败"));
            server_calls << QStringLiteral("block:%1:%2").arg(peer.toString()).arg(blocked);
            co_return;
        };
        hooks.delete_dialog = [this](QString, QVariant peer, OpContext) -> QCoro::Task<void> {
            if (server_fails)
                throw AppError(QStringLiteral("网络连接失败"));
            server_calls << QStringLiteral("delete:%1").arg(peer.toString());
            co_return;
        };
        // Acts as the database: it starts from the saved record, or a default one, and overwrites
        // just the fields the change carries. Muting a pinned dialog therefore keeps its pin. The
        // merged record goes back to the controller.
        hooks.save_pref = [this](QString session, qint64 peer_id,
                                 DialogActionsController::PrefChange change) -> QCoro::Task<std::optional<DialogPref>> {
            DialogPref pref = saved.value(peer_id);
            pref.session_name = session;
            pref.peer_id = peer_id;
            if (change.pinned)
                pref.pinned = *change.pinned;
            if (change.muted)
                pref.muted = *change.muted;
            if (change.blocked)
                pref.blocked = *change.blocked;
            if (change.hidden)
                pref.hidden = *change.hidden;
            saved.insert(peer_id, pref);
            co_return pref;
        };
        hooks.show_status = [this](const QString &text) { status = text; };
        hooks.show_subtitle = [this](const QString &text) { subtitle = text; };
        // Emptying the box has to reach the list controller as well, otherwise its filter would
        // stay on the old query and the list would not return to four rows.
        hooks.clear_search_box = [this] {
            ++box_cleared;
            dialogs.set_search_text(QString());
        };
        hooks.open_row = [this](const DialogListRow &row) { opened << row.peer_id; };
        hooks.clear_alert = [this](const QString &, qint64 peer) { alerts_cleared << peer; };
        // Opening a default row is how the chat state is left with no dialog; the counter lets a
        // test tell one close from several.
        hooks.close_open_dialog = [this] {
            ++closed;
            chat.open_dialog(DialogListRow());
        };
        hooks.copy_text = [this](const QString &text) { copied = text; };
        actions = std::make_unique<DialogActionsController>(&runner, &chat, &store, &dialogs, hooks);
        // The session is selected and its preferences are marked as loaded before any row is
        // shown, so the rows are decorated for this account with nothing pinned, muted or hidden.
        chat.select_session(SESSION);
        store.mark_prefs_loaded(SESSION);
        const QList<DialogListRow> rows{
            dialog_row(101, QStringLiteral("User"), QStringLiteral("张伟"), QStringLiteral("zhangwei_88")),
            dialog_row(102, QStringLiteral("User"), QStringLiteral("张小明")),
            dialog_row(103, QStringLiteral("User"), QStringLiteral("Lead Radar"), QStringLiteral("lead_radar_bot"), true),
            dialog_row(1800000001, QStringLiteral("Channel"), QStringLiteral("跨境客户线索 Leads Hub"),
                       QStringLiteral("leads_hub_demo")),
        };
        // The rows go to both places because the store is the account's cache while the controller
        // holds what is on screen; actions are expected to keep the two in step.
        store.set_dialogs(SESSION, rows);
        dialogs.show_dialog_rows(rows);
    }

    // Waits until the runner has no work left, up to five seconds. The id matters just for being
    // zero, which means no operation was started and there is nothing to wait for; another value
    // waits for everything that is queued.
    bool settle(quint64 op) {
        if (op == 0)
            return true;
        return test_support::spin_until([&] { return runner.is_idle(); }, 5s);
    }
    // Does what typing and confirming in the box does: the text reaches the list filter first,
    // then the lookup starts. The lookup must return an operation id even for plain text that
    // stays local.
    void search(const QString &query) {
        dialogs.set_search_text(query);
        const quint64 op = actions->request_search_dialogs(query);
        QVERIFY(op != 0);
        QVERIFY(settle(op));
    }
    // Lists the texts of a freshly built menu without its separators, so the positions tests use,
    // such as 3 for pinning and 5 for blocking, count real entries. `enabled` is filled in step
    // with the texts and is not cleared first.
    QStringList menu_entries(const DialogListRow &row, QList<bool> *enabled = nullptr) {
        std::unique_ptr<QMenu> menu(actions->build_context_menu(row, nullptr));
        QStringList texts;
        // No menu at all reads as an empty list, which is the expected answer for a row without a
        // peer id.
        if (!menu)
            return texts;
        for (QAction *action : menu->actions()) {
            if (action->isSeparator())
                continue;
            texts << action->text();
            if (enabled)
                enabled->append(action->isEnabled());
        }
        return texts;
    }
    // Finds the entry by its exact text and fails the test when it is missing, so a changed label
    // shows up here rather than as an action that did nothing.
    void trigger(const DialogListRow &row, const QString &text) {
        std::unique_ptr<QMenu> menu(actions->build_context_menu(row, nullptr));
        QVERIFY(menu);
        for (QAction *action : menu->actions())
            if (action->text() == text) {
                action->trigger();
                // Actions may run from the event loop after the signal has returned. Spinning here
                // lets them run while the menu still exists; it is deleted on return.
                test_support::spin_for(std::chrono::milliseconds(50));
                return;
            }
        QFAIL(qPrintable(QStringLiteral("no entry ") + text));
    }
    // Looks in the account's cached rows first and falls back on the rows on screen, so it still
    // finds a dialog after an action has dropped the cache. An unknown id gives a default row.
    DialogListRow row_of(qint64 id) const {
        for (const DialogListRow &r : store.dialogs(SESSION))
            if (r.peer_id == id)
                return r;
        for (const DialogListRow &r : dialogs.dialog_rows())
            if (r.peer_id == id)
                return r;
        return {};
    }
};

// Answers yes to message boxes for as long as the caller keeps the returned object, and notes each
// as "title|text". The caller's list must outlive the responder, because just its address is
// captured.
ScopedMessageBoxResponder answer_yes(QStringList *asked) {
    return ScopedMessageBoxResponder([asked](const MessageBoxRequest &request) {
        asked->append(request.title + QLatin1Char('|') + request.text);
        return QMessageBox::Yes;
    });
}

}  // namespace

// Each test builds its own fixture, so no saved preference or log carries over. The slots ending
// in _data fill the table for the slot of the same name, which then runs once per row.
class TestDialogActions : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void lookup_table_data();
    void lookup_table();
    void failed_server_lookup_keeps_local_matches();
    void menu_entries_data();
    void menu_entries();
    void copy_entries();
    void pin_is_local_and_reorders();
    void mute_asks_the_server_first();
    void failed_mute_changes_nothing();
    void block_asks_and_saves();
    void delete_hides_and_closes_the_open_dialog();
    void menu_closing_under_the_question_keeps_its_row();
};

// Which queries ask the server, what the list then shows and when the single hit opens.
void TestDialogActions::lookup_table_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("server_answers");  // the server finds Mia (a dialog not in the list)
    QTest::addColumn<bool>("asks_server");
    QTest::addColumn<QList<qint64>>("shown");
    QTest::addColumn<qint64>("opened");  // 0: nothing opens
    const qint64 mia = 7200000006;
    // The server would offer Mia here, so her absence from the result proves that it was not
    // asked. The character occurs in the titles of 101 and 102, and two hits open nothing.
    QTest::newRow("plain text: local only, never the server") << QStringLiteral("张") << true << false
                                                              << QList<qint64>{101, 102} << qint64(0);
    QTest::newRow("@name found locally opens it") << QStringLiteral("@zhangwei_88") << false << true
                                                  << QList<qint64>{101} << qint64(101);
    QTest::newRow("public link of a group") << QStringLiteral("https://t.me/leads_hub_demo") << false << true
                                            << QList<qint64>{1800000001} << qint64(1800000001);
    QTest::newRow("http link too") << QStringLiteral("http://t.me/zhangwei_88") << false << true
                                   << QList<qint64>{101} << qint64(101);
    // Scheme and trailing slash are both optional: "t.me/leads_hub_demo/" has to lead to the same
    // channel as the full link above.
    QTest::newRow("bare host link") << QStringLiteral("t.me/leads_hub_demo/") << false << true
                                    << QList<qint64>{1800000001} << qint64(1800000001);
    QTest::newRow("number") << QStringLiteral("102") << false << true << QList<qint64>{102} << qint64(102);
    QTest::newRow("server hit not in the list opens") << QStringLiteral("@mia_chen_sg") << true << true
                                                      << QList<qint64>{mia} << mia;
    // The local match and Mia from the server are merged before counting, so a sure local hit no
    // longer opens by itself once there are two candidates.
    QTest::newRow("two hits only list") << QStringLiteral("@zhangwei_88") << true << true
                                        << QList<qint64>{mia, 101} << qint64(0);
}

void TestDialogActions::lookup_table() {
    QFETCH(QString, query);
    QFETCH(bool, server_answers);
    QFETCH(bool, asks_server);
    QFETCH(QList<qint64>, shown);
    QFETCH(qint64, opened);
    ActionsFixture f;
    if (server_answers) {
        // Assigning to DialogRow cuts off what belongs to the list row alone, since the server
        // hook answers with the plain type.
        DialogRow mia = dialog_row(7200000006, QStringLiteral("User"), QStringLiteral("Mia Chen"),
                                   QStringLiteral("mia_chen_sg"));
        f.server_rows = {mia};
    }
    f.search(query);
    QCOMPARE(!f.searches.isEmpty(), asks_server);
    // The query reaches the server as typed, links and "@" included, exactly once and with limit
    // 5.
    if (asks_server)
        QCOMPARE(f.searches, QStringList{query + QStringLiteral("/5")});
    if (opened != 0) {
        QCOMPARE(f.opened, QList<qint64>{opened});
        QCOMPARE(f.box_cleared, 1);
        // The whole list is back once the box is emptied.
        QCOMPARE(f.dialogs.dialog_rows().size(), 4);
    } else {
        QVERIFY(f.opened.isEmpty());
        QCOMPARE(f.box_cleared, 0);
        QList<qint64> ids;
        for (const DialogListRow &r : f.dialogs.dialog_rows())
            ids << r.peer_id;
        // Both sides are sorted because this table is about which dialogs are found; their order
        // is not part of the check.
        std::sort(ids.begin(), ids.end());
        std::sort(shown.begin(), shown.end());
        QCOMPARE(ids, shown);
    }
    // The count covers local and server hits together and is also set when the hit was opened: 1
    // after a single match, 2 for the pair with Mia.
    QCOMPARE(f.subtitle, QStringLiteral("找到 %1 个相关会话").arg(shown.size()));
}

// The error from the server must not cost the operator the local result: 101 still opens, the
// subtitle still counts one, and the server is asked once without a retry.
void TestDialogActions::failed_server_lookup_keeps_local_matches() {
    ActionsFixture f;
    f.server_fails = true;
    f.search(QStringLiteral("@zhangwei_88"));
    QCOMPARE(f.opened, QList<qint64>{101});
    QVERIFY(f.subtitle.startsWith(QStringLiteral("找到 1 个")));
    QCOMPARE(f.searches.size(), 1);
}

void TestDialogActions::menu_entries_data() {
    QTest::addColumn<qint64>("peer");
    QTest::addColumn<QStringList>("entries");
    const QStringList head{QStringLiteral("复制会话名称"), QStringLiteral("复制预览文字"), QStringLiteral("复制用户名/链接"),
                           QStringLiteral("置顶到顶部"), QStringLiteral("静音消息")};
    QTest::newRow("private customer: block offered") << qint64(101)
                                                     << head + QStringList{QStringLiteral("拉黑"), QStringLiteral("删除会话")};
    // Dialog 103 is private like 101, so the missing block entry comes from the bot flag alone.
    QTest::newRow("bot: no block") << qint64(103) << head + QStringList{QStringLiteral("删除会话")};
    QTest::newRow("group: no block") << qint64(1800000001) << head + QStringList{QStringLiteral("删除会话")};
}

void TestDialogActions::menu_entries() {
    QFETCH(qint64, peer);
    QFETCH(QStringList, entries);
    ActionsFixture f;
    QCOMPARE(f.menu_entries(f.row_of(peer)), entries);
    DialogListRow none;
    QVERIFY(f.menu_entries(none).isEmpty());  // no peer id: no menu
}

void TestDialogActions::copy_entries() {
    ActionsFixture f;
    QList<bool> enabled;
    DialogListRow bare = f.row_of(102);  // no username, no preview
    f.menu_entries(bare, &enabled);
    // The first three entries copy title, preview and identity. Dialog 102 has just a title, so
    // the other two are shown but disabled.
    QCOMPARE(enabled.mid(0, 3), (QList<bool>{true, false, false}));
    DialogListRow full = f.row_of(101);
    // Set on the local copy and not in the store: the menu has to work from the row it is handed.
    full.preview = QStringLiteral("在吗？");
    enabled.clear();
    f.menu_entries(full, &enabled);
    QCOMPARE(enabled.mid(0, 3), (QList<bool>{true, true, true}));
    f.trigger(full, QStringLiteral("复制用户名/链接"));
    QCOMPARE(f.copied, QStringLiteral("@zhangwei_88"));
    QCOMPARE(f.status, QStringLiteral("已复制用户名/链接"));
    f.trigger(full, QStringLiteral("复制会话名称"));
    QCOMPARE(f.copied, QStringLiteral("张伟"));
}

void TestDialogActions::pin_is_local_and_reorders() {
    ActionsFixture f;
    // Dialog 102 is a second older than 101, so by date it could not come first; its place at the
    // top comes from the pin.
    f.trigger(f.row_of(102), QStringLiteral("置顶到顶部"));
    // A triggered menu entry hands back no operation id, so the status text is the sign that the
    // save went through.
    QVERIFY(test_support::spin_until([&] { return f.status == QStringLiteral("已置顶会话"); }, 5s));
    QVERIFY(f.server_calls.isEmpty());
    QCOMPARE(f.dialogs.dialog_rows().first().peer_id, qint64(102));
    QVERIFY(f.dialogs.dialog_rows().first().pinned);
    QCOMPARE(f.menu_entries(f.row_of(102)).at(3), QStringLiteral("取消置顶"));
}

void TestDialogActions::mute_asks_the_server_first() {
    ActionsFixture f;
    DialogListRow row = f.row_of(101);
    // Unread messages are put into the store and the shown list alike, so that the zero expected
    // after muting is a real change.
    row.unread = 3;
    QList<DialogListRow> rows = f.store.dialogs(SESSION);
    rows[0] = row;
    f.store.set_dialogs(SESSION, rows);
    f.dialogs.show_dialog_rows(rows);
    QVERIFY(f.settle(f.actions->toggle_dialog_mute(row)));
    QCOMPARE(f.server_calls, QStringList{QStringLiteral("mute:User:101:1")});
    QVERIFY(f.saved.value(101).muted);
    QCOMPARE(f.alerts_cleared, QList<qint64>{101});
    QCOMPARE(f.row_of(101).unread, 0);
    QCOMPARE(f.status, QStringLiteral("已静音会话"));
}

void TestDialogActions::failed_mute_changes_nothing() {
    ActionsFixture f;
    f.server_fails = true;
    // The server is asked before anything is saved, so its error leaves no preference, keeps the
    // alert and shows no success text.
    QVERIFY(f.settle(f.actions->toggle_dialog_mute(f.row_of(101))));
    QVERIFY(!f.saved.value(101).muted);
    QVERIFY(f.alerts_cleared.isEmpty());
    QVERIFY(f.status.isEmpty());
}

void TestDialogActions::block_asks_and_saves() {
    ActionsFixture f;
    QStringList asked;
    auto responder = answer_yes(&asked);
    QVERIFY(f.settle(f.actions->toggle_dialog_block(f.row_of(101))));
    QCOMPARE(asked, QStringList{QStringLiteral("黑名单|确认拉黑 张伟 吗？")});
    QCOMPARE(f.server_calls, QStringList{QStringLiteral("block:User:101:1")});
    QVERIFY(f.saved.value(101).blocked);
    QCOMPARE(f.status, QStringLiteral("已拉黑客户"));
    // Position 5 follows the five entries common to all rows; a new entry before it would shift
    // this index.
    QCOMPARE(f.menu_entries(f.row_of(101)).at(5), QStringLiteral("拉出黑名单"));
}

// A deleted dialog leaves the list, closes when it was open and never comes back: not through the
// next live message, not through the search box.
void TestDialogActions::delete_hides_and_closes_the_open_dialog() {
    ActionsFixture f;
    QStringList asked;
    auto responder = answer_yes(&asked);
    f.chat.open_dialog(f.row_of(101));
    QVERIFY(f.settle(f.actions->request_delete_dialog(f.row_of(101))));
    QCOMPARE(asked, QStringList{QStringLiteral("删除会话|确认删除 张伟 吗？此操作会同步删除云端私聊。")});
    QCOMPARE(f.server_calls, QStringList{QStringLiteral("delete:User:101")});
    // The saved hidden mark outlasts the delete call, and the two steps below show that neither a
    // live message nor a lookup gets past it.
    QVERIFY(f.saved.value(101).hidden);
    QCOMPARE(f.closed, 1);
    QCOMPARE(f.status, QStringLiteral("会话已删除"));
    // The other dialogs stay listed.
    QList<qint64> left;
    for (const DialogListRow &r : f.dialogs.dialog_rows())
        left << r.peer_id;
    std::sort(left.begin(), left.end());
    QCOMPARE(left, (QList<qint64>{102, 103, 1800000001}));

    // A message from the deleted dialog.
    LiveUpdateController live(&f.store, &f.chat, &f.dialogs, {});
    DialogPreviewUpdate update;
    update.session = SESSION;
    update.peer_id = 101;
    update.peer_key = QStringLiteral("User:101");
    update.title = QStringLiteral("张伟");
    update.preview = QStringLiteral("还在吗");
    live._update_dialog_preview(update);
    test_support::spin_for(100ms);
    // Runs reorderings that are still waiting, so the check looks at the final list and not at one
    // the message has yet to reach.
    live.flush_resorts();
    for (const DialogListRow &r : f.dialogs.dialog_rows())
        QVERIFY(r.peer_id != 101);

    // The server still knows the name; the lookup leaves the row out.
    f.server_rows = {dialog_row(101, QStringLiteral("User"), QStringLiteral("张伟"), QStringLiteral("zhangwei_88"))};
    f.search(QStringLiteral("@zhangwei_88"));
    QVERIFY(f.opened.isEmpty());
    QCOMPARE(f.subtitle, QStringLiteral("找到 0 个相关会话"));

    // A group's question says what leaves.
    asked.clear();
    // The text is checked straight after the call with no wait, so a direct request asks at once,
    // unlike the same action started from a menu.
    f.actions->request_delete_dialog(
        dialog_row(1800000001, QStringLiteral("Channel"), QStringLiteral("跨境客户线索 Leads Hub")));
    QCOMPARE(asked, QStringList{QStringLiteral("删除会话|确认删除 跨境客户线索 Leads Hub 吗？群/频道/机器人会从本账号会话列表移除。")});
}

// The menu closes (and is deleted) while the question box is up, as a popup menu does: the action
// still deletes the row it was opened on, and only that one.
void TestDialogActions::menu_closing_under_the_question_keeps_its_row() {
    ActionsFixture f;
    // The QPointer turns null when the responder deletes the menu, so nothing here deletes it
    // twice or touches it afterwards.
    QPointer<QMenu> menu(f.actions->build_context_menu(f.row_of(102), nullptr));
    QVERIFY(menu);
    QStringList asked;
    ScopedMessageBoxResponder responder([&](const MessageBoxRequest &request) {
        asked << request.text;
        delete menu.data();
        return QMessageBox::Yes;
    });
    for (QAction *action : menu->actions())
        if (action->text() == QStringLiteral("删除会话"))
            action->trigger();
    // Not inside the menu's signal: the question comes once the menu is gone.
    QVERIFY(asked.isEmpty());
    QVERIFY(test_support::spin_until([&] { return !asked.isEmpty(); }, 5s));
    // The menu gave no operation id; any non-zero number makes settle wait until the runner is
    // idle.
    QVERIFY(f.settle(1));
    QCOMPARE(asked, QStringList{QStringLiteral("确认删除 张小明 吗？此操作会同步删除云端私聊。")});
    QCOMPARE(f.server_calls, QStringList{QStringLiteral("delete:User:102")});
    QList<qint64> left;
    for (const DialogListRow &r : f.dialogs.dialog_rows())
        left << r.peer_id;
    std::sort(left.begin(), left.end());
    QCOMPARE(left, (QList<qint64>{101, 103, 1800000001}));
}

QTEST_MAIN(TestDialogActions)
#include "test_dialog_actions.moc"
