// The GUI-stall benchmark's review phase: the listener captures leads while the operator approves
// items and switches accounts.
#include "stall/stall_bench.h"

#include "core/async/spawn.h"
#include "listener/listener_service.h"
#include "storage/storage.h"
#include "support/loop_pause.h"
#include "support/workbench_world.h"
#include "telegram/sim/sandbox.h"
#include "telegram/sim/sim_bots.h"
#include "telegram/sim/sim_state.h"
#include "telegram/sim/sim_world.h"
#include "ui/main_window.h"
#include "ui/workbench/account_matrix_view.h"
#include "ui/workbench/review_list_model.h"
#include "ui/workbench/review_list_view.h"
#include "ui/workbench/workbench_page.h"

#include <QComboBox>
#include <QCoro/QCoroTask>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>

using namespace std::chrono_literals;

namespace stall_bench {

namespace {

constexpr int APPROVALS = 50;

QCoro::Task<void> start_listener(ListenerService *listener, std::shared_ptr<bool> done) {
    const Outcome started = co_await listener->start();
    if (!started.ok)
        std::fprintf(stderr, "note: the listener did not start: %s\n", qPrintable(started.message));
    *done = true;
}

// The source bot posts a lead about customer `index` in the leads group; the listener captures it.
void post_lead(int index) {
    const auto world = tg::sim::sandbox::active_world();
    if (!world)
        return;
    const qint64 customer = workbench_world_customer(index);
    const tg::sim::SimContent content = world->inspect<tg::sim::SimContent>([customer](const tg::sim::SimState &s) {
        return tg::sim::sim_source_bot_content(s, customer, tg::sim::SourceButton::UsernameUrl,
                                               QStringLiteral("追加订单，请尽快联系"));
    });
    world->post(workbench_world_source_bot(), tg::sim::PeerKey::channel(workbench_world_leads_group()), content);
}

// The first row the operator can approve, scrolled into view; -1 when none.
int approvable_row(ReviewListView *view) {
    ReviewListModel *model = view->review_model();
    for (int row = 0; model && row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row);
        if (index.data(ReviewListModel::HasActionsRole).toBool() &&
            index.data(ReviewListModel::ActionsEnabledRole).toBool()) {
            view->scrollTo(index);
            return row;
        }
    }
    return -1;
}

}  // namespace

// The listener starts on a group with 24 leads and keeps capturing new ones (one every 400 ms)
// while the operator approves 50 items with ✅, one every 300 ms, and switches accounts between
// them; then every approval is let run to its end (each sends from the next account of the matrix).
void phase_review(Bench &bench) {
    WorkbenchPage *page = bench.page;
    ListenerConfig config = bench.window->storage->get_listener_config().value_or(ListenerConfig());
    config.listener_session = workbench_world_listener_session();
    bench.window->storage->save_listener_config(config);
    TemplateRecord greeting;
    greeting.name = QStringLiteral("跟进");
    greeting.content = QStringLiteral("您好，看到您的询盘，这边可以安排报价。");
    bench.window->storage->save_template(0, greeting);
    page->_refresh_templates();
    pause_until([page] { return page->ui().template_combo->count() > 0; }, 10s);

    auto started = std::make_shared<bool>(false);
    spawn(start_listener(bench.window->listener_service.get(), started), page, QStringLiteral("bench listener"));
    if (!pause_until([started] { return *started; }, 60s))
        std::fprintf(stderr, "note: the listener was still starting after 60 s\n");

    int next_lead = LEADS_BEFORE;
    QTimer leads;
    QObject::connect(&leads, &QTimer::timeout, [&next_lead] {
        if (next_lead < CUSTOMERS)
            post_lead(next_lead++);
    });
    leads.start(400);

    std::uniform_int_distribution<int> pick(0, ACCOUNTS - 1);
    int approved = 0;
    for (int attempt = 0; approved < APPROVALS && attempt < APPROVALS * 40; ++attempt) {
        const int row = approvable_row(page->ui().review_list);
        if (row < 0) {
            pause_for(100ms);
            continue;
        }
        QTest::mouseClick(page->ui().review_list->viewport(), Qt::LeftButton, {}, page->ui().review_list->approve_rect(row).center());
        ++approved;
        if (approved % 2 == 0) {
            const int slot = pick(bench.random);
            QTest::mouseClick(bench.matrix_view->viewport(), Qt::LeftButton, {},
                              bench.matrix_view->orb_rect(slot).center());
            expect_selected(bench, slot);
        }
        pause_for(300ms);
    }
    if (!pause_until([&] { return !running(bench, QStringLiteral("审核通过发送")); }, 300s))
        std::fprintf(stderr, "note: approvals were still running after 300 s\n");
    leads.stop();
    pause_for(2500ms);  // the refreshes that follow the last sends
    const int sent = int(bench.window->storage->get_review_items(QStringLiteral("completed"), 300).size());
    std::fprintf(stderr, "note: review approvals clicked=%d sent=%d leads posted live=%d\n", approved, sent,
                 next_lead - LEADS_BEFORE);
}

}  // namespace stall_bench
