// The composer on the workbench page: the keys, the pending row of a send and its swap for the
// server's message, echoes, what a send takes at the key press, failed sends and sends of unknown
// outcome.

#include "composer_fixture.h"

#include "accounts/cancelled_error.h"

// Drives a whole workbench page against a fake sender that can be held, made to fail or made to
// lose its answer. The outcome is read from the calls the sender recorded, the stored rows, the
// rows on screen and the status or subtitle text. The usual path is to open a dialog, set the
// sender's hold or mode, press Enter, look at the state in between, release the hold and wait for
// the runner to go idle. The hold or mode has to be set before the key press, or the send could
// finish first. Two tests use no page: one drives the bare text edit, the other the echo memory.
class TestWorkbenchComposer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // ---- Keys ----

    void keys_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("sends");
        // An empty text means that the content after the key is not checked, not that the editor
        // must be empty.
        QTest::addColumn<QString>("text");
        // The text is still "ab" after a sending key: the edit only emits the signal and does not
        // clear itself, so clearing belongs to whoever handles the send.
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << true << QStringLiteral("ab");
        QTest::newRow("Enter") << int(Qt::Key_Enter) << int(Qt::NoModifier) << true << QStringLiteral("ab");
        // toPlainText() gives "\n" for a line separator as well as for a new paragraph, so this
        // holds whichever of the two the editor inserts.
        QTest::newRow("Shift+Return") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << false
                                      << QStringLiteral("ab\n");
        QTest::newRow("Ctrl+Return") << int(Qt::Key_Return) << int(Qt::ControlModifier) << false << QString();
        // Only a key without modifiers sends. The Enter of the number pad arrives with
        // KeypadModifier and so counts as a different case from the "Enter" row above.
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
        // setPlainText() leaves the cursor at the start. Without this move the letter row would
        // give "cab" instead of "abc", and Shift+Return "\nab".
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
        // Blank text is tried first and has no check of its own. A wrong send from it would show
        // below as a second call, or as a first call with the wrong text.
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
        // While the sender is held the send cannot complete, so the checks up to the release see
        // the row in its pending state.
        f.sender.held = true;
        f.type_and_press_enter(QStringLiteral("  hello\nworld  "));
        // At once: the composer is empty and the row shows with "…".
        QVERIFY(f.composer()->toPlainText().isEmpty());
        const MessageRow pending = f.pending_row(1);
        // A pending row has a negative local id, which cannot collide with the positive ids of the
        // server's rows.
        QVERIFY(pending.id < 0);
        QVERIFY(pending.sending);
        // The blanks around the text are trimmed and the line break inside is kept: "
        // hello\nworld  " becomes "hello\nworld".
        QCOMPARE(pending.text, QStringLiteral("hello\nworld"));
        QCOMPARE(pending.sender_name, QStringLiteral("我"));
        QCOMPARE(f.shown_ids().last(), pending.id);
        QCOMPARE(f.page->message_view()->bubble_at(int(f.shown_ids().size()) - 1)->read_label->text(),
                 QStringLiteral("…"));
        QCOMPARE(f.status(), QStringLiteral("消息发送中…"));
        // The sender records a call when it starts, even while held, so this wait ends with the
        // send still in flight.
        QVERIFY(spin_until([&] { return f.sender.calls.size() == 1; }, 2s));
        QCOMPARE(f.sender.calls.first().reference, ref_of(1));

        f.sender.held = false;
        QVERIFY(spin_until([&] { return f.page->runner().is_idle(); }, 2s));
        const QList<MessageRow> rows = f.stored(1);
        // The fake gives its first message id 501. It stands where the negative id stood, so the
        // row was swapped and not added beside the pending one.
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
        // The send must have reached the sender before the event is merged, otherwise the early
        // case would not overlap a send in flight.
        QVERIFY(spin_until([&] { return f.sender.calls.size() == 1; }, 2s));
        // The event carries 501, the id the fake is about to return, so both describe the same
        // message.
        MessageRow live = make_row(501, true, QStringLiteral("echo"));
        ComposerController &composer = f.page->composer();
        if (live_first)
            f.page->message_view()->_merge_message_row(SESSION, 1, live, ref_of(1));
        f.sender.held = false;
        QVERIFY(spin_until([&] { return f.page->runner().is_idle(); }, 2s));
        // The late event is checked against the echo memory only. The first question finds 501 and
        // uses it up, so the second one must miss.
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
        // This changes only what the fake server will answer. The page learns of row 14 through
        // the reload below, while the send is still held.
        f.histories.rows.insert(ref_of(1), make_rows(11, 14));

        OpenDialogController::HistoryLoad load;
        load.limit = 80;
        test_support::await_task(
            OpenDialogController::load_history(QPointer<OpenDialogController>(&f.page->open_dialogs()), load));
        const QList<MessageRow> rows = f.stored(1);
        // The result joins the server's page 11 to 14 with the local row the server knows nothing
        // about, which stays last.
        QCOMPARE(ids_of(rows), (QList<qint64>{11, 12, 13, 14, pending}));
        QVERIFY(rows.last().sending);
        // Index 2 is row 13. Its read mark exists only locally, so replacing the stored row with
        // the server's copy would lose it.
        QVERIFY(rows.at(2).peer_read);
        QVERIFY(spin_until([&] { return f.shown_ids() == ids_of(rows); }, 2s));
        f.sender.held = false;
        QVERIFY(spin_until([&] { return f.page->runner().is_idle(); }, 2s));
        // The swap must find the pending row by its id and not by a remembered position, because
        // row 14 has come in before it.
        QCOMPARE(ids_of(f.stored(1)), (QList<qint64>{11, 12, 13, 14, 501}));
    }

    void the_echo_memory_of_a_dialog_stays_bounded() {
        OutgoingEchoMemory memory;
        QList<qint64> ids;
        for (qint64 id = 1; id <= 200; ++id)
            ids.append(id);
        // All 200 ids arrive in one call, so the limit has to hold within a single batch too.
        memory.remember(SESSION, 1, ids);
        QVERIFY(memory.size(SESSION, 1) <= OutgoingEchoMemory::MAX_IDS);
        // The oldest ids are dropped first: 1 is gone, while 200, the newest, is still found
        // below.
        QVERIFY(!memory.consume(SESSION, 1, 1));
        QVERIFY(memory.consume(SESSION, 1, 200));
        // Zero was never remembered, so it must not match. The next line asks for 199 under
        // another dialog, which must miss because ids are kept per dialog.
        QVERIFY(!memory.consume(SESSION, 1, 0));
        QVERIFY(!memory.consume(SESSION, 2, 199));
    }

    // ---- Taken at the key press ----

    // A batch holds the serial lock; the operator sends in A, opens B and types there.
    void a_send_takes_its_dialog_and_text_at_the_key_press() {
        ComposerFixture f;
        QVERIFY(f.open(1));
        // The lambda copies the shared pointer, so the test and the running batch look at the same
        // flag.
        auto batch = std::make_shared<bool>(true);
        f.page->runner().submit([batch](OpContext) { return hold_serial(batch); }, QStringLiteral("批量操作"), {}, {},
                                0.0, true);
        // Gives the batch time to start and take the lock before the first send is made.
        spin_for(30ms);
        f.sender.held = true;
        f.type_and_press_enter(QStringLiteral("for A"));
        f.type_and_press_enter(QStringLiteral("second for A"));
        // The first send is held and the second still waits behind it. Had either read the open
        // dialog only when it started, the second would go to dialog 2.
        QVERIFY(f.open(2));
        f.composer()->setPlainText(QStringLiteral("draft for B"));
        // The sends went out while the batch still runs, to A, in order, one at a time.
        QVERIFY(spin_until([&] { return f.sender.calls.size() == 1; }, 2s));
        f.sender.held = false;
        // A call is recorded when it starts, so two calls alone do not show that the second has
        // finished; in_flight must also be back at 0.
        QVERIFY(spin_until([&] { return f.sender.calls.size() == 2 && f.sender.in_flight == 0; }, 2s));
        // The flag is still set, so both sends completed without waiting for the batch to end.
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
        // Dialog 2 keeps just its own three rows; no pending or confirmed row of dialog 1 strayed
        // into it.
        QVERIFY(f.stored(2).size() == 3);
        *batch = false;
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
        // With the hold on, the failure comes only at the release, after the operator has moved on
        // or typed something else.
        f.sender.mode = FakeSender::Fail;
        f.type_and_press_enter(QStringLiteral("lost?"));
        if (moved_on)
            QVERIFY(f.open(2));
        if (typed_meanwhile)
            f.composer()->setPlainText(QStringLiteral("newer"));
        f.sender.held = false;
        // Idle alone could also be true before the send has started, so the recorded call is part
        // of the condition.
        QVERIFY(spin_until([&] { return f.page->runner().is_idle() && f.sender.calls.size() == 1; }, 2s));
        QCOMPARE(ids_of(f.stored(1)), (QList<qint64>{11, 12, 13}));
        const QString told = QStringLiteral("发送失败：对方账号不可用");
        // After a switch the reason goes to the status line, since the subtitle now belongs to the
        // other dialog. The text is not put into that dialog's composer, and it does not come back
        // as a draft when dialog 1 is opened again.
        if (moved_on) {
            QCOMPARE(f.status(), told);
            QVERIFY(f.composer()->toPlainText().isEmpty());
            QVERIFY(f.open(1));
            QVERIFY(f.composer()->toPlainText().isEmpty());
        } else {
            QCOMPARE(f.subtitle(), told);
            // Newer text wins over the lost one: "newer" stays as typed, and only an empty
            // composer gets "lost?" back.
            QCOMPARE(f.composer()->toPlainText(), typed_meanwhile ? QStringLiteral("newer") : QStringLiteral("lost?"));
            QCOMPARE(f.shown_ids(), (QList<qint64>{11, 12, 13}));
        }
    }

    // A send whose request left without an answer may have been delivered: never again by itself.
    void a_send_of_unknown_outcome_stays_marked_and_is_never_repeated_data() {
        QTest::addColumn<int>("failure");
        // Zero sets no error of its own, so the fake raises its default one for this mode.
        QTest::newRow("outcome unknown") << 0;
        QTest::newRow("connection broke after it left") << 1;
        QTest::newRow("Telegram failed inside (-503)") << 2;
        QTest::newRow("cancelled after it left") << 3;
    }
    void a_send_of_unknown_outcome_stays_marked_and_is_never_repeated() {
        QFETCH(int, failure);
        ComposerFixture f;
        QVERIFY(f.open(1));
        f.sender.mode = FakeSender::UnknownAfterLeaving;
        if (failure == 1)
            f.sender.error_after_leaving = std::make_exception_ptr(
                tg::TransportError(tg::TransportError::Kind::Closed, QStringLiteral("connection closed")));
        else if (failure == 2)
            f.sender.error_after_leaving =
                std::make_exception_ptr(tg::TelegramError::from_rpc(-503, QStringLiteral("Timeout")));
        else if (failure == 3)
            f.sender.error_after_leaving = std::make_exception_ptr(CancelledError());
        f.type_and_press_enter(QStringLiteral("maybe delivered"));
        QVERIFY(spin_until([&] { return f.page->runner().is_idle() && f.sender.calls.size() == 1; }, 2s));
        const MessageRow row = f.stored(1).last();
        // No answer came, so there is no server id to swap in and the row keeps its local one.
        QVERIFY(row.id < 0);
        QVERIFY(row.outcome_unknown);
        // The row has left the sending state without being confirmed or removed. This is a third
        // state that the row's label shows in words.
        QVERIFY(!row.sending);
        QVERIFY(f.subtitle().contains(QStringLiteral("发送结果未知")));
        // The text is not given back as it is after a plain failure, because pressing Enter again
        // could deliver the message twice.
        QVERIFY(f.composer()->toPlainText().isEmpty());
        QCOMPARE(f.page->message_view()->bubble_at(3)->read_label->text(), QStringLiteral("发送结果未知"));
        // Nothing acts on it but copying, and nothing sends it again.
        QCOMPARE(f.menu_entries(row), QStringList{QStringLiteral("复制")});
        // The runner is already idle here; the extra wait gives a delayed repeat the chance to
        // show up in the count.
        spin_for(300ms);
        QCOMPARE(f.sender.calls.size(), 1);
        // A reload keeps it where it was.
        OpenDialogController::HistoryLoad load;
        load.limit = 80;
        test_support::await_task(
            OpenDialogController::load_history(QPointer<OpenDialogController>(&f.page->open_dialogs()), load));
        // The server's page does not contain this row, so finding the same negative id at the end
        // means the reload carried it over.
        QCOMPARE(f.stored(1).last().id, row.id);
    }

    void a_time_out_before_the_request_left_is_a_plain_failure() {
        ComposerFixture f;
        QVERIFY(f.open(1));
        // The same unclear error counts as a plain failure here, because a request that never left
        // cannot have been delivered. The row can go and the text can safely return to the
        // composer.
        f.sender.mode = FakeSender::UnknownBeforeLeaving;
        f.type_and_press_enter(QStringLiteral("never left"));
        QVERIFY(spin_until([&] { return f.page->runner().is_idle() && f.sender.calls.size() == 1; }, 2s));
        QCOMPARE(ids_of(f.stored(1)), (QList<qint64>{11, 12, 13}));
        QCOMPARE(f.composer()->toPlainText(), QStringLiteral("never left"));
        QVERIFY(f.subtitle().startsWith(QStringLiteral("发送失败：")));
    }

};

// The Q_OBJECT class is defined in this .cpp, so its moc code has to be included here, after the
// class.
QTEST_MAIN(TestWorkbenchComposer)
#include "test_workbench_composer.moc"
