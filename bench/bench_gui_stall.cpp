// The GUI-stall benchmark: the real main window, offscreen, on a generated sandbox world of 200
// workbench accounts whose every request takes a realistic network delay, driven through a scripted
// workload. For each phase it prints how long the event loop went without serving a 1 ms timer,
// as ratios to one 60 Hz frame:
//   stall_frames <phase> longest=<ratio> p99=<ratio>
// then the same over the whole run (`all`) and the process's peak memory, `peak_rss_mb=<n>`.
// A phase is one entry of the PHASES table; preparation entries run unreported (the `all` line
// still covers them). Every stall longer than a frame is also told on stderr
// with the phase and what the page was doing; TESSALINE_BENCH_KEEP_HOME=1 keeps the temporary
// application root (its logs/app.log holds the page's performance entries);
// TESSALINE_BENCH_STALL_STACKS=<ms> prints the GUI thread's call stack during every stall that long.
// The phases themselves are in stall/: the account phases, the chat phases and the review phase,
// on the driving helpers of stall_bench.cpp.
#include "stall/stall_bench.h"

#include "accounts/session_manager.h"
#include "core/loop_stall_meter.h"
#include "core/platform/process_memory.h"
#include "support/stall_sampler.h"
#include "support/workbench_world.h"
#include "telegram/sim/sandbox.h"
#include "telegram/sim/sim_world.h"
#include "ui/application.h"
#include "ui/main_window.h"
#include "ui/message_box_seam.h"
#include "ui/theme.h"
#include "ui/workbench/workbench_page.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <memory>

using namespace std::chrono_literals;
using namespace stall_bench;

namespace {

struct Phase {
    const char *name;
    void (*run)(Bench &);
    bool reported = true;  // false: preparation, its stalls are not told
};

// The workload, in order. A later phase may rely on what an earlier one left (alerts, selection).
const Phase PHASES[] = {
    {"startup", phase_startup},
    {"reload", phase_reload},
    {"switch_click", phase_switch_click},
    {"switch_index", phase_switch_index},
    {"blink", phase_blink},
    {"heartbeat", phase_heartbeat},
    {"refresh_all", phase_refresh_all},
    {"warm_large_accounts", warm_large_accounts, false},
    {"switch_cached", phase_switch_cached},
    {"dialog_filter", phase_dialog_filter},
    {"open_dialogs", phase_open_dialogs},
    {"batch_states", phase_batch_states},
    {"review", phase_review},
    {"compose_send", phase_compose_send},
    {"live_updates", phase_live_updates},
};

void print_stall(const char *phase, const LoopStallMeter::Summary &summary) {
    std::printf("stall_frames %s longest=%.2f p99=%.2f\n", phase, summary.longest_frames(), summary.p99_frames());
    std::fflush(stdout);
}

// Varies each account's delay around the world's, as real connections differ (40 to 160 ms).
void vary_latency(const QStringList &sessions) {
    const auto world = tg::sim::sandbox::active_world();
    if (!world)
        return;
    for (int i = 0; i < sessions.size(); ++i)
        world->set_account_latency(workbench_world_user(i), std::chrono::milliseconds(40 + (i * 37) % 121));
}

}  // namespace

int main(int argc, char **argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("TESSALINE_LOOPBACK_ONLY", "1");
    QTemporaryDir home;
    if (!home.isValid()) {
        std::fprintf(stderr, "cannot create a temporary application root\n");
        return 1;
    }
    if (qEnvironmentVariableIntValue("TESSALINE_BENCH_KEEP_HOME") == 1) {
        home.setAutoRemove(false);
        std::fprintf(stderr, "note: application root kept at %s\n", qPrintable(home.path()));
    }
    QElapsedTimer run_clock;
    run_clock.start();
    WorkbenchWorldSpec spec;
    spec.accounts = ACCOUNTS;
    spec.alerting_accounts = ALERTING;
    spec.large_first = LARGE_FIRST;
    spec.large_accounts = LARGE_ACCOUNTS;
    spec.large_dialogs = LARGE_DIALOGS;
    spec.customers = CUSTOMERS;
    spec.listener = true;
    spec.lead_posts = LEADS_BEFORE;
    if (!install_workbench_world(spec, home.path(), QStringLiteral("bench_world.json")))
        return 1;

    TessalineApplication app(argc, argv);
    app.setStyleSheet(QString::fromUtf8(TELEGRAM_STYLE));
    // No person answers boxes here.
    ScopedMessageBoxResponder boxes{[](const MessageBoxRequest &request) {
        std::fprintf(stderr, "note: box \"%s\": %s\n", qPrintable(request.title), qPrintable(request.text));
        return request.buttons.testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
    }};
    const auto sandbox = tg::sim::sandbox::install_from_environment();
    if (!sandbox.error.isEmpty()) {
        std::fprintf(stderr, "sandbox: %s\n", qPrintable(sandbox.error));
        return 1;
    }
    std::fprintf(stderr, "note: world written and installed in %lld ms\n", static_cast<long long>(run_clock.restart()));
    Bench bench;
    for (int i = 0; i < ACCOUNTS; ++i)
        bench.sessions.append(workbench_world_session(i));
    vary_latency(bench.sessions);

    LoopStallMeter meter;
    {
        MainWindow window;
        if (!window.start_error().isEmpty()) {
            std::fprintf(stderr, "start: %s\n", qPrintable(window.start_error()));
            return 1;
        }
        const int listed = int(window.session_manager->list_accounts(QStringLiteral("workbench")).size());
        if (listed != ACCOUNTS) {
            std::fprintf(stderr, "the world gave %d workbench accounts instead of %d\n", listed, ACCOUNTS);
            return 1;
        }
        window.show();
        std::fprintf(stderr, "note: window built in %lld ms\n", static_cast<long long>(run_clock.restart()));
        bench.window = &window;
        bench.page = window.workbench_page;
        if (!find_matrix(bench)) {
            std::fprintf(stderr, "the workbench page shows no account matrix\n");
            return 1;
        }
        if (!prepare_image_dialogs(QDir(home.path()).filePath(QStringLiteral("bench_images")))) {
            std::fprintf(stderr, "cannot write the pictures of the image dialogs\n");
            return 1;
        }
        // Building the window is not a loop stall; measuring starts with its first turn.
        meter.start();
        std::unique_ptr<StallSampler> sampler;
        if (const int stack_ms = qEnvironmentVariableIntValue("TESSALINE_BENCH_STALL_STACKS"); stack_ms > 0)
            sampler = std::make_unique<StallSampler>(stack_ms);
        const char *current_phase = "";
        meter.set_report_threshold_ms(LoopStallMeter::FRAME_MS);
        QObject::connect(&meter, &LoopStallMeter::stalled, &meter, [&current_phase, &bench](double lateness_ms) {
            std::fprintf(stderr, "stall %s %.1f ms | %s\n", current_phase, lateness_ms,
                         qPrintable(bench.page->_perf_context()));
        });
        for (const Phase &phase : PHASES) {
            current_phase = phase.name;
            phase.run(bench);
            const LoopStallMeter::Summary section = meter.take_section();
            if (phase.reported)
                print_stall(phase.name, section);
        }
        meter.stop();
        std::fprintf(stderr, "note: workload ran %lld ms\n", static_cast<long long>(run_clock.restart()));

        // The window's own shutdown (clients closed, writes landed), unmeasured.
        QEventLoop done;
        QObject::connect(&window, &MainWindow::shutdown_finished, &done, &QEventLoop::quit);
        QTimer::singleShot(30s, &done, &QEventLoop::quit);
        if (!window.close())
            done.exec();
        std::fprintf(stderr, "note: window shut down in %lld ms\n", static_cast<long long>(run_clock.restart()));
    }
    std::fprintf(stderr, "note: window destroyed in %lld ms\n", static_cast<long long>(run_clock.restart()));
    print_stall("all", meter.total());
    print_open_from_cache();
    std::printf("peak_rss_mb=%lld\n", static_cast<long long>(peak_resident_bytes() / (1024 * 1024)));
    return 0;
}
