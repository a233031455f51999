// The GUI-stall benchmark's account phases: the window's start, reloads, account switches, the
// blinking alerts, heartbeats and refreshes over the matrix, switches between cached dialog lists,
// the dialog filter, and the batch state operations while the operator works.
#include "stall/stall_bench.h"

#include "support/loop_pause.h"
#include "ui/workbench/account_controller.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/account_matrix_view.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/dialog_list_rows.h"
#include "ui/workbench/workbench_page.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

using namespace std::chrono_literals;

namespace stall_bench {

// The window's own start: the first reload and selection, the start-up timers.
void phase_startup(Bench &bench) {
    pause_for(2500ms);
    Q_UNUSED(bench);
}

void phase_reload(Bench &bench) {
    for (int i = 0; i < 5; ++i) {
        bench.page->reload_accounts();
        pause_for(600ms);
    }
}

// Clicks an orb, lets the switch settle a little, clicks the next: 40 accounts, some twice.
void phase_switch_click(Bench &bench) {
    std::uniform_int_distribution<int> pick(0, ACCOUNTS - 1);
    for (int i = 0; i < 40; ++i) {
        const int slot = i < 30 ? i : pick(bench.random);
        const QPoint centre = bench.matrix_view->orb_rect(slot).center();
        QTest::mouseClick(bench.matrix_view->viewport(), Qt::LeftButton, {}, centre);
        expect_selected(bench, slot);
        pause_for(150ms);
    }
    pause_for(1500ms);
}

void phase_switch_index(Bench &bench) {
    for (int i = 0; i < 40; ++i) {
        const int slot = ACCOUNTS - 1 - i * 3;
        bench.page->select_account_by_index(slot);
        expect_selected(bench, slot);
        pause_for(150ms);
    }
    pause_for(1500ms);
}

// 50 orbs in alert, blinking on the page's own timer.
void phase_blink(Bench &bench) {
    alert_accounts(bench, ALERTING);
    pause_for(4000ms);
}

// Three heartbeats, each a batch of state refreshes, let run to their end.
void phase_heartbeat(Bench &bench) {
    for (int i = 0; i < 3; ++i) {
        bench.page->accounts()._heartbeat_tick();
        pause_for(200ms);
        pause_until([&] { return !running(bench, QStringLiteral("账号心跳")); }, 20s);
        pause_for(300ms);
    }
}

// "刷新所有账号" over the whole matrix, until it has finished (or 60 s).
void phase_refresh_all(Bench &bench) {
    QPushButton *button = find_button(bench.page, QStringLiteral("刷新所有账号"));
    if (!button) {
        std::fprintf(stderr, "the page has no \"刷新所有账号\" button\n");
        std::exit(1);
    }
    QTest::mouseClick(button, Qt::LeftButton);
    pause_for(300ms);
    if (!pause_until([&] { return !running(bench, QStringLiteral("刷新账号")); }, 60s))
        std::fprintf(stderr, "note: the refresh of all accounts was still running after 60 s\n");
    pause_for(500ms);
}

// Visits every large account once and waits until its dialogs are cached, so the next phase
// switches between cached lists only (unmeasured).
void warm_large_accounts(Bench &bench) {
    for (int slot = LARGE_FIRST; slot < LARGE_FIRST + LARGE_ACCOUNTS; ++slot) {
        bench.page->select_account_by_index(slot);
        expect_selected(bench, slot);
        const QString session = bench.matrix->session_at(slot);
        if (!pause_until([&] { return bench.page->cached_dialogs(session).size() >= LARGE_DIALOGS; }, 15s))
            std::fprintf(stderr, "note: %s had %lld cached dialogs after 15 s\n", qPrintable(session),
                         static_cast<long long>(bench.page->cached_dialogs(session).size()));
    }
    pause_for(1500ms);
}

// Clicks through the large accounts, whose 60 dialogs show from the cache at once, three rounds;
// the background sync of the last one runs at the end.
void phase_switch_cached(Bench &bench) {
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < LARGE_ACCOUNTS; ++i) {
            const int slot = LARGE_FIRST + (i * 3 + round) % LARGE_ACCOUNTS;
            QTest::mouseClick(bench.matrix_view->viewport(), Qt::LeftButton, {},
                              bench.matrix_view->orb_rect(slot).center());
            expect_selected(bench, slot);
            pause_for(200ms);
        }
    }
    pause_for(1500ms);
}

// Types queries into the dialog filter of a large account at a fast typist's pace, then deletes
// them key by key.
void phase_dialog_filter(Bench &bench) {
    QLineEdit *search = bench.page->ui().dialog_search;
    search->setFocus();
    const QStringList queries = {QStringLiteral("emma"), QStringLiteral("buyer_1"), QStringLiteral("clarke"),
                                 QStringLiteral("@buyer_4"), QStringLiteral("user:77")};
    for (const QString &query : queries) {
        for (const QChar ch : query) {
            QTest::keyClicks(search, QString(ch));
            pause_for(45ms);
        }
        pause_for(250ms);
        for (qsizetype i = 0; i < query.size(); ++i) {
            QTest::keyClick(search, Qt::Key_Backspace);
            pause_for(45ms);
        }
        pause_for(250ms);
    }
}

// While the operator types into the dialog filter and opens the dialogs of a large account, every
// account's state is refreshed ("刷新所有账号") and then "已读全部账号消息" reads all 200 accounts.
void phase_batch_states(Bench &bench) {
    WorkbenchPage *page = bench.page;
    page->select_account_by_index(LARGE_FIRST);
    pause_for(600ms);
    QLineEdit *search = page->ui().dialog_search;
    const QString typed = QStringLiteral("buyer");
    int keys = 0;
    int opened = 0;
    QTimer typing;
    QObject::connect(&typing, &QTimer::timeout, [&] {
        // Five keys forward, five back, over and over.
        if ((keys / typed.size()) % 2 == 0)
            QTest::keyClicks(search, QString(typed.at(keys % typed.size())));
        else
            QTest::keyClick(search, Qt::Key_Backspace);
        ++keys;
    });
    QTimer switching;
    QObject::connect(&switching, &QTimer::timeout, [&] {
        const QList<DialogListRow> rows = page->dialog_list()->filtered_rows();
        if (!rows.isEmpty())
            page->open_dialog_item(rows.at(opened++ % std::min<qsizetype>(rows.size(), 8)));
    });
    typing.start(60);
    switching.start(700);
    page->accounts().request_refresh_all_accounts();
    pause_for(300ms);
    if (!pause_until([&] { return !running(bench, QStringLiteral("刷新账号")); }, 90s))
        std::fprintf(stderr, "note: batch_states: the state refresh was still running after 90 s\n");
    QPushButton *read_all = find_button(page, QStringLiteral("已读全部账号消息"));
    if (!read_all) {
        std::fprintf(stderr, "the page has no \"已读全部账号消息\" button\n");
        std::exit(1);
    }
    QTest::mouseClick(read_all, Qt::LeftButton);
    pause_for(300ms);
    if (!pause_until([&] { return !running(bench, QStringLiteral("已读所有账号消息")); }, 180s))
        std::fprintf(stderr, "note: batch_states: reading all accounts was still running after 180 s\n");
    typing.stop();
    switching.stop();
    search->clear();
    std::fprintf(stderr, "note: batch_states keys=%d dialogs_opened=%d read_all=\"%s\"\n", keys, opened,
                 qPrintable(page->ui().review_statusbar->text()));
    pause_for(1000ms);
}

}  // namespace stall_bench
