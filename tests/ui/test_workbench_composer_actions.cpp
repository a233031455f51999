// The composer's other inputs on the workbench page: the message menu (reply, edit, pin, delete)
// acting on the row's own dialog, dropped files and their question, drafts per dialog and
// read-only dialogs.

#include "composer_fixture.h"

// Follows each input from the operator's action to the sender: a menu entry or a drop leads to a
// recorded question box, the fixture's preset answer lets the action go on or stops it, and the
// runner then calls the fake sender. Reply and edit ask nothing; they set a target that the next
// send uses up. The checks compare the recorded call with the stored rows and the status text. The
// last two tests cover state that depends on the open dialog: the draft with its reply target, and
// whether writing is allowed.
class TestWorkbenchComposerActions : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void delete_for_both_acts_on_the_rows_dialog_after_a_switch() {
        ComposerFixture f;
        QVERIFY(f.open(1));
        // Held so that the deletion cannot complete before dialog 2 is open.
        f.sender.held = true;
        // Index 1 is row 12, so 11 and 13 must be left at the end.
        const MessageRow row = f.stored(1).at(1);
        f.trigger(row, QStringLiteral("为双方删除"));
        QCOMPARE(f.boxes.size(), 1);
        QCOMPARE(f.boxes.first().title, QStringLiteral("删除消息"));
        QCOMPARE(f.boxes.first().text, QStringLiteral("确认将这条消息为双方删除吗？"));
        QVERIFY(f.open(2));
        f.sender.held = false;
        // The runner may be idle before the deletion has started, so a recorded call is required
        // as well.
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
        // Seven files are more than the five names the question lists, so its shortened form is
        // tested.
        for (int i = 1; i <= 7; ++i)
            paths.append(QStringLiteral("/tmp/drop/photo_%1.png").arg(i));
        f.composer()->setPlainText(QStringLiteral("caption"));
        QWidget *viewport = f.page->ui().message_list->viewport();
        // Drag and drop events only borrow the mime data, so the test owns it and keeps it alive
        // past both events.
        std::unique_ptr<QMimeData> data(file_drag(paths));
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        // sendEvent() returns after the handler has run, without going through the event loop. The
        // checks right after it therefore see what the handler itself did.
        QApplication::sendEvent(viewport, &drop);
        QVERIFY(drop.isAccepted());
        // The handler has returned and nothing was asked inside it.
        QVERIFY(f.boxes.isEmpty());
        // The question appears only once the event loop turns. Asked inside the handler, a modal
        // box would keep the source of the drag waiting for the answer.
        QVERIFY(spin_until([&] { return f.boxes.size() == 1; }, 2s));
        QCOMPARE(f.boxes.first().title, QStringLiteral("确认发送"));
        // The empty string makes the blank line under the question. Then come five bare file names
        // without their folder and a line with the total, here 7.
        QStringList expected{QStringLiteral("确认发送以下文件吗？"), QString()};
        for (int i = 1; i <= 5; ++i)
            expected.append(QStringLiteral("photo_%1.png").arg(i));
        expected.append(QStringLiteral("…… 共 7 个文件"));
        QCOMPARE(f.boxes.first().text, expected.join(QLatin1Char('\n')));
        // All seven files go out in one call, with the composer's text as their caption.
        QVERIFY(spin_until([&] { return f.page->runner().is_idle() && f.sender.calls.size() == 1; }, 2s));
        QCOMPARE(f.sender.calls.first().kind, QStringLiteral("files"));
        QCOMPARE(f.sender.calls.first().files, paths);
        QCOMPARE(f.sender.calls.first().text, QStringLiteral("caption"));
        QCOMPARE(f.sender.calls.first().reference, ref_of(1));
        QVERIFY(f.composer()->toPlainText().isEmpty());
        const MessageRow sent = f.stored(1).last();
        // The new row has the first id the fake gives out, and it takes its kind and name from the
        // first file although seven were sent.
        QCOMPARE(sent.id, 501);
        QCOMPARE(sent.media_kind, QStringLiteral("image"));
        QCOMPARE(sent.file_name, QStringLiteral("photo_1.png"));
        QCOMPARE(f.status(), QStringLiteral("附件已发送"));
    }

    void a_drop_without_an_open_dialog_or_answered_no_sends_nothing() {
        ComposerFixture f;
        // With no dialog open the drop ends in a hint. It asks nothing either: the wait below
        // expects exactly one box, the one from the second drop.
        f.page->composer().on_files_dropped({QStringLiteral("/tmp/a.txt")});
        QCOMPARE(f.subtitle(), QStringLiteral("请先打开一个会话"));
        QVERIFY(f.open(1));
        f.answer = QMessageBox::No;
        // A blank path next to a real one does not keep the question from being asked.
        f.page->composer().on_files_dropped({QStringLiteral("  "), QStringLiteral("/tmp/a.txt")});
        QVERIFY(spin_until([&] { return f.boxes.size() == 1; }, 2s));
        // After the answer No, a short wait lets a wrong send appear before the calls are checked.
        spin_for(50ms);
        QVERIFY(f.sender.calls.isEmpty());
        QCOMPARE(ids_of(f.stored(1)), (QList<qint64>{11, 12, 13}));
    }

    // ---- The message menu, reply and edit ----

    void the_menu_offers_what_each_row_allows() {
        ComposerFixture f;
        QVERIFY(f.open(1));
        // The second argument makes the row an own message, which adds edit, pin and delete. The
        // row of the other side below gets only reply and copy.
        QCOMPARE(f.menu_entries(make_row(12, true)),
                 (QStringList{QStringLiteral("回复"), QStringLiteral("编辑"), QStringLiteral("为双方置顶"),
                              QStringLiteral("复制"), QStringLiteral("为双方删除")}));
        QCOMPARE(f.menu_entries(make_row(12, false)), (QStringList{QStringLiteral("回复"), QStringLiteral("复制")}));
        // A default row stands for no message at all and gets no menu entries.
        QVERIFY(f.menu_entries(MessageRow()).isEmpty());
    }

    void reply_and_edit_go_with_the_next_send() {
        ComposerFixture f;
        QVERIFY(f.open(1));
        // The line break is there for the preview, which has to fit on one line: "question\nfrom
        // them" is shown as "question from them".
        MessageRow incoming = make_row(12, false, QStringLiteral("question\nfrom them"));
        incoming.sender_name = QStringLiteral("Alice");
        f.trigger(incoming, QStringLiteral("回复"));
        // isVisibleTo() tells whether the bar would show if the page did, so the check does not
        // depend on the test window being on screen.
        QVERIFY(f.page->ui().compose_context_bar->isVisibleTo(f.page.get()));
        QCOMPARE(f.page->ui().compose_context_label->text(), QStringLiteral("回复：question from them"));
        f.sender.held = true;
        f.type_and_press_enter(QStringLiteral("answer"));
        // The reply target is taken at the key press. The bar closes while the send is still held,
        // and the pending row already carries the reply.
        QVERIFY(!f.page->ui().compose_context_bar->isVisibleTo(f.page.get()));
        const MessageRow pending = f.pending_row(1);
        QCOMPARE(pending.reply_to_msg_id, 12);
        QCOMPARE(pending.reply_preview_text, QStringLiteral("question from them"));
        QCOMPARE(pending.reply_preview_sender, QStringLiteral("Alice"));
        f.sender.held = false;
        QVERIFY(spin_until([&] { return f.page->runner().is_idle() && f.sender.calls.size() == 1; }, 2s));
        // For a text send the recorded id is the message replied to; for the edit and the pin
        // below it is the message acted on.
        QCOMPARE(f.sender.calls.first().id, 12);

        // This is a copy of row 11 from before the edit, so own.text keeps the old text for the
        // comparisons that follow.
        const MessageRow own = f.stored(1).at(0);
        f.trigger(own, QStringLiteral("编辑"));
        QCOMPARE(f.composer()->toPlainText(), own.text);
        QCOMPARE(f.page->ui().compose_context_label->text(), QStringLiteral("编辑：") + own.text);
        f.type_and_press_enter(QStringLiteral("edited text"));
        // Calls add up over the whole test: the reply is number 1, the edit 2 and the pin 3.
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
        // Leaving dialog 1 puts away both its text and its reply target, so dialog 2 starts with
        // neither.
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
        // Drafts are kept by account and dialog. The one for dialog 2 was stored on the way back
        // to dialog 1 and is still there after the change of account.
        QCOMPARE(f.page->composer().draft_of(SESSION, ref_of(2)), QStringLiteral("for 2"));
    }

    void the_composer_is_off_where_the_account_cannot_write_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("writable");
        QTest::newRow("broadcast channel") << QStringLiteral("broadcast") << false;
        QTest::newRow("own broadcast channel") << QStringLiteral("own broadcast") << true;
        QTest::newRow("group") << QStringLiteral("megagroup") << true;
        QTest::newRow("left group") << QStringLiteral("left") << false;
        QTest::newRow("group where members may not write") << QStringLiteral("banned") << false;
        // Admin rights lift the members' ban even though the only right granted here is deleting
        // messages.
        QTest::newRow("group administered, members may not write") << QStringLiteral("banned admin") << true;
    }
    void the_composer_is_off_where_the_account_cannot_write() {
        QFETCH(QString, kind);
        QFETCH(bool, writable);
        ComposerFixture f;
        TlObject channel("channel", {{"id", qint64(7)}, {"title", QStringLiteral("channel")}});
        // The channel is built from the words in the kind. Every kind without "broadcast" becomes
        // a megagroup, and "banned admin" matches two of the tests below, so it gets both the ban
        // and the admin rights.
        if (kind.contains(QLatin1String("broadcast")))
            channel.set("broadcast", true);
        else
            channel.set("megagroup", true);
        if (kind.startsWith(QLatin1String("own")))
            channel.set("creator", true);
        if (kind == QLatin1String("left"))
            channel.set("left", true);
        // In banned rights a set flag forbids, so send_messages being true means that members may
        // not write.
        if (kind.startsWith(QLatin1String("banned")))
            channel.set("default_banned_rights",
                        TlObject("chatBannedRights", {{"send_messages", true}, {"until_date", 0}}));
        if (kind.endsWith(QLatin1String("admin")))
            channel.set("admin_rights", TlObject("chatAdminRights", {{"delete_messages", true}}));
        QVERIFY(f.open(7, channel));
        QCOMPARE(f.page->composer().can_write(), writable);
        QCOMPARE(f.composer()->placeholderText(),
                 writable ? ComposerController::COMPOSER_PLACEHOLDER : ComposerController::READ_ONLY_TEXT);
        QCOMPARE(f.composer()->isEnabled(), writable);
        QCOMPARE(f.page->ui().send_btn->isEnabled(), writable);
        f.composer()->setPlainText(QStringLiteral("hello"));
        // Called directly, this gets past the disabled button and text field, so the controller
        // itself has to refuse in a read-only dialog.
        f.page->composer().request_send_text();
        QVERIFY(spin_until([&] { return f.page->runner().is_idle(); }, 2s));
        QCOMPARE(f.sender.calls.size(), writable ? 1 : 0);
        // Opened from the cache, without the peer object: the next listing tells.
        DialogListRow cached = dialog(7, channel);
        // Without the peer object there is nothing to judge the rights by, and the composer stays
        // on until they are known.
        cached.entity = TlObject();
        // Dialog 7 is still open from above; going to dialog 1 first makes opening the cached row
        // a real switch.
        QVERIFY(f.open(1));
        QVERIFY(f.open_row(cached));
        QVERIFY(f.composer()->isEnabled());
        // The listing brings the peer object while the dialog is open, so the composer has to
        // change state without the dialog being opened again.
        f.page->composer().dialog_rows_updated({dialog(7, channel)});
        QCOMPARE(f.composer()->isEnabled(), writable);
        // Back in a private dialog the composer is on again.
        QVERIFY(f.open(1));
        QVERIFY(f.composer()->isEnabled());
    }
};

// QTEST_MAIN defines main(), so this test has to be a program of its own, apart from the other
// composer test.
QTEST_MAIN(TestWorkbenchComposerActions)
#include "test_workbench_composer_actions.moc"
