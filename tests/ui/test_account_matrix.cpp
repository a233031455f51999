#include "ui/theme.h"
#include "ui/workbench/account_matrix_card.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/account_matrix_view.h"
#include "ui/workbench/orb_style.h"
#include "ui/workbench/workbench_timing.h"

#include <QAbstractItemModelTester>
#include <algorithm>
#include <QHBoxLayout>
#include <QLabel>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

namespace {

// A null argument leaves its key out of the map, while an empty or blank string is still inserted.
// That separates "no status known" from "status with a blank note". The phone is derived from the
// session, so acc007 has +1555acc007.
QVariantMap account(const QString &session, const QString &status = QString(), const QString &text = QString()) {
    QVariantMap map{{"session_name", session}, {"phone", "+1555" + session}};
    if (!status.isNull())
        map.insert("status", status);
    if (!text.isNull())
        map.insert("status_text", text);
    return map;
}

QList<QVariantMap> accounts(int count) {
    QList<QVariantMap> list;
    // Padding to three digits gives acc000, acc001 and so on, one name per slot.
    for (int i = 0; i < count; ++i)
        list << account(QStringLiteral("acc%1").arg(i, 3, 10, QLatin1Char('0')));
    return list;
}

// The slots named by the dataChanged signals in `spy`, each range expanded.
QList<int> changed_slots(const QSignalSpy &spy) {
    // Duplicates are kept, so a slot announced twice fails a comparison with a list that names it
    // once. Sorting makes the result independent of signal order. With 50 columns, a range over
    // rows 0 to 1 and columns 3 to 4 expands to 3, 4, 53, 54.
    QList<int> slots_seen;
    for (const QList<QVariant> &args : spy) {
        const auto top_left = args.at(0).value<QModelIndex>();
        const auto bottom_right = args.at(1).value<QModelIndex>();
        for (int row = top_left.row(); row <= bottom_right.row(); ++row)
            for (int column = top_left.column(); column <= bottom_right.column(); ++column)
                slots_seen << row * workbench_timing::MATRIX_COLUMNS + column;
    }
    std::sort(slots_seen.begin(), slots_seen.end());
    return slots_seen;
}

}  // namespace

class TestAccountMatrix : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void orb_look_data() {
        QTest::addColumn<QVariantMap>("map");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("alert");
        QTest::addColumn<bool>("blink");
        QTest::addColumn<QString>("background");
        QTest::addColumn<QString>("text_color");
        QTest::addColumn<QString>("border");
        QTest::addColumn<QString>("tool_tip");

        // The border expected on an occupied orb that is not active; alert and blink do not alter
        // it.
        const QString idle = "1px solid rgba(255,255,255,0.18)";
        const QString ban = "🔴 封禁：账号已被封禁或者冻结，请手动清理";
        // With no display name or username the session serves as the name too, hence "a · a". The
        // phone is in the map but does not appear, because a session is present.
        QTest::newRow("no status is normal") << account("a") << false << false << false << "#31b36b" << "white"
                                             << idle << "a · a · ✅ 正常";
        QTest::newRow("legacy normal text") << account("a", "normal", "正常") << false << false << false
                                            << "#31b36b" << "white" << idle << "a · a · ✅ 正常";
        // A note about a locked or busy database outranks the status: this row is abnormal and the
        // next one invalid, yet both expect the green and the label of a normal account.
        QTest::newRow("database locked note") << account("a", "abnormal", "Database is locked") << false << false
                                              << false << "#31b36b" << "white" << idle << "a · a · ✅ 正常";
        QTest::newRow("database busy note") << account("a", "invalid", "检查失败：数据库被占用") << false << false
                                            << false << "#31b36b" << "white" << idle << "a · a · ✅ 正常";
        // For invalid accounts the raw note is replaced by the ban label, and limited accounts
        // share both that label and the colour.
        QTest::newRow("invalid shows the ban label whatever the note")
            << account("a", "invalid", "AUTH_KEY_UNREGISTERED") << false << false << false << "#d95858" << "white"
            << idle << "a · a · " + ban;
        QTest::newRow("limited") << account("a", "limited") << false << false << false << "#d95858" << "white"
                                 << idle << "a · a · " + ban;
        QTest::newRow("abnormal keeps its note") << account("a", "abnormal", "FLOOD_WAIT_60") << false << false
                                                 << false << "#e05f4f" << "white" << idle << "a · a · FLOOD_WAIT_60";
        // A note of two spaces counts as no note, so the generic label appears instead of a blank
        // ending.
        QTest::newRow("abnormal without note") << account("a", "abnormal", "  ") << false << false << false
                                               << "#e05f4f" << "white" << idle << "a · a · 账号异常";
        // This particular note is swapped for the permanent label, whereas the next row's note is
        // shown as it stands. The colour comes from the status in both.
        QTest::newRow("legacy bidirectional note") << account("a", "bidirectional", "双向账号") << false << false
                                                   << false << "#f59e0b" << "white" << idle << "a · a · 🟡 永久双向";
        QTest::newRow("bidirectional own note") << account("a", "bidirectional", "对方需互关") << false << false
                                                << false << "#f59e0b" << "white" << idle << "a · a · 对方需互关";
        QTest::newRow("temporary bidirectional note")
            << account("a", "temporary_bidirectional", "🟣 临时双向 · 2026-12-20 10:00") << false << false << false
            << "#8b5cf6" << "white" << idle << "a · a · 🟣 临时双向 · 2026-12-20 10:00";
        // An unknown status keeps the normal green, but the tool tip has two parts only, with no
        // trailing separator.
        QTest::newRow("unknown has no label") << account("a", "unknown") << false << false << false << "#31b36b"
                                              << "white" << idle << "a · a";
        // Being active changes the border alone; the status colour and tool tip stay as for a
        // limited account.
        QTest::newRow("active border") << account("a", "limited") << true << false << false << "#d95858" << "white"
                                       << "2px solid #f4f8ff" << "a · a · " + ban;
        // An alert overrides the status background in both phases: yellow with dark text when
        // blink is on, red with white text when it is off. The tool tip still reports the status.
        QTest::newRow("alert, phase on, any status") << account("a", "limited") << false << true << true << "#fff176"
                                                     << "#0b1620" << idle << "a · a · " + ban;
        QTest::newRow("alert, phase off") << account("a", "bidirectional") << false << true << false << "#ff5252"
                                          << "white" << idle << "a · a · 🟡 永久双向";
        // Active and alert combine, since one decides the border and the other the colours.
        QTest::newRow("active alert keeps the white border") << account("a") << true << true << true << "#fff176"
                                                             << "#0b1620" << "2px solid #f4f8ff" << "a · a · ✅ 正常";
        QTest::newRow("blink without alert changes nothing") << account("a") << false << false << true << "#31b36b"
                                                             << "white" << idle << "a · a · ✅ 正常";
        // Display name wins over username for the first part, and the session follows as the
        // second.
        QVariantMap named = account("sess/7", "normal");
        named.insert("display_name", "张三");
        named.insert("username", "zhang");
        QTest::newRow("display name first") << named << false << false << false << "#31b36b" << "white" << idle
                                            << "张三 · sess/7 · ✅ 正常";
        // This map has no session_name, so the phone takes the second place in the tool tip.
        QVariantMap by_username{{"username", "zhang"}, {"phone", "+86123"}};
        QTest::newRow("username, then phone") << by_username << false << false << false << "#31b36b" << "white"
                                              << idle << "zhang · +86123 · ✅ 正常";
    }

    void orb_look() {
        QFETCH(QVariantMap, map);
        QFETCH(bool, active);
        QFETCH(bool, alert);
        QFETCH(bool, blink);
        QFETCH(QString, background);
        QFETCH(QString, text_color);
        QFETCH(QString, border);
        QFETCH(QString, tool_tip);
        // The leading :: is required: inside this class the plain name means the test slot, which
        // hides the free function. Slots count from 0 and labels from 1, so slot 41 shows 42.
        const OrbLook look = ::orb_look(41, map, active, alert, blink);
        QVERIFY(look.occupied);
        QCOMPARE(look.text, QStringLiteral("42"));
        QCOMPARE(look.background, background);
        QCOMPARE(look.text_color, text_color);
        QCOMPARE(look.border, border);
        QCOMPARE(look.tool_tip, tool_tip);
        // The style sheet is compared as an exact string, so spacing and property order count as
        // well as the values.
        QCOMPARE(look.style_sheet, QStringLiteral("background:%1; color:%2; border:%3; border-radius:17px; "
                                                  "font-size:11px; font-weight:800;")
                                       .arg(background, text_color, border));
    }

    void empty_slot_look() {
        // Alert, blink and active never colour an empty slot.
        for (const bool flag : {false, true}) {
            // An empty map is what marks the slot as unoccupied. Slot 199 is the last one and is
            // still labelled, as 200.
            const OrbLook look = ::orb_look(199, {}, flag, flag, flag);
            QVERIFY(!look.occupied);
            QCOMPARE(look.text, QStringLiteral("200"));
            QVERIFY(look.tool_tip.isEmpty());
            QCOMPARE(look.style_sheet,
                     QStringLiteral("background:#8b97a5;color:white;border:1px solid rgba(255,255,255,0.12);"
                                    "border-radius:17px;font-size:11px;font-weight:800;"));
        }
    }

    // The heartbeat column follows the number shown. 24 and 25 sit on either side of a step from
    // 12 to 18 seconds, and an empty matrix has its own interval of 20 seconds. The last row goes
    // one past the capacity.
    void account_count_data() {
        QTest::addColumn<int>("listed");
        QTest::addColumn<int>("shown");
        QTest::addColumn<int>("heartbeat_ms");
        QTest::newRow("none") << 0 << 0 << 20000;
        QTest::newRow("24") << 24 << 24 << 12000;
        QTest::newRow("25") << 25 << 25 << 18000;
        QTest::newRow("81") << 81 << 81 << 24000;
        QTest::newRow("201 keeps the first 200") << 201 << 200 << 24000;
    }

    void account_count() {
        QFETCH(int, listed);
        QFETCH(int, shown);
        QFETCH(int, heartbeat_ms);
        AccountMatrixCard card;
        QAbstractItemModelTester tester(card.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        // A previous fill with an alert and a selection: the re-fill must drop both.
        card.show_accounts(accounts(3), QString());
        // acc001 and acc002 appear again in each non-empty re-fill, so their flags must be reset
        // by the fill itself and cannot vanish just because the accounts did.
        card.model()->set_active_session("acc001");
        card.model()->set_session_alert("acc002", true);

        // The session "gone" is in none of the generated lists, so previous_gone must be true for
        // each row and the target falls back to the first account, or to an empty string if there
        // is none.
        const auto result = card.show_accounts(accounts(listed), QStringLiteral("gone"));
        QCOMPARE(result.shown, shown);
        QCOMPARE(card.matrix_count_label->text(), QStringLiteral("%1 / 200").arg(shown));
        QCOMPARE(account_count_text(result.shown), QStringLiteral("%1 个账号").arg(shown));
        QCOMPARE(card.model()->occupied_count(), shown);
        QCOMPARE(card.model()->all_orb_session_names().size(), shown);
        QCOMPARE(workbench_timing::desired_heartbeat_interval_ms(result.shown), heartbeat_ms);
        QVERIFY(result.previous_gone);
        // Filling only proposes a target. No orb may be active until set_active_session is called
        // below.
        for (const AccountOrb &orb : card.model()->orbs()) {
            QVERIFY(!orb.active);
            QVERIFY(!orb.alert);
        }
        card.model()->set_active_session(result.target);
        int active = 0;
        for (const AccountOrb &orb : card.model()->orbs())
            active += orb.active ? 1 : 0;
        if (shown == 0) {
            QVERIFY(result.target.isEmpty());
            QCOMPARE(active, 0);
            for (const AccountOrb &orb : card.model()->orbs())
                QCOMPARE(orb.look.background, QStringLiteral("#8b97a5"));
        } else {
            QCOMPARE(result.target, QStringLiteral("acc000"));
            QCOMPARE(active, 1);
            QVERIFY(card.model()->orb(0).active);
            QCOMPARE(card.model()->data(card.model()->index(0, 0), AccountMatrixModel::BorderRole).toString(),
                     QStringLiteral("2px solid #f4f8ff"));
            // The last shown account sits at row (n-1)/50, column (n-1)%50.
            const QModelIndex last = card.model()->index((shown - 1) / 50, (shown - 1) % 50);
            QCOMPARE(last.data(AccountMatrixModel::SessionNameRole).toString(),
                     QStringLiteral("acc%1").arg(shown - 1, 3, 10, QLatin1Char('0')));
        }
    }

    void refill_keeps_a_listed_previous_selection() {
        AccountMatrixModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // acc007 is in the new list, so it stays the target instead of falling back to acc000.
        const auto result = model.fill_accounts(accounts(10), "acc007");
        QCOMPARE(result.target, QStringLiteral("acc007"));
        QVERIFY(!result.previous_gone);
        QCOMPARE(model.orb_for_session("acc007"), 7);
        // A status learnt later reaches the orb's map and look.
        QVERIFY(model.merge_account_state("acc007", {{"status", "limited"}}));
        QCOMPARE(model.orb(7).look.background, QStringLiteral("#d95858"));
        // Merging adds the status without replacing the map: the phone from the original fill must
        // survive.
        QCOMPARE(model.orb(7).account.value("phone").toString(), QStringLiteral("+1555acc007"));
        // An unlisted session is reported as false, which tells the caller that nothing was
        // updated.
        QVERIFY(!model.merge_account_state("nobody", {{"status", "limited"}}));
    }

    void blink_repaints_only_alerting_cells() {
        AccountMatrixModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.fill_accounts(accounts(120), QString());
        model.set_active_session("acc003");
        // The spy is attached after the fill and the selection, so it records only what follows.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

        // No alert: the phase stays off and nothing repaints.
        QCOMPARE(model.toggle_blink(), false);
        QCOMPARE(changed.count(), 0);

        // Slots 3, 60 and 119 lie in rows 0, 1 and 2, so a mistake in turning a slot into row and
        // column would show. Slot 3 is also the active one.
        model.set_session_alert("acc003", true);
        model.set_session_alert("acc060", true);
        model.set_session_alert("acc119", true);
        // Drops what raising the alerts announced, so the first tick is measured alone.
        changed.clear();

        for (int tick = 0; tick < 4; ++tick) {
            const bool phase = model.toggle_blink();
            // The phase was off, so ticks 0 to 3 return true, false, true, false.
            QCOMPARE(phase, tick % 2 == 0);
            QCOMPARE(changed_slots(changed), (QList<int>{3, 60, 119}));
            changed.clear();
            // All in step; the active alert orb keeps its border.
            const QString colour = phase ? "#fff176" : "#ff5252";
            for (int slot : {3, 60, 119})
                QCOMPARE(model.orb(slot).look.background, colour);
            QCOMPARE(model.orb(3).look.border, QStringLiteral("2px solid #f4f8ff"));
            // Slot 4, next to an alerting orb, must keep its normal colour.
            QCOMPARE(model.orb(4).look.background, QStringLiteral("#31b36b"));
        }

        // Clearing an alert repaints that orb once; blinking then leaves it alone.
        model.set_session_alert("acc060", false);
        QCOMPARE(changed_slots(changed), QList<int>{60});
        QCOMPARE(model.orb(60).look.background, QStringLiteral("#31b36b"));
        changed.clear();
        // The phase was off after four ticks, so this turns it on, and the last alerts below are
        // cleared during the on phase.
        model.toggle_blink();
        QCOMPARE(changed_slots(changed), (QList<int>{3, 119}));

        // The last alert gone: the phase turns off and no orb repaints.
        model.set_session_alert("acc003", false);
        model.set_session_alert("acc119", false);
        changed.clear();
        QCOMPARE(model.toggle_blink(), false);
        QCOMPARE(changed.count(), 0);
    }

    void restyles_only_on_a_visible_change() {
        AccountMatrixModel model;
        model.fill_accounts(accounts(5), QString());
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        model.set_active_session("acc001");
        QCOMPARE(changed_slots(changed), QList<int>{1});
        changed.clear();
        // Three calls that leave the look as it was: selecting the session that is already active,
        // restyling an unchanged orb, and blinking one without an alert. A look that compares
        // equal must not be announced.
        model.set_active_session("acc001");
        model.update_style(1);
        model.set_blink_state(2, true);  // no alert: the look stays
        QCOMPARE(changed.count(), 0);
        model.set_active_session("acc004");
        // Moving the selection changes two orbs: slot 1 loses the active border and slot 4 gains
        // it.
        QCOMPARE(changed_slots(changed), (QList<int>{1, 4}));
    }

    void click_selects_by_index() {
        AccountMatrixCard card;
        card.resize(1772, 260);
        card.show_accounts(accounts(80), QString());
        card.show();
        // The view must be laid out before orb_rect is asked for a position, so the test waits for
        // the window first.
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        QSignalSpy picked(card.view(), &AccountMatrixView::select_account_by_index);
        // Slot 57 is row 1, column 7, so the reported index is right only if both row and column
        // are used. The click goes to the viewport, the widget whose coordinates orb_rect uses.
        QTest::mouseClick(card.view()->viewport(), Qt::LeftButton, {}, card.view()->orb_rect(57).center());
        QCOMPARE(picked.count(), 1);
        QCOMPARE(picked.at(0).at(0).toInt(), 57);
    }

    void matrix_fits_the_window_width() {
        // Under the program's own style sheet, whose padding of list and table views would take
        // room from the orbs.
        qApp->setStyleSheet(QString::fromUtf8(TELEGRAM_STYLE));
        const auto unstyle = qScopeGuard([] { qApp->setStyleSheet(QString()); });
        // The main window's frame: a 148 px rail beside the page, 1920 × 1080 at least.
        QWidget window;
        window.setMinimumSize(1920, 1080);
        auto *layout = new QHBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto *rail = new QFrame(&window);
        rail->setFixedWidth(148);
        layout->addWidget(rail);
        auto *card = new AccountMatrixCard(&window);
        layout->addWidget(card, 1);
        card->show_accounts(accounts(200), QString());
        window.resize(1920, 1080);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.width(), 1920);
        QVERIFY(window.minimumSizeHint().width() <= 1920);

        AccountMatrixView *view = card->view();
        QVERIFY(view->orb_diameter() <= workbench_timing::ORB_MAX_DIAMETER);
        QVERIFY(view->orb_diameter() >= 28);
        const QRect card_area = card->rect();
        QRect previous;
        for (int slot = 0; slot < workbench_timing::MATRIX_SIZE; ++slot) {
            const QRect orb = view->orb_rect(slot);
            const QRect in_card(view->viewport()->mapTo(card, orb.topLeft()), orb.size());
            QVERIFY2(card_area.contains(in_card), qPrintable(QStringLiteral("orb %1 outside").arg(slot + 1)));
            QVERIFY(view->viewport()->rect().contains(orb));
            if (slot % workbench_timing::MATRIX_COLUMNS != 0)
                QVERIFY(orb.left() - previous.right() - 1 >= workbench_timing::ORB_SPACING);
            previous = orb;
        }

        // With room to spare the orbs keep their full size.
        QCOMPARE(AccountMatrixView::cell_size_for_width(2400), 38);
        QCOMPARE(AccountMatrixView::cell_size_for_width(1744), 34);
    }
};

// Supplies a main function with a QApplication, which the widget tests need. The moc file is
// included below because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestAccountMatrix)
#include "test_account_matrix.moc"
