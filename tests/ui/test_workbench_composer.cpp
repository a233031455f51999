// The composer on the workbench page: the keys, the pending row of a send and its swap for the
// server's message, echoes, what a send takes at the key press, dropped files, failed sends and
// sends of unknown outcome, the message menu, drafts per dialog and read-only dialogs.

#include "core/app_error.h"
#include "core/async/timing.h"
#include "core/paths.h"
#include "services/message_service.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/temp_root.h"
#include "ui/message_box_seam.h"
#include "ui/widgets/gentle_page_list.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/composer_controller.h"
#include "ui/workbench/composer_text_edit.h"
#include "ui/workbench/message_bubble.h"
#include "ui/workbench/message_list_view.h"
#include "ui/workbench/pending_message_rows.h"
#include "ui/workbench/workbench_page.h"

#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;
using test_support::spin_for;
using test_support::spin_until;

namespace {

const QString SESSION = QStringLiteral("acc000");
const QString OTHER_SESSION = QStringLiteral("acc001");

MessageRow make_row(qint64 id, bool out = true, const QString &text = {}) {
    MessageRow row;
    row.id = id;
    row.out = out;
    row.text = text.isEmpty() ? QStringLiteral("message %1").arg(id) : text;
    row.date = QDateTime::currentDateTimeUtc();
    return row;
}

QList<MessageRow> make_rows(qint64 first, qint64 last) {
    QList<MessageRow> rows;
    for (qint64 id = first; id <= last; ++id)
        rows.append(make_row(id));
    return rows;
}

QList<qint64> ids_of(const QList<MessageRow> &rows) {
    QList<qint64> ids;
    for (const MessageRow &row : rows)
        ids.append(row.id);
    return ids;
}

QString ref_of(qint64 peer_id) { return QStringLiteral("User:%1").arg(peer_id); }

DialogListRow dialog(qint64 peer_id, TlObject entity = {}) {
    DialogListRow row;
    row.peer_id = peer_id;
    row.peer_key = entity.is("channel") ? QStringLiteral("Channel:%1").arg(peer_id) : ref_of(peer_id);
    row.title = QStringLiteral("dialog %1").arg(peer_id);
    row.display_identity = QStringLiteral("known");
    row.entity = entity;
    return row;
}

// The sending calls as a test sees them: what was asked, in which order, whether two overlapped,
// and how each answers.
struct FakeSender {
    enum Mode { Ok, Fail, UnknownAfterLeaving, UnknownBeforeLeaving };
    struct Call {
        QString kind;  // "text", "files", "edit", "pin", "delete"
        QString session;
        QString reference;
        QString text;
        qint64 id = 0;  // reply-to for sends, the message for the others
        QStringList files;
    };
    QList<Call> calls;
    bool held = false;
    Mode mode = Ok;
    qint64 next_id = 501;
    int in_flight = 0;
    int max_in_flight = 0;
};

QCoro::Task<void> fake_wait(FakeSender *fake) {
    ++fake->in_flight;
    fake->max_in_flight = std::max(fake->max_in_flight, fake->in_flight);
    while (fake->held)
        co_await sleep_for(5ms);
    --fake->in_flight;
}

QCoro::Task<TlObject> fake_answer(FakeSender *fake, std::shared_ptr<RequestLedger> ledger, QByteArray method) {
    co_await fake_wait(fake);
    switch (fake->mode) {
    case FakeSender::Fail:
        throw AppError(QStringLiteral("对方账号不可用"));
    case FakeSender::UnknownAfterLeaving:
        if (ledger)
            ledger->note(QString::fromLatin1(method));
        throw OutcomeUnknownError();
    case FakeSender::UnknownBeforeLeaving:
        throw OutcomeUnknownError();
    case FakeSender::Ok:
        break;
    }
    if (ledger)
        ledger->note(QString::fromLatin1(method));
    co_return TlObject("message", {{"id", int(fake->next_id++)},
                                   {"date", int(QDateTime::currentSecsSinceEpoch())}});
}

QCoro::Task<QList<TlObject>> fake_files_answer(FakeSender *fake, std::shared_ptr<RequestLedger> ledger) {
    TlObject sent = co_await fake_answer(fake, std::move(ledger), "messages.sendMedia");
    co_return QList<TlObject>{sent};
}

ComposerController::Sender fake_sender(FakeSender *fake) {
    ComposerController::Sender sender;
    sender.send_text = [fake](QString session, QString reference, QString text, int reply_to,
                              std::shared_ptr<RequestLedger> ledger) {
        fake->calls.append({QStringLiteral("text"), session, reference, text, reply_to, {}});
        return fake_answer(fake, std::move(ledger), "messages.sendMessage");
    };
    sender.send_files = [fake](QString session, QString reference, QStringList files, QString caption, int reply_to,
                               std::shared_ptr<RequestLedger> ledger) {
        fake->calls.append({QStringLiteral("files"), session, reference, caption, reply_to, files});
        return fake_files_answer(fake, std::move(ledger));
    };
    sender.edit = [fake](QString session, QString reference, qint64 id, QString text) {
        fake->calls.append({QStringLiteral("edit"), session, reference, text, id, {}});
        return fake_answer(fake, nullptr, "messages.editMessage");
    };
    sender.pin = [fake](QString session, QString reference, qint64 id) {
        fake->calls.append({QStringLiteral("pin"), session, reference, {}, id, {}});
        return fake_answer(fake, nullptr, "messages.updatePinnedMessage");
    };
    sender.remove = [fake](QString session, QString reference, qint64 id) {
        fake->calls.append({QStringLiteral("delete"), session, reference, {}, id, {}});
        return fake_answer(fake, nullptr, "messages.deleteMessages");
    };
    return sender;
}

// Histories the page loads: what each reference holds now.
struct FakeHistories {
    QHash<QString, QList<MessageRow>> rows;
};

QCoro::Task<QList<MessageRow>> fake_history(FakeHistories *server, WorkbenchPage::HistoryRequest request) {
    co_return server->rows.value(request.reference);
}

QCoro::Task<QList<DialogRow>> no_dialogs() { co_return QList<DialogRow>(); }
QCoro::Task<QVariantMap> no_state() { co_return QVariantMap(); }

QCoro::Task<void> hold_serial(std::shared_ptr<bool> held) {
    while (*held)
        co_await sleep_for(5ms);
}

struct ComposerFixture {
    test_support::TempRoot root;
    std::shared_ptr<Storage> storage;
    std::unique_ptr<WorkbenchPage> page;
    FakeSender sender;
    FakeHistories histories;
    QList<MessageBoxRequest> boxes;
    std::unique_ptr<ScopedMessageBoxResponder> responder;
    QMessageBox::StandardButton answer = QMessageBox::Yes;

    ComposerFixture() {
        storage = std::make_shared<Storage>(database_path());
        for (const QString &session : {SESSION, OTHER_SESSION}) {
            AccountRecord record;
            record.session_name = session;
            record.account_type = QStringLiteral("workbench");
            record.phone = QStringLiteral("+15550000");
            storage->upsert_session_account(record);
        }
        responder = std::make_unique<ScopedMessageBoxResponder>([this](const MessageBoxRequest &request) {
            boxes.append(request);
            return answer;
        });
        page = std::make_unique<WorkbenchPage>(storage, nullptr, [] { return QList<ProxyRow>{}; });
        page->set_dialog_fetcher([](QString, OpContext) { return no_dialogs(); });
        page->set_account_inspector([](QString, bool, bool, OpContext) { return no_state(); });
        page->open_dialogs().set_history_fetcher(
            [this](WorkbenchPage::HistoryRequest request) { return fake_history(&histories, std::move(request)); });
        page->composer().set_sender(fake_sender(&sender));
        page->resize(1400, 900);
        page->show();
        spin_until([this] { return page->runner().is_idle(); }, 3s);
        if (page->current_session() != SESSION)
            page->select_account(SESSION);
        spin_until([this] { return page->runner().is_idle(); }, 3s);
    }
    ~ComposerFixture() {
        sender.held = false;
        page.reset();
        spin_for(20ms);
    }

    ComposerTextEdit *composer() const { return page->ui().composer; }
    QList<MessageRow> stored(qint64 peer_id, const QString &session = SESSION) const {
        return page->store().history(session, peer_id);
    }
    QList<qint64> shown_ids() const { return ids_of(page->message_view()->_current_message_rows()); }
    QString subtitle() const { return page->ui().chat_subtitle->text(); }
    QString status() const { return page->ui().review_statusbar->text(); }

    // Opens the dialog and waits until the server's rows are shown.
    bool open(qint64 peer_id, TlObject entity = {}) { return open_row(dialog(peer_id, entity)); }
    bool open_row(const DialogListRow &row) {
        const qint64 peer_id = row.peer_id;
        if (!histories.rows.contains(row.peer_key))
            histories.rows.insert(row.peer_key, make_rows(peer_id * 10 + 1, peer_id * 10 + 3));
        page->open_dialog(row);
        const QList<qint64> expected = ids_of(histories.rows.value(row.peer_key));
        return spin_until(
            [&] {
                // A send may still be under way: only the dialog's own rows are waited for.
                return !page->message_view()->_message_render_in_progress && shown_ids().mid(0, expected.size()) == expected;
            },
            5s);
    }
    void type_and_press_enter(const QString &text) {
        composer()->setPlainText(text);
        QTest::keyClick(composer(), Qt::Key_Return);
    }
    MessageRow pending_row(qint64 peer_id) const {
        for (const MessageRow &row : stored(peer_id))
            if (is_pending_row(row))
                return row;
        return MessageRow();
    }
    QStringList menu_entries(const MessageRow &row) {
        std::unique_ptr<QMenu> menu(page->composer().build_message_menu(row, page.get()));
        QStringList entries;
        if (menu)
            for (QAction *action : menu->actions())
                entries.append(action->text());
        return entries;
    }
    void trigger(const MessageRow &row, const QString &entry) {
        std::unique_ptr<QMenu> menu(page->composer().build_message_menu(row, page.get()));
        QVERIFY(menu);
        for (QAction *action : menu->actions())
            if (action->text() == entry)
                action->trigger();
    }
};

QMimeData *file_drag(const QStringList &paths) {
    auto *data = new QMimeData;
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls.append(QUrl::fromLocalFile(path));
    data->setUrls(urls);
    return data;
}

}  // namespace

class TestWorkbenchComposer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // ---- Keys ----

    void keys_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("sends");
        QTest::addColumn<QString>("text");
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << true << QStringLiteral("ab");
        QTest::newRow("Enter") << int(Qt::Key_Enter) << int(Qt::NoModifier) << true << QStringLiteral("ab");
        QTest::newRow("Shift+Return") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << false
                                      << QStringLiteral("ab\n");
        QTest::newRow("Ctrl+Return") << int(Qt::Key_Return) << int(Qt::ControlModifier) << false << QString();
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << false << QString();
        QTest::newRow("letter") << int(Qt::Key_C) << int(Qt::NoModifier) << false << QStringLiteral("abc");
    }
    void keys() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, sends);
        QFETCH(QString, text);
        ComposerTextEdit edit;
        QSignalSpy spy(&edit, &ComposerTextEdit::send_requested);
        edit.setPlainText(QStringLiteral("ab"));
        edit.moveCursor(QTextCursor::End);
        QTest::keyClick(&edit, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(spy.count(), sends ? 1 : 0);
        // The editor's own handling of the others is left to it; only Return, Enter and Shift are ours.
        if (!text.isEmpty())
            QCOMPARE(edit.toPlainText(), text);
    }

    void the_send_button_and_enter_send_and_empty_text_sends_nothing() {
        ComposerFixture f;
        QVERIFY(f.open(1));
        f.type_and_press_enter(QStringLiteral("   "));
        f.composer()->setPlainText(QStringLiteral("by button"));
        QTest::mouseClick(f.page->ui().send_btn, Qt::LeftButton);
        QVERIFY(spin_until([&] { return f.page->runner().is_idle(); }, 2s));
        QCOMPARE(f.sender.calls.size(), 1);
        QCOMPARE(f.sender.calls.first().text, QStringLiteral("by button"));
    }

    // ---- The pending row and its swap ----

    void a_send_shows_its_pending_row_at_once_and_the_servers_row_replaces_it() {
        ComposerFixture f;
        QVERIFY(f.open(1));
        f.sender.held = true;
        f.type_and_press_enter(QStringLiteral("  hello\nworld  "));
        // At once: the composer is empty and the row shows with "…".
        QVERIFY(f.composer()->toPlainText().isEmpty());
        const MessageRow pending = f.pending_row(1);
        QVERIFY(pending.id < 0);
        QVERIFY(pending.sending);
        QCOMPARE(pending.text, QStringLiteral("hello\nworld"));
        QCOMPARE(pending.sender_name, QStringLiteral("我"));
        QCOMPARE(f.shown_ids().last(), pending.id);
        QCOMPARE(f.page->message_view()->bubble_at(int(f.shown_ids().size()) - 1)->read_label->text(),
                 QStringLiteral("…"));
        QCOMPARE(f.status(), QStringLiteral("消息发送中…"));
        QVERIFY(spin_until([&] { return f.sender.calls.size() == 1; }, 2s));
        QCOMPARE(f.sender.calls.first().reference, ref_of(1));

        f.sender.held = false;
        QVERIFY(spin_until([&] { return f.page->runner().is_idle(); }, 2s));
        const QList<MessageRow> rows = f.stored(1);
        QCOMPARE(ids_of(rows), (QList<qint64>{11, 12, 13, 501}));
        QVERIFY(!rows.last().sending);
        QCOMPARE(rows.last().text, QStringLiteral("hello\nworld"));
        QCOMPARE(f.shown_ids(), (QList<qint64>{11, 12, 13, 501}));
        // The swapped row is no longer pending: "√", and the next reload does not keep it as pending.
        QCOMPARE(f.page->message_view()->bubble_at(3)->read_label->text(), QStringLiteral("√"));
        QCOMPARE(f.status(), QStringLiteral("消息已发送"));
        // Never persisted as a pending row either.
        for (const MessageRow &row : f.page->message_service()->memory_history(SESSION, ref_of(1)))
            QVERIFY(row.id > 0);
    }

    // The live event of an own message may come before or after the send returns: one row either way.
    void echo_ordering_data() {
        QTest::addColumn<bool>("live_first");
        QTest::newRow("event before the send returns") << true;
        QTest::newRow("event after the send returns") << false;
    }
    void echo_ordering() {
        QFETCH(bool, live_first);
        ComposerFixture f;
        QVERIFY(f.open(1));
        f.sender.held = true;
        f.type_and_press_enter(QStringLiteral("echo"));
        QVERIFY(spin_until([&] { return f.sender.calls.size() == 1; }, 2s));
        MessageRow live = make_row(501, true, QStringLiteral("echo"));
        ComposerController &composer = f.page->composer();
        if (live_first)
            f.page->message_view()->_merge_message_row(SESSION, 1, live, ref_of(1));
        f.sender.held = false;
        QVERIFY(spin_until([&] { return f.page->runner().is_idle(); }, 2s));
        if (!live_first) {
            // The live handler asks the memory and drops the event it recognises.
            QVERIFY(composer._consume_outgoing_echo(SESSION, 1, 501));
            QVERIFY(!composer._consume_outgoing_echo(SESSION, 1, 501));
        }
        QCOMPARE(ids_of(f.stored(1)), (QList<qint64>{11, 12, 13, 501}));
        QVERIFY(spin_until([&] { return f.shown_ids() == QList<qint64>({11, 12, 13, 501}); }, 2s));
    }

    void a_reload_during_a_slow_send_keeps_the_pending_row_and_read_marks() {
        ComposerFixture f;
        f.histories.rows.insert(ref_of(1), make_rows(11, 13));
        QVERIFY(f.open(1));
        // Row 13 was confirmed read; the server's pages carry no read state.
        MessageRow read = make_row(13);
        read.peer_read = true;
        f.page->message_view()->_merge_message_row(SESSION, 1, read, ref_of(1));
        f.sender.held = true;
        f.type_and_press_enter(QStringLiteral("slow"));
        const qint64 pending = f.pending_row(1).id;
        QVERIFY(pending < 0);
        f.histories.rows.insert(ref_of(1), make_rows(11, 14));

        OpenDialogController::HistoryLoad load;
        load.limit = 80;
        test_support::await_task(
            OpenDialogController::load_history(QPointer<OpenDialogController>(&f.page->open_dialogs()), load));
        const QList<MessageRow> rows = f.stored(1);
        QCOMPARE(ids_of(rows), (QList<qint64>{11, 12, 13, 14, pending}));
        QVERIFY(rows.last().sending);
        QVERIFY(rows.at(2).peer_read);
        QVERIFY(spin_until([&] { return f.shown_ids() == ids_of(rows); }, 2s));
        f.sender.held = false;
        QVERIFY(spin_until([&] { return f.page->runner().is_idle(); }, 2s));
        QCOMPARE(ids_of(f.stored(1)), (QList<qint64>{11, 12, 13, 14, 501}));
    }

    void the_echo_memory_of_a_dialog_stays_bounded() {
        OutgoingEchoMemory memory;
        QList<qint64> ids;
        for (qint64 id = 1; id <= 200; ++id)
            ids.append(id);
        memory.remember(SESSION, 1, ids);
        QVERIFY(memory.size(SESSION, 1) <= OutgoingEchoMemory::MAX_IDS);
        QVERIFY(!memory.consume(SESSION, 1, 1));
        QVERIFY(memory.consume(SESSION, 1, 200));
        QVERIFY(!memory.consume(SESSION, 1, 0));
        QVERIFY(!memory.consume(SESSION, 2, 199));
    }

    // ---- Taken at the key press ----

    // A batch holds the serial lock; the operator sends in A, opens B and types there.
    void a_send_takes_its_dialog_and_text_at_the_key_press() {
        ComposerFixture f;
        QVERIFY(f.open(1));
        auto batch = std::make_shared<bool>(true);
        f.page->runner().submit([batch](OpContext) { return hold_serial(batch); }, QStringLiteral("批量操作"), {}, {},
                                0.0, true);
        spin_for(30ms);
        f.sender.held = true;
        f.type_and_press_enter(QStringLiteral("for A"));
        f.type_and_press_enter(QStringLiteral("second for A"));
        QVERIFY(f.open(2));
        f.composer()->setPlainText(QStringLiteral("draft for B"));
        // The sends went out while the batch still runs, to A, in order, one at a time.
        QVERIFY(spin_until([&] { return f.sender.calls.size() == 1; }, 2s));
        f.sender.held = false;
        QVERIFY(spin_until([&] { return f.sender.calls.size() == 2 && f.sender.in_flight == 0; }, 2s));
        QVERIFY(*batch);
        QCOMPARE(f.sender.max_in_flight, 1);
        QCOMPARE(f.sender.calls.at(0).reference, ref_of(1));
        QCOMPARE(f.sender.calls.at(0).text, QStringLiteral("for A"));
        QCOMPARE(f.sender.calls.at(1).reference, ref_of(1));
        QCOMPARE(f.sender.calls.at(1).text, QStringLiteral("second for A"));
        QCOMPARE(f.composer()->toPlainText(), QStringLiteral("draft for B"));
        // A's rows were confirmed in A although B is open; the outcome went to the status line.
        QVERIFY(spin_until([&] { return ids_of(f.stored(1)).mid(3) == QList<qint64>({501, 502}); }, 2s));
        QCOMPARE(f.status(), QStringLiteral("消息已发送"));
        QVERIFY(f.stored(2).size() == 3);
        *batch = false;
    }

    void delete_for_both_acts_on_the_rows_dialog_after_a_switch() {
        ComposerFixture f;
        QVERIFY(f.open(1));
        f.sender.held = true;
        const MessageRow row = f.stored(1).at(1);
        f.trigger(row, QStringLiteral("为双方删除"));
        QCOMPARE(f.boxes.size(), 1);
        QCOMPARE(f.boxes.first().title, QStringLiteral("删除消息"));
        QCOMPARE(f.boxes.first().text, QStringLiteral("确认将这条消息为双方删除吗？"));
        QVERIFY(f.open(2));
        f.sender.held = false;
        QVERIFY(spin_until([&] { return f.page->runner().is_idle() && !f.sender.calls.isEmpty(); }, 2s));
        QCOMPARE(f.sender.calls.first().kind, QStringLiteral("delete"));
        QCOMPARE(f.sender.calls.first().reference, ref_of(1));
        QCOMPARE(f.sender.calls.first().id, row.id);
        QCOMPARE(ids_of(f.stored(1)), (QList<qint64>{11, 13}));
        QCOMPARE(ids_of(f.stored(2)), (QList<qint64>{21, 22, 23}));
        QCOMPARE(f.status(), QStringLiteral("消息已删除"));
    }

    // ---- Dropped files ----

    void a_drop_asks_after_the_handler_returned_and_sends_to_the_drops_dialog() {
        ComposerFixture f;
        QVERIFY(f.open(1));
        QStringList paths;
        for (int i = 1; i <= 7; ++i)
            paths.append(QStringLiteral("/tmp/drop/photo_%1.png").arg(i));
        f.composer()->setPlainText(QStringLiteral("caption"));
        QWidget *viewport = f.page->ui().message_list->viewport();
        std::unique_ptr<QMimeData> data(file_drag(paths));
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &drop);
        QVERIFY(drop.isAccepted());
        // The handler has returned and nothing was asked inside it.
        QVERIFY(f.boxes.isEmpty());
        QVERIFY(spin_until([&] { return f.boxes.size() == 1; }, 2s));
        QCOMPARE(f.boxes.first().title, QStringLiteral("确认发送"));
        QStringList expected{QStringLiteral("确认发送以下文件吗？"), QString()};
        for (int i = 1; i <= 5; ++i)
            expected.append(QStringLiteral("photo_%1.png").arg(i));
        expected.append(QStringLiteral("…… 共 7 个文件"));
        QCOMPARE(f.boxes.first().text, expected.join(QLatin1Char('\n')));
        QVERIFY(spin_until([&] { return f.page->runner().is_idle() && f.sender.calls.size() == 1; }, 2s));
        QCOMPARE(f.sender.calls.first().kind, QStringLiteral("files"));
        QCOMPARE(f.sender.calls.first().files, paths);
        QCOMPARE(f.sender.calls.first().text, QStringLiteral("caption"));
        QCOMPARE(f.sender.calls.first().reference, ref_of(1));
        QVERIFY(f.composer()->toPlainText().isEmpty());
        const MessageRow sent = f.stored(1).last();
        QCOMPARE(sent.id, 501);
        QCOMPARE(sent.media_kind, QStringLiteral("image"));
        QCOMPARE(sent.file_name, QStringLiteral("photo_1.png"));
        QCOMPARE(f.status(), QStringLiteral("附件已发送"));
    }

    void a_drop_without_an_open_dialog_or_answered_no_sends_nothing() {
        ComposerFixture f;
        f.page->composer().on_files_dropped({QStringLiteral("/tmp/a.txt")});
        QCOMPARE(f.subtitle(), QStringLiteral("请先打开一个会话"));
        QVERIFY(f.open(1));
        f.answer = QMessageBox::No;
        f.page->composer().on_files_dropped({QStringLiteral("  "), QStringLiteral("/tmp/a.txt")});
        QVERIFY(spin_until([&] { return f.boxes.size() == 1; }, 2s));
        spin_for(50ms);
        QVERIFY(f.sender.calls.isEmpty());
        QCOMPARE(ids_of(f.stored(1)), (QList<qint64>{11, 12, 13}));
    }

    // ---- Failed sends ----

    void a_failed_send_removes_its_row_and_gives_the_text_back_only_to_an_empty_composer_data() {
        QTest::addColumn<bool>("moved_on");
        QTest::addColumn<bool>("typed_meanwhile");
        QTest::newRow("still in the dialog") << false << false;
        QTest::newRow("typed something else meanwhile") << false << true;
        QTest::newRow("moved to another dialog") << true << false;
    }
    void a_failed_send_removes_its_row_and_gives_the_text_back_only_to_an_empty_composer() {
        QFETCH(bool, moved_on);
        QFETCH(bool, typed_meanwhile);
        ComposerFixture f;
        QVERIFY(f.open(1));
        QVERIFY(f.open(2));
        QVERIFY(f.open(1));
        f.sender.held = true;
        f.sender.mode = FakeSender::Fail;
        f.type_and_press_enter(QStringLiteral("lost?"));
        if (moved_on)
            QVERIFY(f.open(2));
        if (typed_meanwhile)
            f.composer()->setPlainText(QStringLiteral("newer"));
        f.sender.held = false;
        QVERIFY(spin_until([&] { return f.page->runner().is_idle() && f.sender.calls.size() == 1; }, 2s));
        QCOMPARE(ids_of(f.stored(1)), (QList<qint64>{11, 12, 13}));
        const QString told = QStringLiteral("发送失败：对方账号不可用");
        if (moved_on) {
            QCOMPARE(f.status(), told);
            QVERIFY(f.composer()->toPlainText().isEmpty());
            QVERIFY(f.open(1));
            QVERIFY(f.composer()->toPlainText().isEmpty());
        } else {
            QCOMPARE(f.subtitle(), told);
            QCOMPARE(f.composer()->toPlainText(), typed_meanwhile ? QStringLiteral("newer") : QStringLiteral("lost?"));
            QCOMPARE(f.shown_ids(), (QList<qint64>{11, 12, 13}));
        }
    }

    // A send whose request left without an answer may have been delivered: never again by itself.
    void a_send_of_unknown_outcome_stays_marked_and_is_never_repeated() {
        ComposerFixture f;
        QVERIFY(f.open(1));
        f.sender.mode = FakeSender::UnknownAfterLeaving;
        f.type_and_press_enter(QStringLiteral("maybe delivered"));
        QVERIFY(spin_until([&] { return f.page->runner().is_idle() && f.sender.calls.size() == 1; }, 2s));
        const MessageRow row = f.stored(1).last();
        QVERIFY(row.id < 0);
        QVERIFY(row.outcome_unknown);
        QVERIFY(!row.sending);
        QVERIFY(f.subtitle().contains(QStringLiteral("发送结果未知")));
        QVERIFY(f.composer()->toPlainText().isEmpty());
        QCOMPARE(f.page->message_view()->bubble_at(3)->read_label->text(), QStringLiteral("发送结果未知"));
        // Nothing acts on it but copying, and nothing sends it again.
        QCOMPARE(f.menu_entries(row), QStringList{QStringLiteral("复制")});
        spin_for(300ms);
        QCOMPARE(f.sender.calls.size(), 1);
        // A reload keeps it where it was.
        OpenDialogController::HistoryLoad load;
        load.limit = 80;
        test_support::await_task(
            OpenDialogController::load_history(QPointer<OpenDialogController>(&f.page->open_dialogs()), load));
        QCOMPARE(f.stored(1).last().id, row.id);
    }

    void a_time_out_before_the_request_left_is_a_plain_failure() {
        ComposerFixture f;
        QVERIFY(f.open(1));
        f.sender.mode = FakeSender::UnknownBeforeLeaving;
        f.type_and_press_enter(QStringLiteral("never left"));
        QVERIFY(spin_until([&] { return f.page->runner().is_idle() && f.sender.calls.size() == 1; }, 2s));
        QCOMPARE(ids_of(f.stored(1)), (QList<qint64>{11, 12, 13}));
        QCOMPARE(f.composer()->toPlainText(), QStringLiteral("never left"));
        QVERIFY(f.subtitle().startsWith(QStringLiteral("发送失败：")));
    }

    // ---- The message menu, reply and edit ----

    void the_menu_offers_what_each_row_allows() {
        ComposerFixture f;
        QVERIFY(f.open(1));
        QCOMPARE(f.menu_entries(make_row(12, true)),
                 (QStringList{QStringLiteral("回复"), QStringLiteral("编辑"), QStringLiteral("为双方置顶"),
                              QStringLiteral("复制"), QStringLiteral("为双方删除")}));
        QCOMPARE(f.menu_entries(make_row(12, false)), (QStringList{QStringLiteral("回复"), QStringLiteral("复制")}));
        QVERIFY(f.menu_entries(MessageRow()).isEmpty());
    }

    void reply_and_edit_go_with_the_next_send() {
        ComposerFixture f;
        QVERIFY(f.open(1));
        MessageRow incoming = make_row(12, false, QStringLiteral("question\nfrom them"));
        incoming.sender_name = QStringLiteral("Alice");
        f.trigger(incoming, QStringLiteral("回复"));
        QVERIFY(f.page->ui().compose_context_bar->isVisibleTo(f.page.get()));
        QCOMPARE(f.page->ui().compose_context_label->text(), QStringLiteral("回复：question from them"));
        f.sender.held = true;
        f.type_and_press_enter(QStringLiteral("answer"));
        QVERIFY(!f.page->ui().compose_context_bar->isVisibleTo(f.page.get()));
        const MessageRow pending = f.pending_row(1);
        QCOMPARE(pending.reply_to_msg_id, 12);
        QCOMPARE(pending.reply_preview_text, QStringLiteral("question from them"));
        QCOMPARE(pending.reply_preview_sender, QStringLiteral("Alice"));
        f.sender.held = false;
        QVERIFY(spin_until([&] { return f.page->runner().is_idle() && f.sender.calls.size() == 1; }, 2s));
        QCOMPARE(f.sender.calls.first().id, 12);

        const MessageRow own = f.stored(1).at(0);
        f.trigger(own, QStringLiteral("编辑"));
        QCOMPARE(f.composer()->toPlainText(), own.text);
        QCOMPARE(f.page->ui().compose_context_label->text(), QStringLiteral("编辑：") + own.text);
        f.type_and_press_enter(QStringLiteral("edited text"));
        QVERIFY(spin_until([&] { return f.page->runner().is_idle() && f.sender.calls.size() == 2; }, 2s));
        QCOMPARE(f.sender.calls.at(1).kind, QStringLiteral("edit"));
        QCOMPARE(f.sender.calls.at(1).id, own.id);
        QCOMPARE(f.stored(1).at(0).text, QStringLiteral("edited text"));
        QCOMPARE(f.status(), QStringLiteral("消息已编辑"));
        QCOMPARE(f.stored(1).size(), 4);  // an edit adds no row

        f.trigger(own, QStringLiteral("为双方置顶"));
        QCOMPARE(f.boxes.last().text, QStringLiteral("确认将这条消息为双方置顶吗？"));
        QVERIFY(spin_until([&] { return f.page->runner().is_idle() && f.sender.calls.size() == 3; }, 2s));
        QCOMPARE(f.sender.calls.at(2).kind, QStringLiteral("pin"));
        QCOMPARE(f.status(), QStringLiteral("消息已置顶"));
    }

    // ---- Drafts and read-only dialogs ----

    void each_dialog_keeps_its_own_draft_and_reply_target() {
        ComposerFixture f;
        QVERIFY(f.open(1));
        f.composer()->setPlainText(QStringLiteral("half a thought for 1"));
        f.trigger(make_row(12, false), QStringLiteral("回复"));
        QVERIFY(f.open(2));
        QVERIFY(f.composer()->toPlainText().isEmpty());
        QVERIFY(!f.page->composer().reply_target());
        f.composer()->setPlainText(QStringLiteral("for 2"));
        QVERIFY(f.open(1));
        QCOMPARE(f.composer()->toPlainText(), QStringLiteral("half a thought for 1"));
        QVERIFY(f.page->composer().reply_target());
        QCOMPARE(f.page->composer().reply_target()->id, 12);
        f.page->select_account(OTHER_SESSION);
        QVERIFY(spin_until([&] { return f.page->current_session() == OTHER_SESSION; }, 2s));
        QVERIFY(f.composer()->toPlainText().isEmpty());
        QCOMPARE(f.page->composer().draft_of(SESSION, ref_of(2)), QStringLiteral("for 2"));
    }

    void the_composer_is_off_where_the_account_cannot_write_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("writable");
        QTest::newRow("broadcast channel") << QStringLiteral("broadcast") << false;
        QTest::newRow("own broadcast channel") << QStringLiteral("own broadcast") << true;
        QTest::newRow("group") << QStringLiteral("megagroup") << true;
        QTest::newRow("left group") << QStringLiteral("left") << false;
    }
    void the_composer_is_off_where_the_account_cannot_write() {
        QFETCH(QString, kind);
        QFETCH(bool, writable);
        ComposerFixture f;
        TlObject channel("channel", {{"id", qint64(7)}, {"title", QStringLiteral("channel")}});
        if (kind.contains(QLatin1String("broadcast")))
            channel.set("broadcast", true);
        else
            channel.set("megagroup", true);
        if (kind.startsWith(QLatin1String("own")))
            channel.set("creator", true);
        if (kind == QLatin1String("left"))
            channel.set("left", true);
        QVERIFY(f.open(7, channel));
        QCOMPARE(f.page->composer().can_write(), writable);
        QCOMPARE(f.composer()->placeholderText(),
                 writable ? ComposerController::COMPOSER_PLACEHOLDER : ComposerController::READ_ONLY_TEXT);
        QCOMPARE(f.composer()->isEnabled(), writable);
        QCOMPARE(f.page->ui().send_btn->isEnabled(), writable);
        f.composer()->setPlainText(QStringLiteral("hello"));
        f.page->composer().request_send_text();
        QVERIFY(spin_until([&] { return f.page->runner().is_idle(); }, 2s));
        QCOMPARE(f.sender.calls.size(), writable ? 1 : 0);
        // Opened from the cache, without the peer object: the next listing tells.
        DialogListRow cached = dialog(7, channel);
        cached.entity = TlObject();
        QVERIFY(f.open(1));
        QVERIFY(f.open_row(cached));
        QVERIFY(f.composer()->isEnabled());
        f.page->composer().dialog_rows_updated({dialog(7, channel)});
        QCOMPARE(f.composer()->isEnabled(), writable);
        // Back in a private dialog the composer is on again.
        QVERIFY(f.open(1));
        QVERIFY(f.composer()->isEnabled());
    }
};

QTEST_MAIN(TestWorkbenchComposer)
#include "test_workbench_composer.moc"
