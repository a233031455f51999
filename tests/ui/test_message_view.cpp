#include "accounts/message_row.h"
#include "support/coro_harness.h"
#include "ui/widgets/gentle_page_list.h"
#include "ui/widgets/preview_label.h"
#include "ui/workbench/chat_text.h"
#include "ui/workbench/message_bubble.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/message_list_view.h"

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using test_support::spin_for;
using test_support::spin_until;
using namespace std::chrono_literals;

namespace {

// An empty text is replaced by a default, "message 7" for id 7, so each row can be told apart by
// its text. A test that needs a row without text has to clear the field afterwards.
MessageRow make_row(qint64 id, bool out = true, const QString &text = {}) {
    MessageRow row;
    row.id = id;
    row.out = out;
    row.text = text.isEmpty() ? QStringLiteral("message %1").arg(id) : text;
    return row;
}

// Both ends are included: make_rows(21, 60) gives 40 rows. The ids rise, which is the oldest-first
// order the view expects.
QList<MessageRow> make_rows(qint64 first, qint64 last, bool out = true) {
    QList<MessageRow> rows;
    for (qint64 id = first; id <= last; ++id)
        rows.append(make_row(id, out));
    return rows;
}

QString write_png(const QString &dir, const QString &name, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    const QString path = dir + QLatin1Char('/') + name;
    if (!image.save(path, "PNG"))
        qFatal("could not write %s", qPrintable(path));
    return path;
}

// A 1 x 1 GIF of `frames` frames, 20 ms each.
QString write_gif(const QString &dir, const QString &name, int frames) {
    QByteArray data("GIF89a");
    // The lengths are given by hand because the data holds zero bytes, at which append() without a
    // length would stop. A changed literal needs its length changed as well.
    data.append("\x01\x00\x01\x00\x80\x00\x00", 7);      // 1 x 1, a global table of 2 colours
    data.append("\x00\x00\x00\xff\xff\xff", 6);          // black, white
    data.append("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);  // loop for ever
    for (int i = 0; i < frames; ++i) {
        data.append("\x21\xf9\x04\x00\x02\x00\x00\x00", 8);  // 2/100 s
        data.append("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
        // Even and odd frames carry different data, so that successive frames are not copies of
        // each other.
        data.append(i % 2 ? "\x02\x02\x4c\x01\x00" : "\x02\x02\x44\x01\x00", 5);
    }
    data.append('\x3b');
    const QString path = dir + QLatin1Char('/') + name;
    QFile file(path);
    // A short write counts as a failure as well, so a truncated animation cannot reach a test.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        qFatal("could not write %s", qPrintable(path));
    return path;
}

// The order is kept, so comparing two results checks both which rows are there and how they are
// sorted.
QList<qint64> ids_of(const QList<MessageRow> &rows) {
    QList<qint64> ids;
    for (const MessageRow &row : rows)
        ids.append(row.id);
    return ids;
}

// A shown message list over one open dialog ("s1", peer 1).
struct ListFixture {
    GentlePageList list;
    ChatStore store{MessageListView::_history_fetch_limit};
    MessageListView view;
    // One entry for each call of the remember_history hook; the last entry is the newest history
    // the view handed out.
    QList<QList<MessageRow>> remembered;
    // The highest item count seen after any insert. It catches a list that grows past its limit
    // for a moment and is trimmed again, which a look at the final count would miss.
    int max_items = 0;

    ListFixture() : view(&list, &store, hooks()) {
        list.resize(600, 500);
        list.show();
        QObject::connect(list.model(), &QAbstractItemModel::rowsInserted, &list,
                         [this] { max_items = std::max(max_items, list.count()); });
    }

    // Answers for session "s1" and peer 1 alone. Any other pair is reported as not open, which is
    // how the tests play a dialog in the background; the reference string in the middle is
    // ignored.
    MessageViewHooks hooks() {
        MessageViewHooks h;
        h.current_session = [] { return QStringLiteral("s1"); };
        h.open_dialog_identity = [] { return QStringLiteral("User:1"); };
        h.open_dialog_reference = [] { return QStringLiteral("User:1"); };
        h.designates_open_dialog = [](const QString &session, const QString &, qint64 peer_id) {
            return session == QLatin1String("s1") && peer_id == 1;
        };
        h.remember_history = [this](const QString &, const QString &, const QList<MessageRow> &rows) {
            remembered.append(rows);
        };
        h.open_media = [](const MessageRow &, bool) {};
        return h;
    }

    // True means that no render is running any more, within 5 seconds. It is also true when the
    // view skipped the render as a repeat, so tests that care read full_render_count as well.
    bool render(const QList<MessageRow> &rows, bool force = false) {
        view.render_messages(rows, force);
        return spin_until([this] { return !view._message_render_in_progress; }, 5s);
    }

    // Empty both when there is no bubble at the index and when the bubble has no read mark.
    QString read_mark(int index) const {
        MessageBubble *bubble = view.bubble_at(index);
        return bubble && bubble->read_label ? bubble->read_label->text() : QString();
    }
};

}  // namespace

class TestMessageView : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The caches are static and outlive a single test. Qt Test calls init() before each test
    // function and each data row, so no case starts with a picture that an earlier one decoded.
    void init() { PreviewLabel::clear_caches(); }

    // ---- Incremental renders ----

    void incremental_render_data() {
        // A row describes the step from one history to the next. With shown 20, shift 6 and grow
        // 6, rows 1 to 20 are on screen and the new history runs from 7 to 26. The edited and read
        // columns count from the start of the new history, so with shift 2 index 0 is row 3.
        QTest::addColumn<int>("shown");        // rows 1..shown are on screen
        QTest::addColumn<int>("shift");        // the new history starts at row 1 + shift
        QTest::addColumn<int>("grow");         // and has this many rows more at its end
        QTest::addColumn<QList<int>>("edited");  // new-history indexes whose text changed
        QTest::addColumn<QList<int>>("read");    // new-history indexes the peer has now read
        QTest::addColumn<bool>("applied");

        QTest::newRow("nothing changed") << 20 << 0 << 0 << QList<int>{} << QList<int>{} << true;
        // Ten changed rows are the most that are still applied in place; the next case has eleven.
        QTest::newRow("ten edits in place") << 20 << 0 << 0 << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}
                                            << QList<int>{} << true;
        // Edits and read marks count together: six edited and five read rows make eleven changes,
        // though neither group alone would pass the limit.
        QTest::newRow("eleven changes: full render")
            << 20 << 0 << 0 << QList<int>{0, 1, 2, 3, 4, 5} << QList<int>{10, 11, 12, 13, 14} << false;
        QTest::newRow("grown at the end") << 20 << 0 << 3 << QList<int>{} << QList<int>{} << true;
        // Indexes 15 to 19 are rows 16 to 20, which were on screen before; the two new rows 21 and
        // 22 come on top of these five changes.
        QTest::newRow("grown, kept rows read by the peer")
            << 20 << 0 << 2 << QList<int>{} << QList<int>{15, 16, 17, 18, 19} << true;
        QTest::newRow("grown, a kept row edited") << 20 << 0 << 1 << QList<int>{3} << QList<int>{} << true;
        QTest::newRow("grown, eleven kept rows changed: full render")
            << 20 << 0 << 1 << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10} << QList<int>{} << false;
        QTest::newRow("slid by one") << 20 << 1 << 1 << QList<int>{} << QList<int>{} << true;
        QTest::newRow("slid by six") << 20 << 6 << 6 << QList<int>{} << QList<int>{} << true;
        // The new history is rows 3 to 22. One edit and six read marks make seven changes among
        // the kept rows, so sliding and updating happen in a single step.
        QTest::newRow("slid, kept rows read and edited")
            << 20 << 2 << 2 << QList<int>{0} << QList<int>{12, 13, 14, 15, 16, 17} << true;
        QTest::newRow("slid, eleven kept rows read: full render")
            << 20 << 1 << 1 << QList<int>{} << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10} << false;
        // One step past the limit set by the case above: rows 8 to 27 would drop seven rows from
        // the front.
        QTest::newRow("slid by seven: full render") << 20 << 7 << 7 << QList<int>{} << QList<int>{} << false;
        // The new history is rows 3 to 20, so two rows leave at the front and none come in at the
        // end.
        QTest::newRow("shrunk: full render") << 20 << 2 << 0 << QList<int>{} << QList<int>{} << false;
    }

    // Shows the first history with a full render, hands the second one to the incremental path and
    // checks whether it was taken. When it was, the list must hold the new rows without a full
    // render, and bubbles of unchanged rows must be the same objects as before.
    void incremental_render() {
        QFETCH(int, shown);
        QFETCH(int, shift);
        QFETCH(int, grow);
        QFETCH(QList<int>, edited);
        QFETCH(QList<int>, read);
        QFETCH(bool, applied);

        ListFixture f;
        QVERIFY(f.render(make_rows(1, shown)));
        // Keyed by message id because the indexes move when the history slides. QPointer turns
        // null when a bubble is deleted, so a new bubble that lands at the old address is not
        // mistaken for the kept one.
        QHash<qint64, QPointer<MessageBubble>> before;
        for (int i = 0; i < f.list.count(); ++i)
            before.insert(f.view._message_item_id(f.list.item(i)), f.view.bubble_at(i));

        // For "slid by one" this is rows 2 to 21: make_rows(1 + 1, 20 + 1).
        QList<MessageRow> fresh = make_rows(1 + shift, shown + grow);
        for (int i : edited)
            fresh[i].text += QStringLiteral(" (edited)");
        for (int i : read)
            fresh[i].peer_read = true;
        // Taken after the first render, so that any later rise comes from the steps under test.
        const int renders = f.view.full_render_count;

        QCOMPARE(f.view._try_apply_incremental_history_render(QStringLiteral("s1"), 1, QStringLiteral("User:1"),
                                                              fresh),
                 applied);
        // A refusal leaves nothing more to compare; only the return value is checked in these
        // cases.
        if (!applied)
            return;
        QCOMPARE(ids_of(f.view._current_message_rows()), ids_of(fresh));
        for (int i = 0; i < fresh.size(); ++i) {
            MessageBubble *bubble = f.view.bubble_at(i);
            QVERIFY(bubble);
            QVERIFY2(bubble->text_label->text().contains(fresh.at(i).text), qPrintable(fresh.at(i).text));
            // The rows are outgoing by default, so each bubble has a read mark that can be read
            // without a null check.
            QCOMPARE(bubble->read_label->text(), fresh.at(i).peer_read ? QStringLiteral("√√") : QStringLiteral("√"));
            // Unchanged rows that stay keep their bubbles.
            if (!edited.contains(i) && !read.contains(i) && before.contains(fresh.at(i).id))
                QCOMPARE(bubble, before.value(fresh.at(i).id).data());
        }
        // The list is recorded as showing exactly these rows: the same render again is skipped.
        QVERIFY(f.render(fresh));
        // An unchanged count shows two things: the incremental step did not fall back to a full
        // render, and the repeated render was recognised as such.
        QCOMPARE(f.view.full_render_count, renders);
    }

    // The same grown history, rows 1 to 11, would fit onto the ten shown rows, so each refusal
    // comes from the dialog or from the state of the view and not from the rows.
    void incremental_render_refuses_other_dialogs_and_running_renders() {
        ListFixture f;
        QVERIFY(f.render(make_rows(1, 10)));
        const QList<MessageRow> grown = make_rows(1, 11);
        QVERIFY(!f.view._try_apply_incremental_history_render(QStringLiteral("s2"), 1, {}, grown));
        QVERIFY(!f.view._try_apply_incremental_history_render(QStringLiteral("s1"), 2, {}, grown));
        // Forced, and long enough to need more than one batch, so the call returns with the render
        // still running.
        f.view.render_messages(make_rows(1, 30), true);
        QVERIFY(f.view._message_render_in_progress);
        QVERIFY(!f.view._try_apply_incremental_history_render(QStringLiteral("s1"), 1, {}, grown));
        // The list now shows a placeholder, so there are no rows on which an incremental step
        // could build.
        f.view.clear_messages(MessageListView::LOADING_TEXT);
        QVERIFY(!f.view._try_apply_incremental_history_render(QStringLiteral("s1"), 1, {}, grown));
    }

    // ---- Full renders ----

    void full_render_skips_repeats_and_follows_width() {
        ListFixture f;
        QVERIFY(f.render(make_rows(1, 12)));
        QCOMPARE(f.view.full_render_count, 1);
        // The same rows at the same width: the render returns without rebuilding, and the count
        // stays at 1.
        QVERIFY(f.render(make_rows(1, 12)));
        QCOMPARE(f.view.full_render_count, 1);
        // Bubble widths depend on the viewport, so a new width makes the same rows count as a
        // change. The short spin lets the resize reach the view before the next render.
        f.list.resize(760, 500);
        spin_for(20ms);
        QVERIFY(f.render(make_rows(1, 12)));
        QCOMPARE(f.view.full_render_count, 2);
        QCOMPARE(f.list.count(), 12);
        // Rows stand in the list oldest first, each bubble within its width.
        QCOMPARE(ids_of(f.view._current_message_rows()), ids_of(make_rows(1, 12)));
        // The limit is the viewport width less 170, kept between 260 and 720. A viewport of 750
        // would give 580, one of 400 would give 260, and one of 1000 would give 720.
        QVERIFY(f.view.bubble_at(0)->maximumWidth() == std::max(260, std::min(720, f.list.viewport()->width() - 170)));
        // No rows: the placeholder.
        QVERIFY(f.render({}));
        // The placeholder is an item of its own, so the count is 1 without any message;
        // _message_list_has_rows() is what tells the two apart.
        QCOMPARE(f.list.count(), 1);
        QCOMPARE(f.list.item(0)->text(), MessageListView::EMPTY_HISTORY_TEXT);
        QVERIFY(!f.view._message_list_has_rows());
    }

    void batches_keep_to_their_size_budget_and_yield() {
        struct Case {
            double clock_step_ms;  // how far the clock moves on each reading
            bool interacting;
            QStringList ranges;    // empty: only the bounds below are checked
        };
        const QList<Case> cases = {
            {0.0, false, {"0-6", "6-12", "12-18", "18-20"}},
            {6.0, false, {}},  // rows that take long: a batch ends once 2 or more used the budget
            {0.0, true, {"0-6", "6-12", "12-18", "18-20"}},
        };
        for (const Case &c : cases) {
            ListFixture f;
            double clock = 0.0;
            QStringList ranges;
            f.view.hooks().monotonic_seconds = [&] { return clock += c.clock_step_ms / 1000.0; };
            f.view.hooks().interaction_busy = [&] { return c.interacting; };
            f.view.hooks().perf_log = [&](const QString &, const QString &action, double,
                                         const std::vector<std::pair<QString, QVariant>> &extra) {
                if (action == QLatin1String("render_batch"))
                    ranges.append(extra.at(1).second.toString());
            };
            QElapsedTimer elapsed;
            elapsed.start();
            QVERIFY(f.render(make_rows(1, 20)));
            QCOMPARE(f.list.count(), 20);
            QVERIFY(f.max_items <= 20);
            if (!c.ranges.isEmpty())
                QCOMPARE(ranges, c.ranges);
            QVERIFY(ranges.size() >= 4);
            for (int i = 0; i + 1 < ranges.size(); ++i) {
                const QStringList bounds = ranges.at(i).split(QLatin1Char('-'));
                const int rows = bounds.at(1).toInt() - bounds.at(0).toInt();
                QVERIFY2(rows >= 2 && rows <= (c.clock_step_ms > 0 ? 3 : 6), qPrintable(ranges.join(',')));
            }
            // While the operator interacts, batches pause 8 ms between them.
            if (c.interacting)
                QVERIFY(elapsed.elapsed() >= 3 * workbench_timing::MESSAGE_RENDER_YIELD_MS);
        }
    }

    // A render that is replaced half way must not add its remaining rows to the newer ones, and
    // the list must stay within its limit throughout.
    void superseded_render_leaves_only_the_newer_rows() {
        ListFixture f;
        f.view.render_messages(make_rows(1, 40));
        // Waits for the first rows but not for the end, so that the second render really arrives
        // in the middle of the first.
        QVERIFY(spin_until([&] { return f.list.count() >= 2; }, 5s));
        QVERIFY(f.view._message_render_in_progress);
        QVERIFY(f.list.count() < 40);
        // An append during a batched render refuses; a merge falls back to a deferred render.
        QVERIFY(!f.view._append_current_message_row(make_row(500)));

        const QList<MessageRow> newer = make_rows(101, 190);  // more rows than the list holds
        f.view.render_messages(newer);
        QVERIFY(spin_until([&] { return !f.view._message_render_in_progress; }, 5s));
        spin_for(30ms);  // an older batch would have run by now
        // The newer history has 90 rows and the list holds 80, so the ten oldest are left out and
        // rows 111 to 190 remain.
        QCOMPARE(ids_of(f.view._current_message_rows()), ids_of(newer.mid(10)));
        QCOMPARE(f.list.count(), MessageListView::_history_fetch_limit);
        QVERIFY(f.max_items <= MessageListView::_history_fetch_limit);

        // Single appends keep the list at its limit by dropping the oldest rows.
        for (qint64 id = 191; id <= 195; ++id)
            QVERIFY(f.view._append_current_message_row(make_row(id)));
        QCOMPARE(f.list.count(), MessageListView::_history_fetch_limit);
        // Five appends pushed out rows 111 to 115.
        QCOMPARE(f.view._message_item_id(f.list.item(0)), 116);
        // The count is taken right after each insert, so the oldest row has to leave before the
        // new one goes in; trimming afterwards would show up here as 81.
        QVERIFY(f.max_items <= MessageListView::_history_fetch_limit);
    }

    void merge_during_a_render_is_shown_after_it() {
        ListFixture f;
        for (const MessageRow &row : make_rows(1, 30))
            f.view._merge_message_row(QStringLiteral("s1"), 1, row, QStringLiteral("User:1"));
        f.view.render_messages(f.store.history(QStringLiteral("s1"), 1), true);
        QVERIFY(f.view._message_render_in_progress);
        f.view._merge_message_row(QStringLiteral("s1"), 1, make_row(31), QStringLiteral("User:1"));
        QVERIFY(f.view._message_rerender_scheduled);
        QVERIFY(spin_until([&] { return f.view._current_message_rows().size() == 31; }, 5s));
        QCOMPARE(f.view._message_item_id(f.list.item(30)), 31);
        QCOMPARE(f.remembered.last().size(), 31);

        // A merge keeps a read mark the live copy does not know yet; a removal leaves cache and view.
        MessageRow read = make_row(31);
        read.peer_read = true;
        f.view._merge_message_row(QStringLiteral("s1"), 1, read, {});
        QCOMPARE(f.read_mark(30), QStringLiteral("√√"));
        f.view._merge_message_row(QStringLiteral("s1"), 1, make_row(31, true, QStringLiteral("edited")), {});
        QCOMPARE(f.read_mark(30), QStringLiteral("√√"));
        QVERIFY(f.view.bubble_at(30)->text_label->text().contains(QStringLiteral("edited")));
        f.view._remove_message_from_cache_and_view(QStringLiteral("s1"), 1, 5, {});
        QCOMPARE(f.view._find_message_item_index(5), -1);
        QCOMPARE(f.store.history(QStringLiteral("s1"), 1).size(), 30);
        QCOMPARE(f.list.count(), 30);
        // Another dialog's rows change its cache only.
        f.view._merge_message_row(QStringLiteral("s1"), 2, make_row(900), {});
        QCOMPARE(f.view._find_message_item_index(900), -1);
        QCOMPARE(f.store.history(QStringLiteral("s1"), 2).size(), 1);
    }

    // The drawn rows are kept for the most recently stored dialogs only, and always for the open one.
    void the_row_cache_keeps_recent_dialogs_and_the_open_one() {
        ListFixture f;
        constexpr int LIMIT = ChatStore::HISTORY_DIALOGS;
        const QString s1 = QStringLiteral("s1");
        f.store.set_kept_dialog(s1, 1);
        f.view._merge_message_row(s1, 1, make_row(1), QStringLiteral("User:1"));  // the open dialog, stored first
        for (int i = 0; i <= LIMIT; ++i)
            f.view._merge_message_row(s1, 100 + i, make_row(1), {});
        const ChatStore::Histories &kept = f.store.histories();
        QCOMPARE(int(kept.size()), LIMIT);
        QCOMPARE(kept.count({s1, 1}), size_t(1));
        QCOMPARE(kept.count({s1, 100}), size_t(0));
        QCOMPARE(kept.count({s1, 101}), size_t(0));
        QCOMPARE(kept.count({s1, 102}), size_t(1));
        QCOMPARE(kept.count({s1, 100 + LIMIT}), size_t(1));
        // A removal never brings back an entry of its own.
        f.view._remove_message_from_cache_and_view(s1, 100, 1, {});
        QCOMPARE(kept.count({s1, 100}), size_t(0));
    }

    // A scheduled render is checked against the open dialog when it is due, since the operator may
    // have moved on by then.
    void deferred_render_drops_a_dialog_no_longer_open() {
        ListFixture f;
        QVERIFY(f.render(make_rows(1, 5)));
        // Replaced by the next call before it is due. The row counts differ, 9 here and 7 there,
        // so the result shows which of the two ran.
        f.view._schedule_render_messages(QStringLiteral("s1"), {}, 2, make_rows(1, 9), 10);
        f.view._schedule_render_messages(QStringLiteral("s1"), {}, 1, make_rows(1, 7), 10);  // the last wins
        QVERIFY(spin_until([&] { return f.list.count() == 7 && !f.view._message_render_in_progress; }, 5s));
        f.view._schedule_render_messages(QStringLiteral("s9"), {}, 1, make_rows(1, 3), 10);
        // A dropped render gives no signal to wait for, so the loop runs for a while and the seven
        // rows must still be there.
        spin_for(60ms);
        QCOMPARE(f.list.count(), 7);
    }

    // ---- Scrolling ----

    void scrolling_anchors() {
        // Follows one list through several changes and checks where the reader ends up. The rows
        // are incoming, because an own message moves the list to the bottom by itself.
        ListFixture f;
        QList<MessageRow> rows = make_rows(21, 60, false);
        QVERIFY(f.render(rows));
        // Item sizes and scroll positions settle on the event loop; read straight after the
        // render, they could still be the old ones.
        spin_for(30ms);
        // A precondition: with too little to scroll, the top and the bottom would be nearly the
        // same place and the checks below would prove nothing.
        QVERIFY(f.list.verticalScrollBar()->maximum() > 400);
        QVERIFY(f.view._message_list_at_bottom());

        // At the bottom, a render of a grown history stays at the bottom.
        rows.append(make_row(61, false));
        QVERIFY(f.render(rows));
        spin_for(30ms);
        QVERIFY(f.view._message_list_at_bottom());

        // Scrolled up: older rows put in front keep the first visible row at the top.
        QVERIFY(f.view._scroll_to_message_id(40));
        spin_for(30ms);
        QCOMPARE(f.view._first_visible_message_id(), 40);
        QVERIFY(!f.view._message_list_at_bottom());
        // Twenty older rows go in front of rows 21 to 61, which makes 61 in all. The scroll value
        // has to grow by their height for row 40 to stay at the top.
        QList<MessageRow> older = make_rows(1, 20, false);
        older.append(rows);
        QVERIFY(f.render(older));
        spin_for(30ms);
        QCOMPARE(f.list.count(), older.size());
        QCOMPARE(f.view._first_visible_message_id(), 40);

        // An incoming message does not move the reader; an own message goes to the bottom.
        const int value = f.list.verticalScrollBar()->value();
        f.view._merge_message_row(QStringLiteral("s1"), 1, make_row(62, false), {});
        spin_for(30ms);
        // The exact value is compared as well as the first visible row, since a small jump could
        // leave the same row on top.
        QCOMPARE(f.list.verticalScrollBar()->value(), value);
        QCOMPARE(f.view._first_visible_message_id(), 40);
        f.view._merge_message_row(QStringLiteral("s1"), 1, make_row(63, true), {});
        spin_for(30ms);
        QVERIFY(f.view._message_list_at_bottom());
    }

    // Rows rebuilt in place that grow (a warmed preview, a longer edit) leave a list read at its
    // newest message there, with or without new rows behind them.
    void rows_growing_in_place_keep_the_bottom_in_view_data() {
        QTest::addColumn<int>("grow");
        QTest::newRow("same rows") << 0;
        QTest::newRow("grown at the end") << 1;
    }
    void rows_growing_in_place_keep_the_bottom_in_view() {
        QFETCH(int, grow);
        ListFixture f;
        QList<MessageRow> rows = make_rows(1, 30, false);
        QVERIFY(f.render(rows));
        spin_for(30ms);
        QVERIFY(f.view._message_list_at_bottom());
        for (int i = 26; i < 30; ++i)
            rows[i].text = QStringLiteral("a much longer text that wraps over several lines ").repeated(6);
        if (grow)
            rows.append(make_row(31, false));
        QVERIFY(f.view._try_apply_incremental_history_render(QStringLiteral("s1"), 1, QStringLiteral("User:1"), rows));
        spin_for(30ms);
        QVERIFY(f.view._message_list_at_bottom());
    }

    // Also covers replacing and removing single rows, including ids that are not in the list.
    void first_appended_row_replaces_the_placeholder() {
        ListFixture f;
        QCOMPARE(f.list.item(0)->text(), MessageListView::NO_DIALOG_TEXT);
        // Placeholders answer with id 0, which is how code that looks up rows can tell them from
        // messages.
        QCOMPARE(f.view._message_item_id(f.list.item(0)), 0);
        f.view.clear_messages(MessageListView::LOADING_TEXT);
        QVERIFY(f.view._append_current_message_row(make_row(7, false), false));
        // One item and not two: the placeholder went when the first row came in.
        QCOMPARE(f.list.count(), 1);
        QCOMPARE(f.view._message_item_id(f.list.item(0)), 7);
        // Replacing through an old id (a pending row confirmed) also removes a duplicate of the new id.
        QVERIFY(f.view._append_current_message_row(make_row(-3)));
        QVERIFY(f.view._append_current_message_row(make_row(8)));
        // Before this call the rows are 7, -3 and 8. Row -3 becomes 8 and the earlier 8 is
        // removed, which leaves 7 and 8 with the new text in the second place.
        QVERIFY(f.view._replace_current_message_row(make_row(8, true, QStringLiteral("sent")), -3));
        QCOMPARE(ids_of(f.view._current_message_rows()), (QList<qint64>{7, 8}));
        QVERIFY(f.view.bubble_at(1)->text_label->text().contains(QStringLiteral("sent")));
        // An id that is not in the list gives false and adds nothing, so a caller can tell that no
        // row was touched.
        QVERIFY(!f.view._replace_current_message_row(make_row(99)));
        QVERIFY(!f.view._remove_current_message_row(99));
    }

    // ---- Bubbles ----

    void bubble_kinds_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("preview");  // "png", "gif", "tgs", "missing", "broken" or ""
        QTest::addColumn<bool>("media_file");  // media_path names an existing file
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<bool>("preview_shown");
        QTest::addColumn<QString>("kind_text");  // "" when the controls are hidden
        QTest::addColumn<QStringList>("hints");
        QTest::addColumn<QString>("button");  // "" when there is none

        const QString video_hint = QStringLiteral("点击缩略图或按钮打开视频");
        const QString audio_hint = QStringLiteral("用系统播放器播放");
        QTest::newRow("image previewed") << "image" << "png" << false << "" << true << "" << QStringList{} << "";
        QTest::newRow("image, no preview") << "image" << "" << false << "" << false << "[图片]" << QStringList{}
                                           << "加载图片";
        QTest::newRow("image, preview missing") << "image" << "missing" << false << "" << false << "[图片]"
                                                << QStringList{} << "加载图片";
        QTest::newRow("image, preview broken, file loaded")
            << "image" << "broken" << true << "" << false << "[图片]" << QStringList{} << "打开图片";
        QTest::newRow("gif animated") << "gif" << "gif" << false << "" << true << "" << QStringList{} << "";
        QTest::newRow("gif not loaded") << "gif" << "" << false << "" << false << "[GIF]"
                                        << QStringList{QStringLiteral("GIF 会在加载后直接显示")} << "加载GIF";
        QTest::newRow("video thumbnail only") << "video" << "png" << false << "" << true << "[视频]"
                                              << QStringList{video_hint} << "加载视频";
        QTest::newRow("video loaded") << "video" << "png" << true << "" << true << "" << QStringList{} << "";
        // An animated sticker without its thumbnail: a sticker placeholder, no chip, kind or button.
        QTest::newRow("sticker tgs") << "sticker" << "tgs" << false << "AnimatedSticker.tgs" << false << ""
                                     << QStringList{} << "";
        QTest::newRow("sticker webp-like still") << "sticker" << "png" << false << "" << true << ""
                                                 << QStringList{} << "";
        QTest::newRow("audio") << "audio" << "" << false << "voice.ogg" << false << "[音频]"
                               << QStringList{audio_hint} << "点击播放";
        QTest::newRow("file") << "file" << "" << true << "report.pdf" << false << "[文件]" << QStringList{}
                              << "点击打开";
        QTest::newRow("dice") << "dice" << "" << false << "" << false << "[动态表情]" << QStringList{} << "";
        QTest::newRow("other kind") << "poll" << "" << false << "" << false << "[媒体消息]" << QStringList{}
                                    << "加载预览";
        QTest::newRow("plain text") << "" << "" << false << "" << false << "" << QStringList{} << "";
    }

    void bubble_kinds() {
        QFETCH(QString, kind);
        QFETCH(QString, preview);
        QFETCH(bool, media_file);
        QFETCH(QString, file_name);
        QFETCH(bool, preview_shown);
        QFETCH(QString, kind_text);
        QFETCH(QStringList, hints);
        QFETCH(QString, button);

        QTemporaryDir dir;
        MessageRow row = make_row(1, false, QStringLiteral("caption"));
        row.media_kind = kind;
        row.file_name = file_name;
        if (preview == QLatin1String("png"))
            row.media_preview = write_png(dir.path(), QStringLiteral("p.png"), QSize(64, 48));
        else if (preview == QLatin1String("gif"))
            row.media_preview = write_gif(dir.path(), QStringLiteral("p.gif"), 3);
        else if (preview == QLatin1String("tgs"))
            row.media_preview = write_png(dir.path(), QStringLiteral("p.tgs"), QSize(8, 8));
        else if (preview == QLatin1String("missing"))
            row.media_preview = dir.path() + QStringLiteral("/gone.png");
        else if (preview == QLatin1String("broken")) {
            row.media_preview = dir.path() + QStringLiteral("/broken.png");
            QFile broken(row.media_preview);
            QVERIFY(broken.open(QIODevice::WriteOnly));
            broken.write("not a picture");
        }
        if (media_file)
            row.media_path = write_png(dir.path(), QStringLiteral("media.bin"), QSize(4, 4));

        QList<std::pair<bool, qint64>> opened;
        MessageBubble bubble(row, [&](const MessageRow &r, bool p) { opened.append({p, r.id}); });
        QCOMPARE(bubble.preview_label != nullptr, preview_shown);
        QCOMPARE(bubble.kind_label ? bubble.kind_label->text() : QString(), kind_text);
        QStringList hint_texts;
        for (QLabel *hint : bubble.hint_labels)
            hint_texts.append(hint->text());
        QCOMPARE(hint_texts, hints);
        QCOMPARE(bubble.media_button ? bubble.media_button->text() : QString(), button);
        QCOMPARE(bubble.file_chip != nullptr, !file_name.isEmpty() && !kind_text.isEmpty());
        QCOMPARE(bubble.sticker_placeholder != nullptr, kind == QLatin1String("sticker") && !preview_shown);
        if (bubble.sticker_placeholder) {
            QTest::mouseClick(bubble.sticker_placeholder, Qt::LeftButton);
            QCOMPARE(opened.last(), std::make_pair(true, qint64(1)));
        }
        if (bubble.file_chip) {
            QTest::mouseClick(bubble.file_chip, Qt::LeftButton);
            QCOMPARE(opened.last(), std::make_pair(false, qint64(1)));
        }
        if (bubble.media_button) {
            bubble.media_button->click();
            QCOMPARE(opened.value(0), std::make_pair(false, qint64(1)));
        }
        if (bubble.preview_label) {
            QTest::mouseClick(bubble.preview_label, Qt::LeftButton);
            QCOMPARE(opened.last(), std::make_pair(true, qint64(1)));
            QCOMPARE(bubble.preview_label->animated(), preview == QLatin1String("gif"));
        }
    }

    void bubble_text_sender_reply_and_file_name() {
        MessageRow row = make_row(3, false, QString());
        row.text.clear();
        row.sender_name = QStringLiteral("Alice <b>");
        row.reply_preview_text = QStringLiteral("  earlier words  ");
        row.media_kind = QStringLiteral("file");
        row.file_name = QStringLiteral("notes.txt");
        MessageBubble bubble(row);
        QCOMPARE(bubble.sender_label->text(), QStringLiteral("Alice <b>"));
        QCOMPARE(bubble.sender_label->textFormat(), Qt::PlainText);
        QVERIFY(bubble.reply_box);
        QCOMPARE(bubble.reply_box->findChild<QLabel *>(QStringLiteral("bubbleReplyTitle"))->text(),
                 QStringLiteral("引用消息"));
        // The name is the chip's, shown once.
        QVERIFY(!bubble.text_label);
        QVERIFY(bubble.file_chip);
        QCOMPARE(bubble.file_chip->text(), QStringLiteral("notes.txt"));
        QVERIFY(!bubble.media_button);  // no media callback
        QVERIFY(!bubble.read_label);    // incoming
        MessageBubble own(make_row(4, true));
        QVERIFY(!own.sender_label);
        QVERIFY(!own.reply_box);
        QCOMPARE(own.property("out").toBool(), true);
    }

    // A sticker stands without bubble and caption; a GIF's or a sticker's file name is never a
    // caption, and no media shows its name twice.
    void media_names_are_never_captions_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<bool>("previewed");
        QTest::newRow("webp sticker") << "sticker" << "sticker.webp" << true;
        QTest::newRow("tgs sticker") << "sticker" << "AnimatedSticker.tgs" << false;
        QTest::newRow("gif shown") << "gif" << "funny.mp4" << true;
        QTest::newRow("gif not loaded") << "gif" << "funny.mp4" << false;
        QTest::newRow("file") << "file" << "notes.txt" << false;
    }

    void media_names_are_never_captions() {
        QFETCH(QString, kind);
        QFETCH(QString, file_name);
        QFETCH(bool, previewed);
        QTemporaryDir dir;
        MessageRow row = make_row(7, false, QString());
        row.text.clear();
        row.media_kind = kind;
        row.file_name = file_name;
        if (previewed)
            row.media_preview = write_png(dir.path(), QStringLiteral("p.png"), QSize(200, 200));
        MessageBubble bubble(row, [](const MessageRow &, bool) {});
        int shown = 0;
        for (QLabel *label : bubble.findChildren<QLabel *>())
            if (label->text().contains(file_name))
                ++shown;
        QCOMPARE(shown, kind == QLatin1String("file") || (kind == QLatin1String("gif") && !previewed) ? 1 : 0);
        QVERIFY(!bubble.text_label);
        QCOMPARE(bubble.property("sticker").toBool(), kind == QLatin1String("sticker"));
        if (kind == QLatin1String("sticker"))
            QVERIFY(bubble.styleSheet().contains(QStringLiteral("transparent")));
    }

    // If a bubble changed its height when its picture arrived, the rows around it would move while
    // someone is reading. The size is therefore fixed from the image's dimensions before the
    // pixels are decoded.
    void preview_is_reserved_at_its_final_size_before_the_decode_lands() {
        QTemporaryDir dir;
        struct Case {
            QSize source;
            QSize shown;
        };
        // Pictures shrink to fit 420 by 320 and keep their shape. 1600 x 800 is held by the width:
        // 800 * 420 / 1600 = 210. 300 x 1200 is held by the height: 300 * 320 / 1200 = 80.
        const QList<Case> cases = {{QSize(1600, 800), QSize(420, 210)},
                                   {QSize(300, 1200), QSize(80, 320)},
                                   {QSize(100, 50), QSize(100, 50)}};  // never enlarged
        int n = 0;
        for (const Case &c : cases) {
            MessageRow row = make_row(1, true);
            row.media_kind = QStringLiteral("image");
            // A new name for each case, so that no case writes over the picture of another.
            row.media_preview = write_png(dir.path(), QStringLiteral("big%1.png").arg(n++), c.source);
            MessageBubble bubble(row);
            // The height of wrapped text depends on the width, so the width is fixed to make the
            // two heights comparable.
            bubble.setFixedWidth(500);
            QVERIFY(bubble.preview_label);
            QCOMPARE(bubble.preview_label->size(), c.shown);
            // Equal limits leave the layout no freedom to stretch or squeeze the label while it is
            // still empty.
            QCOMPARE(bubble.preview_label->minimumSize(), bubble.preview_label->maximumSize());
            // The decode runs on a worker and may land at any moment from here on.
            const int height_before = bubble.heightForWidth(500) > 0 ? bubble.heightForWidth(500)
                                                                      : bubble.sizeHint().height();
            QVERIFY(spin_until([&] { return bubble.preview_label->picture_shown(); }, 5s));
            QCOMPARE(bubble.preview_label->pixmap().size(), c.shown);
            // heightForWidth() gives -1 when the layout does not depend on the width; the size
            // hint is used then, in the same way as for the first reading.
            const int height_after = bubble.heightForWidth(500) > 0 ? bubble.heightForWidth(500)
                                                                     : bubble.sizeHint().height();
            QCOMPARE(height_after, height_before);
            // A second bubble of the same picture shows it at once from the shared cache.
            MessageBubble again(row);
            // No event loop runs between building this bubble and the check, so the picture cannot
            // have come from a new decode.
            QVERIFY(again.preview_label->picture_shown());
        }
    }

    void custom_emoji() {
        QTemporaryDir dir;
        MessageRow row = make_row(1);
        // Two entries that cannot be shown, a blank path and a missing file, stand in front of 15
        // good ones. They must not stop the later ones from being shown.
        row.custom_emoji_previews.append(QStringLiteral("  "));
        row.custom_emoji_previews.append(dir.path() + QStringLiteral("/missing.png"));
        for (int i = 0; i < 15; ++i)
            row.custom_emoji_previews.append(write_png(dir.path(), QStringLiteral("e%1.png").arg(i), QSize(64, 64)));
        row.custom_emoji_count = 17;
        MessageBubble capped(row);
        // There are more good pictures than the limit allows, so the cap decides the number of
        // labels and not the count of 17.
        QCOMPARE(capped.emoji_labels.size(), MessageBubble::CUSTOM_EMOJI_LIMIT);
        QCOMPARE(capped.emoji_labels.first()->size(), QSize(30, 30));
        QVERIFY(!capped.emoji_chip);

        // Only the number is known here, with no preview paths, so the bubble shows a text chip
        // with the count.
        MessageRow counted = make_row(2);
        counted.custom_emoji_count = 3;
        MessageBubble chip(counted);
        QVERIFY(chip.emoji_labels.isEmpty());
        QCOMPARE(chip.emoji_chip->text(), QStringLiteral("动态表情 x3"));

        // A path was given but cannot be loaded. This differs from the case above: with a preview
        // listed, the chip does not step in, and the bubble shows neither.
        MessageRow none_loadable = make_row(3);
        none_loadable.custom_emoji_previews = {dir.path() + QStringLiteral("/missing.png")};
        none_loadable.custom_emoji_count = 1;
        MessageBubble empty(none_loadable);
        QVERIFY(empty.emoji_labels.isEmpty());
        QVERIFY(!empty.emoji_chip);
    }

    void read_marks_data() {
        QTest::addColumn<bool>("out");
        QTest::addColumn<bool>("sending");
        QTest::addColumn<bool>("peer_read");
        QTest::addColumn<QString>("mark");  // "" when no mark is shown
        QTest::newRow("sent") << true << false << false << "√";
        QTest::newRow("read") << true << false << true << "√√";
        QTest::newRow("sending") << true << true << false << "…";
        // Both flags are set, and the sending mark is the one shown.
        QTest::newRow("sending wins over read") << true << true << true << "…";
        QTest::newRow("incoming") << false << false << true << "";
    }

    // Checks the mark a bubble starts with, then the change to read on the same bubble, which
    // spares rebuilding the row.
    void read_marks() {
        QFETCH(bool, out);
        QFETCH(bool, sending);
        QFETCH(bool, peer_read);
        QFETCH(QString, mark);
        MessageRow row = make_row(1, out);
        row.sending = sending;
        row.peer_read = peer_read;
        MessageBubble bubble(row);
        QCOMPARE(bubble.read_label ? bubble.read_label->text() : QString(), mark);
        // An incoming bubble has no mark label, so the lines below would read a null pointer.
        if (!out)
            return;
        bubble.update_peer_read(true);
        QCOMPARE(bubble.read_label->text(), QStringLiteral("√√"));
        // Being read implies that the message was delivered, so the update also clears the sending
        // flag in the bubble's own row. Otherwise "sending" would win again at the next look.
        QVERIFY(!bubble.row().sending);
    }

    void inline_buttons() {
        MessageRow row = make_row(5, false);
        ButtonCell url{QStringLiteral("Site"), QStringLiteral("https://example.org"), 0, 0, QStringLiteral("url")};
        // A label of spaces only. It appears once beside a good button and once alone, so that
        // both a partly and a wholly empty row are covered.
        ButtonCell blank{QStringLiteral("  "), {}, 0, 1, QStringLiteral("callback")};
        ButtonCell press{QStringLiteral("Press"), {}, 1, 0, QStringLiteral("callback")};
        row.buttons = {{url, blank}, {blank}, {press}};
        QList<ButtonCell> clicked;
        MessageBubble bubble(row, {}, [&](const MessageRow &, const ButtonCell &cell) { clicked.append(cell); });
        // Only "Site" and "Press" remain of the four cells, so index 1 below is "Press" although
        // it stands in the third list.
        QCOMPARE(bubble.inline_buttons.size(), 2);
        bubble.inline_buttons.at(1)->click();
        QCOMPARE(clicked.size(), 1);
        QCOMPARE(clicked.first().text, QStringLiteral("Press"));
        // The callback gets the cell as it was given, with its own row number 1, and not a number
        // counted again after the blanks were left out.
        QCOMPARE(clicked.first().row, 1);
        // Without a callback the buttons are still shown, since they are part of the message, but
        // they cannot be pressed.
        MessageBubble inert(row);
        QVERIFY(!inert.inline_buttons.first()->isEnabled());
    }

    void animation_frames_are_capped_and_play_only_on_screen() {
        QTemporaryDir dir;
        // Sixty frames are more than a label may keep, so the cap has something to cut off.
        const QString gif = write_gif(dir.path(), QStringLiteral("long.gif"), 60);
        ListFixture f;
        QList<MessageRow> rows = make_rows(1, 30, false);
        // The first and the last of 30 rows use the same file. The list is too short to show both
        // at once, so one of them is always out of sight.
        rows[0].media_kind = QStringLiteral("gif");
        rows[0].media_preview = gif;
        rows[29].media_kind = QStringLiteral("gif");
        rows[29].media_preview = gif;
        QVERIFY(f.render(rows));
        PreviewLabel *top = f.view.bubble_at(0)->preview_label;
        PreviewLabel *bottom = f.view.bubble_at(29)->preview_label;
        // Both pictures must be decoded first; otherwise a label that does not play could simply
        // be one that is not loaded yet.
        QVERIFY(spin_until([&] { return top->picture_shown() && bottom->picture_shown(); }, 5s));
        f.view.update_visible_animations();
        QCOMPARE(bottom->frame_count(), preview_images::MAX_ANIMATION_FRAMES);
        // After a render the list stands at the bottom, so the last row is the visible one.
        QVERIFY(bottom->is_playing());
        QVERIFY(!top->is_playing());  // scrolled out of sight
        f.list.scrollToTop();
        // Scrolling alone has to switch the two over; update_visible_animations() is not called
        // again here.
        spin_for(20ms);
        QVERIFY(top->is_playing());
        QVERIFY(!bottom->is_playing());
        f.list.hide();
        // Hiding takes effect at once, without a turn of the event loop, so a hidden list spends
        // no time on frames.
        QVERIFY(!top->is_playing());
    }

    // ---- Rich text ----

    void chat_text_links_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<MessageEntity>>("entities");
        QTest::addColumn<QString>("html");

        const QString a = QStringLiteral("<a href=\"%1\" style=\"color:#9fd0ff;text-decoration:none;\">%2</a>");
        MessageEntity by_utf16;  // "link" after two surrogate pairs: UTF-16 offset 5
        by_utf16.type = QStringLiteral("MessageEntityTextUrl");
        by_utf16.offset = 5;
        by_utf16.length = 4;
        by_utf16.url = QStringLiteral("https://example.org/?a=1&b=\"2\"");
        MessageEntity by_points = by_utf16;  // the same by code points
        by_points.offset = 0;
        by_points.length = 0;
        by_points.start = 3;
        by_points.end = 7;
        MessageEntity mention_name;
        mention_name.type = QStringLiteral("MessageEntityMentionName");
        mention_name.start = 0;
        mention_name.end = 3;
        mention_name.user_id = 42;
        MessageEntity inner = mention_name;  // overlaps the first: ignored
        inner.start = 1;
        inner.end = 5;
        inner.user_id = 43;
        MessageEntity bold;
        bold.type = QStringLiteral("MessageEntityBold");
        bold.start = 0;
        bold.end = 2;

        const QString emoji_text = QStringLiteral("😀😀 link <x>");
        const QString linked = QStringLiteral("😀😀 ") +
                               a.arg(QStringLiteral("https://example.org/?a=1&amp;b=&quot;2&quot;"),
                                     QStringLiteral("link")) +
                               QStringLiteral(" &lt;x&gt;");
        QTest::newRow("UTF-16 entity after surrogate pairs") << emoji_text << QList<MessageEntity>{by_utf16} << linked;
        QTest::newRow("code-point entity") << emoji_text << QList<MessageEntity>{by_points} << linked;
        QTest::newRow("overlapping entities: the first wins")
            << QStringLiteral("Bob and more") << QList<MessageEntity>{inner, mention_name}
            << a.arg(QStringLiteral("tg://user?id=42"), QStringLiteral("Bob")) + QStringLiteral(" and more");
        QTest::newRow("entity without a target: plain rules")
            << QStringLiteral("hi\nhttps://x.org/a.)") << QList<MessageEntity>{bold}
            << QStringLiteral("hi<br>") + a.arg(QStringLiteral("https://x.org/a"), QStringLiteral("https://x.org/a")) +
                   QStringLiteral(".)");
        QTest::newRow("a link ends at Chinese text and full-width punctuation")
            << QStringLiteral("加我 t.me/alice_01，谢谢 https://x.org/a谢谢") << QList<MessageEntity>{}
            << QStringLiteral("加我 ") + a.arg(QStringLiteral("https://t.me/alice_01"), QStringLiteral("t.me/alice_01")) +
                   QStringLiteral("，谢谢 ") + a.arg(QStringLiteral("https://x.org/a"), QStringLiteral("https://x.org/a")) +
                   QStringLiteral("谢谢");
        QTest::newRow("names after a blank only")
            << QStringLiteral("中@someone (@someone") << QList<MessageEntity>{}
            << QStringLiteral("中@someone (") + a.arg(QStringLiteral("https://t.me/someone"), QStringLiteral("@someone"));
        QTest::newRow("short names stay text") << QStringLiteral("@abcd") << QList<MessageEntity>{}
                                               << QStringLiteral("@abcd");
        QTest::newRow("public link completed") << QStringLiteral("see t.me/chan") << QList<MessageEntity>{}
                                               << QStringLiteral("see ") +
                                                      a.arg(QStringLiteral("https://t.me/chan"), QStringLiteral("t.me/chan"));
    }

    void chat_text_links() {
        QFETCH(QString, text);
        QFETCH(QList<MessageEntity>, entities);
        QFETCH(QString, html);
        // Compared as a whole string, so a change to the link's colour or to the order of its
        // attributes has to be made in the pattern above as well.
        QCOMPARE(linkify_chat_text(text, entities), html);
    }

    void links_go_to_the_callback() {
        MessageRow row = make_row(1, false, QStringLiteral("go https://example.org now"));
        QStringList links;
        MessageBubble bubble(row, {}, {}, [&](const QString &url) { links.append(url); });
        QCOMPARE(bubble.text_label->textFormat(), Qt::RichText);
        // If this were on, QLabel would open the address itself instead of emitting linkActivated,
        // and the callback would not hear of it.
        QVERIFY(!bubble.text_label->openExternalLinks());
        // Emitted by hand, which spares finding the link's place inside the label; the callback is
        // called before the line returns.
        Q_EMIT bubble.text_label->linkActivated(QStringLiteral("https://example.org"));
        QCOMPARE(links, QStringList{QStringLiteral("https://example.org")});
    }
};

// Sets up a QApplication, which the widgets need, and runs the slots. The included moc file is
// required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestMessageView)
#include "test_message_view.moc"
