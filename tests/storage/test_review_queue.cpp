/*
 * Takes review items through their whole life: they are created from captured text, moved between
 * statuses, listed by bucket and settled at shutdown. The later tests cover the store of captured
 * messages and the round-robin choice of a sending account. A test builds its own StorageFixture,
 * acts through db(), and checks the outcome through the same interface or with raw SQL through
 * scalar and rows. Raw SQL through exec also plants old timestamps, odd statuses and broken state,
 * so that a later write can be told from no write without waiting for the clock.
 */
#include "storage_fixture.h"

#include <QtTest>

using test_support::StorageFixture;

namespace {

// Keeps list order, so one comparison checks which items came back, how many there are and how
// they are sorted.
QStringList usernames(const QList<ReviewItem> &items) {
    QStringList out;
    for (const ReviewItem &item : items)
        out << item.username;
    return out;
}

// Listener, chat and message id together identify a capture; the text is only its payload and may
// be left empty.
CapturedMessage captured(const QString &listener, const QString &chat, qint64 id, const QString &text = {}) {
    CapturedMessage m;
    m.listener_session = listener;
    m.chat_id = chat;
    m.message_id = id;
    m.text_content = text;
    return m;
}

}  // namespace

// Qt Test runs the private slots one by one. A slot ending in _data is not a test itself: it fills
// the table from which the slot of the same name without the suffix is run once per row.
class TestReviewQueue : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A target has at most one item. The text holds three mentions, but two differ only in case
    // and the third is a bot name, so a single item is made, with the spelling seen first.
    void create_once_per_target_and_fill_missing_name() {
        StorageFixture f;
        const auto created = f.db().create_review_items_from_text(
            "新客户 @alice_01 @Alice_01 @helper_bot\n内容：要报价", "-100", 7, "2024-01-01 00:00:00");
        QCOMPARE(usernames(created), QStringList{"@alice_01"});
        QCOMPARE(created[0].status, QStringLiteral("pending_review"));
        // The summary is the value after the content label, not the whole message.
        QCOMPARE(created[0].source_text, QStringLiteral("要报价"));
        QCOMPARE(created[0].source_message_id, 7);
        QCOMPARE(created[0].customer_name, QString());

        // Seen again while live: nothing new, only the missing name is filled in.
        const auto again = f.db().create_review_items_from_text("@ALICE_01 again", "-100", 8, {}, {}, {},
                                                                {{"https://t.me/alice_01", "  Alice  "}});
        QVERIFY(again.isEmpty());
        QCOMPARE(f.scalar("SELECT count(*) FROM review_items").toInt(), 1);
        // Reading by the id from the first call shows that the repeat changed the existing row.
        const ReviewItem item = *f.db().get_review_item(created[0].id);
        // The name map was keyed by a link while the item is stored as @alice_01. Keys are reduced
        // to the same form as targets before they are matched, and the name itself is trimmed.
        QCOMPARE(item.customer_name, QStringLiteral("Alice"));
        QCOMPARE(item.source_message_id, 7);  // the source stays the first capture's

        // A known name is not overwritten while the item is live.
        f.db().create_review_items_from_text("@alice_01", "-100", 9, {}, {}, {}, {{"@alice_01", "Other"}});
        QCOMPARE(f.db().get_review_item(created[0].id)->customer_name, QStringLiteral("Alice"));

        // With no targets nothing happens.
        QVERIFY(f.db().create_review_items_from_text("no mentions here", "-100", 10).isEmpty());
    }

    // A given target list and summary replace what would otherwise be read from the message text.
    void explicit_targets_win_over_the_text() {
        StorageFixture f;
        const auto created = f.db().create_review_items_from_text(
            "@in_text_user", "-100", 1, {}, "  given summary ",
            {"User:123456", "tg://user?id=123456", "@carol_99"}, {{"PeerUser: 123456", "Bob"}});
        QCOMPARE(usernames(created), (QStringList{"User:123456", "@carol_99"}));
        // The name was keyed as "PeerUser: 123456", which reduces to User:123456 like any target.
        QCOMPARE(created[0].customer_name, QStringLiteral("Bob"));
        QCOMPARE(created[0].source_text, QStringLiteral("given summary"));
        QVERIFY(f.db().has_review_item_for_source("-100", 1));
        // The target is matched without regard to case: user:123456 finds User:123456.
        QVERIFY(f.db().has_review_item_for_source("-100", 1, "user:123456"));
        QVERIFY(!f.db().has_review_item_for_source("-100", 1, "@in_text_user"));
        QVERIFY(!f.db().has_review_item_for_source("-100", 2));
        // An empty chat or a message id of 0 gives false, even though the other half of the pair
        // matches a stored item.
        QVERIFY(!f.db().has_review_item_for_source("", 1));
        QVERIFY(!f.db().has_review_item_for_source("-100", 0));
    }

    // Both ways of finishing an item must leave it open to revival with the same result.
    void completed_and_canceled_items_are_revived_data() {
        QTest::addColumn<QString>("final_status");
        QTest::newRow("completed") << "completed";
        QTest::newRow("canceled") << "canceled";
    }

    // When the target of a finished item is captured again, its row is used again instead of a
    // second one being inserted. The source and status are renewed and the assignment is wiped,
    // while the id, the creation time and the known name stay.
    void completed_and_canceled_items_are_revived() {
        QFETCH(QString, final_status);
        StorageFixture f;
        const qint64 id =
            f.db()
                .create_review_items_from_text("@alice_01", "-100", 1, "t1", {}, {}, {{"@alice_01", "Alice"}})
                .first()
                .id;
        // Session, slot, template, round and result text are all filled here, so the empty values
        // checked below prove that revival cleared them.
        f.db().update_review_item_status(id, final_status, "acc1", 3, 12, 2, "发送成功");
        // An old creation time makes it visible if revival were to stamp the row as new.
        f.exec("UPDATE review_items SET created_at = '2020-01-01 00:00:00'");

        const auto revived = f.db().create_review_items_from_text("@Alice_01 回来了", "-200", 5, "t2");
        // A revived item is returned to the caller like a new one, whereas a repeat for a live
        // item returns an empty list.
        QCOMPARE(revived.size(), 1);
        const ReviewItem item = revived[0];
        QCOMPARE(item.id, id);
        QCOMPARE(item.status, QStringLiteral("pending_review"));
        QCOMPARE(item.customer_name, QStringLiteral("Alice"));  // kept: no new name
        QCOMPARE(item.source_chat_id, QStringLiteral("-200"));
        QCOMPARE(item.source_message_id, 5);
        QCOMPARE(item.source_message_time, QStringLiteral("t2"));
        QCOMPARE(item.assigned_session, QString());
        QCOMPARE(item.assigned_slot, 0);
        QCOMPARE(item.template_id, 0);
        QCOMPARE(item.round_no, 0);
        QCOMPARE(item.result_text, QString());
        QCOMPARE(item.created_at, QStringLiteral("2020-01-01 00:00:00"));
        QCOMPARE(f.scalar("SELECT count(*) FROM review_items").toInt(), 1);
    }

    // std::nullopt means "keep the stored value", which is different from passing 0 or an empty
    // string. The arguments after the status are session, slot, template id, round and result
    // text.
    void status_update_keeps_fields_not_given() {
        StorageFixture f;
        const qint64 id = f.db().create_review_items_from_text("@alice_01").first().id;
        f.db().update_review_item_status(id, "scheduled", "acc1", 2, 7, 3, "已安排");
        // Planting an old time avoids depending on two updates falling in different seconds.
        f.exec("UPDATE review_items SET updated_at = '2000-01-01 00:00:00'");
        f.db().update_review_item_status(id, "sending", std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, "2号发送中");
        const ReviewItem item = *f.db().get_review_item(id);
        QCOMPARE(item.status, QStringLiteral("sending"));
        QCOMPARE(item.assigned_session, QStringLiteral("acc1"));
        QCOMPARE(item.assigned_slot, 2);
        QCOMPARE(item.template_id, 7);
        QCOMPARE(item.round_no, 3);
        QCOMPARE(item.result_text, QStringLiteral("2号发送中"));
        QVERIFY(item.updated_at != "2000-01-01 00:00:00");

        // An unknown id is ignored: nothing is thrown and no row is inserted.
        f.db().update_review_item_status(9999, "failed", "x");
        QCOMPARE(f.scalar("SELECT count(*) FROM review_items").toInt(), 1);
        QVERIFY(!f.db().get_review_item(9999).has_value());
    }

    // A decision goes ahead only from the statuses it names; otherwise nothing of the item changes.
    void transition_only_from_the_expected_status_data() {
        QTest::addColumn<QString>("initial");  // "" for an id with no item
        QTest::addColumn<QStringList>("from");
        QTest::addColumn<bool>("moved");
        const QStringList pending{"pending_review"};
        QTest::newRow("pending is rejected") << "pending_review" << pending << true;
        QTest::newRow("sent item is not rejected") << "sent_waiting" << pending << false;
        QTest::newRow("scheduled item is not approved again") << "scheduled" << pending << false;
        QTest::newRow("canceled item is not approved") << "canceled_waiting" << pending << false;
        QTest::newRow("one of several") << "failed" << QStringList{"pending_review", "failed"} << true;
        // An empty list permits no status at all; it does not mean "from any status".
        QTest::newRow("no statuses given") << "pending_review" << QStringList{} << false;
        QTest::newRow("missing item") << "" << pending << false;
    }
    // The rows share the same new status, template 9 and result text, so "moved" alone decides
    // whether these are all written or none of them is.
    void transition_only_from_the_expected_status() {
        QFETCH(QString, initial);
        QFETCH(QStringList, from);
        QFETCH(bool, moved);
        StorageFixture f;
        // Stays in use only for the missing item, where no row is created and so no id can match.
        qint64 id = 4242;
        if (!initial.isEmpty()) {
            id = f.db().create_review_items_from_text("@alice_01").first().id;
            // Unlike transition_review_item, this call does not look at the present status, so the
            // test can go straight from a fresh pending item to the initial status it needs.
            f.db().update_review_item_status(id, initial, "acc1", 2, 7, 3, "原来的");
            f.exec("UPDATE review_items SET updated_at = '2000-01-01 00:00:00'");
        }
        QCOMPARE(f.db().transition_review_item(id, from, "canceled_waiting", std::nullopt, std::nullopt, 9,
                                               std::nullopt, "已取消"),
                 moved);
        const std::optional<ReviewItem> item = f.db().get_review_item(id);
        if (initial.isEmpty()) {
            QVERIFY(!item.has_value());
            // A transition for an unknown id must not create the item.
            QCOMPARE(f.scalar("SELECT count(*) FROM review_items").toInt(), 0);
            return;
        }
        QCOMPARE(item->status, moved ? QStringLiteral("canceled_waiting") : initial);
        QCOMPARE(item->result_text, moved ? QStringLiteral("已取消") : QStringLiteral("原来的"));
        QCOMPARE(item->template_id, moved ? 9 : 7);
        QCOMPARE(item->assigned_session, QStringLiteral("acc1"));  // not given: kept either way
        // Compares two booleans: the update time changes exactly when the transition went ahead,
        // so a refused one leaves no trace in the row.
        QCOMPARE(item->updated_at != QStringLiteral("2000-01-01 00:00:00"), moved);
    }

    // Approve then reject (or the reverse) of one pending item: exactly the first goes ahead.
    void competing_decisions_only_one_wins() {
        StorageFixture f;
        const qint64 id = f.db().create_review_items_from_text("@alice_01").first().id;
        const QStringList pending{"pending_review"};
        // The first decision takes the item out of pending_review, which is what makes the later
        // ones fail. The return value is how a caller learns whether its decision counted.
        QVERIFY(f.db().transition_review_item(id, pending, "scheduled", std::nullopt, std::nullopt, 5, 1, "已安排"));
        QVERIFY(!f.db().transition_review_item(id, pending, "canceled_waiting", std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt, "已取消"));
        // Repeating the winning decision is refused too, because scheduled is not among the
        // expected statuses. Only a true result should therefore lead to further work such as
        // arranging a send.
        QVERIFY(!f.db().transition_review_item(id, pending, "scheduled"));
        QCOMPARE(f.db().get_review_item(id)->status, QStringLiteral("scheduled"));
        QCOMPARE(f.db().get_review_item(id)->result_text, QStringLiteral("已安排"));
    }

    void buckets_and_the_user_id_filter() {
        StorageFixture f;
        // One call makes five items, and on a new table their ids run from 1 to 5 in the order of
        // this list. The timestamps below depend on that.
        f.db().create_review_items_from_text(
            {}, "-1", 1, {}, "s",
            {"@pending_one", "User:123456", "@done_user", "@rejected_x", "@failed_one"});
        auto id_of = [&](const QString &name) {
            return f.scalar("SELECT id FROM review_items WHERE username = ?", {name}).toLongLong();
        };
        f.db().update_review_item_status(id_of("@done_user"), "sent_waiting");
        f.db().update_review_item_status(id_of("@rejected_x"), "canceled_waiting");
        f.db().update_review_item_status(id_of("@failed_one"), "failed");
        // Derives the update day from the id: id 1 gets 2024-01-01 and id 5 gets 2024-01-05. This
        // has to follow the status updates, which stamp updated_at themselves, and it needs ids of
        // one digit to form a valid date.
        f.exec("UPDATE review_items SET updated_at = '2024-01-0' || id || ' 10:00:00'");

        // Newest update first; user-id targets wait until the listener admits them.
        QCOMPARE(usernames(f.db().get_review_items()), (QStringList{"@failed_one", "@pending_one"}));
        // An unknown bucket name still lists the unfinished items but without the user-id filter,
        // so User:123456 appears here while the sent and rejected items stay out.
        QCOMPARE(usernames(f.db().get_review_items("no-such-bucket")),
                 (QStringList{"@failed_one", "User:123456", "@pending_one"}));
        // For listing, sent_waiting already counts as completed and canceled_waiting as canceled,
        // before the shutdown step gives them those statuses.
        QCOMPARE(usernames(f.db().get_review_items("completed")), QStringList{"@done_user"});
        QCOMPARE(usernames(f.db().get_review_items("canceled")), QStringList{"@rejected_x"});
        // The second argument caps the result: two items match and one is returned.
        QCOMPARE(f.db().get_review_items("pending", 1).size(), 1);

        // The setting is consulted when the list is read, so saving it changes the next listing
        // without touching the items.
        f.db().save_listener_config(QVariantMap{{"auto_join_source_for_user_id", 1}});
        QCOMPARE(usernames(f.db().get_review_items()),
                 (QStringList{"@failed_one", "User:123456", "@pending_one"}));

        // A user-id item that was sent shows in the completed bucket even when not admitted.
        f.db().save_listener_config(QVariantMap{});
        f.db().update_review_item_status(id_of("User:123456"), "sent_waiting");
        QVERIFY(usernames(f.db().get_review_items("completed")).contains("User:123456"));
    }

    // At shutdown, items with an outcome get their final status and stay, while those never sent
    // or failed are deleted. The seven targets cover one status each.
    void finalisation_settles_this_runs_items() {
        StorageFixture f;
        f.db().create_review_items_from_text({}, "-1", 1, {}, "s",
                                             {"@sent_user", "@cancel_me", "@pending_x", "@scheduled_x",
                                              "@sending_x", "@failed_x", "@old_done"});
        // Writes the status directly, which also leaves the result text for finalisation to fill
        // in.
        auto set = [&](const QString &name, const QString &status) {
            f.exec(QStringLiteral("UPDATE review_items SET status = '%1' WHERE username = '%2'")
                       .arg(status, name));
        };
        set("@sent_user", "sent_waiting");
        set("@cancel_me", "canceled_waiting");
        set("@scheduled_x", "scheduled");
        set("@sending_x", "sending");
        set("@failed_x", "failed");
        set("@old_done", "completed");

        // The count takes in settled and deleted rows: @sent_user, @cancel_me and @sending_x are
        // settled, @pending_x, @scheduled_x and @failed_x are deleted, which makes 6. @old_done
        // was already completed and is not counted.
        QCOMPARE(f.db().finalize_review_items_on_shutdown(), 6);
        const auto rows = f.rows("SELECT username, status, result_text FROM review_items ORDER BY id");
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows[0],
                 (SqlRow{{"username", "@sent_user"}, {"status", "completed"}, {"result_text", "发送成功"}}));
        QCOMPARE(rows[1],
                 (SqlRow{{"username", "@cancel_me"}, {"status", "canceled"}, {"result_text", "已取消"}}));
        // A send cut off mid-way may have been delivered: kept, so its capture never becomes a new item.
        QCOMPARE(rows[2], (SqlRow{{"username", "@sending_x"},
                                  {"status", "completed"},
                                  {"result_text", Storage::review_outcome_unknown_text()}}));
        QVERIFY(f.db().has_review_item_for_source("-1", 1, "@sending_x"));
        // A deleted row no longer answers for its source message, unlike the kept @sending_x.
        QVERIFY(!f.db().has_review_item_for_source("-1", 1, "@failed_x"));
        QCOMPARE(rows[3].value("status").toString(), QStringLiteral("completed"));
        // Running it again finds nothing left to settle, so a second call changes nothing.
        QCOMPARE(f.db().finalize_review_items_on_shutdown(), 0);
        QVERIFY(f.db().get_review_items().isEmpty());
    }

    // A repeated capture is recognised by listener, chat and message id together; the return value
    // tells whether a row was added.
    void captured_messages_are_stored_once() {
        StorageFixture f;
        QVERIFY(f.db().store_captured_message(captured("l1", "-100", 5, "first")));
        // Same key with a different text: the call is refused and the stored text stays "first",
        // as checked below.
        QVERIFY(!f.db().store_captured_message(captured("l1", "-100", 5, "changed")));
        // Two listeners may each hold their own copy of one chat message.
        QVERIFY(f.db().store_captured_message(captured("l2", "-100", 5, "other listener")));
        QVERIFY(f.db().store_captured_message(captured("l1", "-100", 9)));
        QVERIFY(f.db().store_captured_message(captured("l1", "-200", 3)));
        QVERIFY(f.db().store_captured_message(captured("l1", "", 50)));

        const auto first = f.db().get_captured_message("-100", 5, "l1");
        QVERIFY(first.has_value());
        QCOMPARE(first->text_content, QStringLiteral("first"));
        QVERIFY(!first->created_at.isEmpty());
        QCOMPARE(f.db().get_captured_message("-100", 5)->listener_session,
                 QStringLiteral("l2"));  // newest row
        QVERIFY(!f.db().get_captured_message("-100", 0).has_value());
        // An empty chat finds nothing through this lookup, although a row with an empty chat can
        // be stored.
        QVERIFY(!f.db().get_captured_message("", 5).has_value());
        QVERIFY(!f.db().get_captured_message("-100", 6).has_value());

        const auto max_l1 = f.db().get_captured_message_max_ids("l1");
        // One highest message id per chat: chat -100 has 5 and 9 for this listener and gives 9.
        // The row with id 50 is left out because its chat is empty.
        QCOMPARE(max_l1, (QHash<QString, qint64>{{"-100", 9}, {"-200", 3}}));
        QCOMPARE(f.db().get_captured_message_max_ids().value("-100"), 9);
        QCOMPARE(f.db().get_captured_messages(2).size(), 2);
        // Rows come newest first. The one stored last has the empty chat id.
        QCOMPARE(f.db().get_captured_messages().first().chat_id, QString());
    }

    void round_robin_over_changing_lists() {
        StorageFixture f;
        // Shows a reservation as round/slot/name, so "1/2/B" is round 1, second position, account
        // B.
        auto reserve = [&](const QStringList &names) {
            const RoundRobinSlot slot = f.db().reserve_round_robin_slot(names);
            return QStringLiteral("%1/%2/%3").arg(slot.round_no).arg(slot.slot).arg(slot.session_name);
        };
        const QStringList abc{"A", "B", "C"};
        QCOMPARE(reserve(abc), QStringLiteral("1/1/A"));
        QCOMPARE(reserve(abc), QStringLiteral("1/2/B"));
        QCOMPARE(reserve(abc), QStringLiteral("1/3/C"));
        // All three names have been served, so the round number goes up and the choice starts
        // again at the front.
        QCOMPARE(reserve(abc), QStringLiteral("2/1/A"));
        // The used slots belong to the current round only; those of round 1 are gone.
        QCOMPARE(f.db().get_round_robin_state().used_slots, QList<int>{1});

        // B drops out after A was used: C, then a new round from A.
        f.db().reset_round_robin();
        QCOMPARE(reserve(abc), QStringLiteral("1/1/A"));
        // Names are trimmed and blanks dropped before positions are counted, so C now has slot 2
        // instead of 3. Progress follows names, not positions: otherwise the used first two slots
        // of a longer list could hide an account that had moved.
        QCOMPARE(reserve({"A", " C ", ""}), QStringLiteral("1/2/C"));
        RoundRobinState state = f.db().get_round_robin_state();
        QCOMPARE(state.used_sessions, (QStringList{"A", "C"}));
        QCOMPARE(state.used_slots, (QList<int>{1, 2}));
        // A and C have both been served, so no listed name is left in round 1 and round 2 begins.
        QCOMPARE(reserve({"A", "C"}), QStringLiteral("2/1/A"));

        // A name that joins mid-round is served before the round ends.
        QCOMPARE(reserve({"A", "C", "D"}), QStringLiteral("2/2/C"));
        // Round 2 has used A and C by now, so D is the one name left and the round number stays at
        // 2.
        QCOMPARE(reserve({"A", "C", "D"}), QStringLiteral("2/3/D"));

        // A list of nothing but blanks counts as empty, and there is no account to return.
        QVERIFY_THROWS_EXCEPTION(AppError, f.db().reserve_round_robin_slot({" ", ""}));
        try {
            f.db().reserve_round_robin_slot({});
        } catch (const AppError &error) {
            QCOMPARE(error.text(), QStringLiteral("没有可用发送账号"));
        }
    }

    void round_robin_survives_damaged_state() {
        StorageFixture f;
        // Plants a round number below 1 and two JSON lists that are cut short.
        f.exec(
            "UPDATE round_robin_state SET round_no = 0, used_slots_json = '{oops', used_sessions_json = '[1, "
            "\"B\"'");
        RoundRobinState state = f.db().get_round_robin_state();
        QCOMPARE(state.round_no, 1);
        QVERIFY(state.used_slots.isEmpty());
        // A list that does not parse is dropped whole, including the "B" that could still be read
        // at its start. B therefore counts as unused and is handed out below.
        QVERIFY(state.used_sessions.isEmpty());
        QCOMPARE(f.db().reserve_round_robin_slot({"B"}).session_name, QStringLiteral("B"));

        // Non-ASCII names are written as themselves.
        f.db().reset_round_robin();
        f.db().reserve_round_robin_slot({"账号一"});
        QCOMPARE(f.scalar("SELECT used_sessions_json FROM round_robin_state").toString(),
                 QStringLiteral("[\"账号一\"]"));

        f.exec("DELETE FROM round_robin_state");
        QCOMPARE(f.db().get_round_robin_state().round_no, 1);
        QCOMPARE(f.db().reserve_round_robin_slot({"X", "Y"}).slot, 1);
        // Slot 2 is possible only if the previous call put the deleted row back and recorded X in
        // it.
        QCOMPARE(f.db().reserve_round_robin_slot({"X", "Y"}).slot, 2);
    }
};

// Supplies main() with a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestReviewQueue)
#include "test_review_queue.moc"
