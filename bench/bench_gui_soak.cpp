// The memory soak: the real main window, offscreen, on the generated 200-account sandbox world,
// driven for a given number of minutes the way an operator works a day: switching accounts,
// opening dialogs whose histories are full of pictures and reading back through them, filtering
// the dialog list, looking at the configuration pages, and approving captured leads, which sends
// from the matrix's accounts while the listener keeps capturing new ones. It samples the process's
// resident memory every few seconds and prints, over the minutes after the warm-up,
//   rss_mb start=<n> end=<n> slope_mb_per_min=<x>
// (the slope is the least-squares fit of the samples), then the same of the allocator's bytes in use
// as heap_mb, where the C library tells them. Each minute's note also counts the simulated world's
// messages and logged updates: the world grows with what the soak posts and sends. Arguments:
// minutes to drive after the warm-up (default 30), minutes of warm-up (default 5).
#include "core/async/spawn.h"
#include "core/platform/process_memory.h"
#include "listener/listener_service.h"
#include "services/message_service.h"
#include "storage/storage.h"
#include "support/image_history.h"
#include "support/loop_pause.h"
#include "support/workbench_world.h"
#include "telegram/sim/sandbox.h"
#include "telegram/sim/sim_bots.h"
#include "telegram/sim/sim_world.h"
#include "ui/application.h"
#include "ui/config/config_tools_page.h"
#include "ui/main_window.h"
#include "ui/message_box_seam.h"
#include "ui/theme.h"
#include "ui/widgets/gentle_page_list.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/account_matrix_view.h"
#include "ui/workbench/review_list_model.h"
#include "ui/workbench/review_list_view.h"
#include "ui/workbench/workbench_page.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cstdio>
#include <functional>
#include <memory>
#include <random>

using namespace std::chrono_literals;

namespace {

constexpr int ACCOUNTS = 200;
constexpr int LARGE_FIRST = 30;
constexpr int LARGE_ACCOUNTS = 8;
constexpr int LARGE_DIALOGS = 60;
constexpr int CUSTOMERS = 60;
constexpr int LEADS_BEFORE = 24;
// Picture histories: each opened dialog gets one of these, so the picture caches see new files.
constexpr int IMAGE_SETS = 12;
constexpr int IMAGE_ROWS = 60;
constexpr int DIALOGS_PER_VISIT = 4;
constexpr auto SAMPLE_EVERY = 5s;

double resident_mb() {
    return double(resident_bytes()) / (1024.0 * 1024.0);
}

// What the allocator has handed out and not had back, to tell growth of the program's own data from
// the allocator holding freed memory; -1 where the C library does not say.
double heap_in_use_mb() {
#ifdef __GLIBC__
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
#else
    return -1.0;
#endif
}

// What the simulated world itself holds: its messages grow with every lead posted and every
// approval sent (the world a real server keeps), its update log is bounded per box. Reported beside
// the program's memory so the world's own growth is told apart from the program's.
struct WorldSize {
    qint64 messages = 0;
    qint64 logged_updates = 0;
};

WorldSize world_size() {
    const auto world = tg::sim::sandbox::active_world();
    if (!world)
        return {};
    return world->inspect<WorldSize>([](const tg::sim::SimState &s) {
        WorldSize size;
        for (const auto &[id, account] : s.accounts)
            size.messages += qint64(account.box.messages.size());
        for (const auto &[id, channel] : s.channels)
            size.messages += qint64(channel.box.messages.size());
        for (const auto &[account, boxes] : s.update_log)
            for (const auto &[box, logged] : boxes)
                size.logged_updates += qint64(logged.updates.size());
        return size;
    });
}

struct Soak {
    MainWindow *window = nullptr;
    WorkbenchPage *page = nullptr;
    AccountMatrixModel *matrix = nullptr;
    AccountMatrixView *matrix_view = nullptr;
    QList<QList<MessageRow>> image_histories;
    // Which picture history each (session, dialog reference) shows; a dialog keeps its own.
    QHash<QString, int> image_of_dialog;
    int next_image = 0;
    int next_lead = LEADS_BEFORE;
    int approved = 0;
    std::mt19937 random{20260104};
};

QString dialog_key(const QString &session, const QString &reference) {
    return session + QLatin1Char('|') + reference;
}

void click_orb(Soak &soak, int slot) {
    QTest::mouseClick(soak.matrix_view->viewport(), Qt::LeftButton, {},
                      soak.matrix_view->orb_rect(slot).center());
}

// The world's answer for a picture dialog, with its picture rows given instead of the text rows.
QCoro::Task<QList<MessageRow>> fetch_with_images(WorkbenchPage::HistoryFetcher original, Soak *soak,
                                                 WorkbenchPage::HistoryRequest request) {
    QCoro::Task<QList<MessageRow>> fetching = original(request);
    QList<MessageRow> rows = co_await std::move(fetching);
    const int image = soak->image_of_dialog.value(dialog_key(request.session_name, request.reference), -1);
    if (image < 0)
        co_return rows;
    rows = soak->image_histories.at(image);
    if (request.limit > 0 && rows.size() > request.limit)
        rows = rows.mid(rows.size() - request.limit);
    soak->page->message_service()->remember_history(request.session_name, request.reference, rows);
    co_return rows;
}

// Eight accounts, clicked as an operator looks through the matrix.
void switch_accounts(Soak &soak) {
    std::uniform_int_distribution<int> pick(0, ACCOUNTS - 1);
    for (int i = 0; i < 8; ++i) {
        click_orb(soak, pick(soak.random));
        pause_for(400ms);
    }
}

// A large account's dialogs, a few opened (with pictures) and read back through.
void read_picture_dialogs(Soak &soak) {
    std::uniform_int_distribution<int> pick(LARGE_FIRST, LARGE_FIRST + LARGE_ACCOUNTS - 1);
    const int slot = pick(soak.random);
    soak.page->select_account_by_index(slot);
    const QString session = soak.matrix->session_at(slot);
    pause_until([&] { return !soak.page->cached_dialogs(session).isEmpty(); }, 10s);
    const QList<DialogListRow> rows = soak.page->cached_dialogs(session);
    if (rows.isEmpty())
        return;
    std::uniform_int_distribution<int> dialog(0, int(rows.size()) - 1);
    QScrollBar *bar = soak.page->ui().message_list->verticalScrollBar();
    for (int i = 0; i < DIALOGS_PER_VISIT; ++i) {
        const DialogListRow &row = rows.at(dialog(soak.random));
        if (row.peer_id == 0)
            continue;
        const QString reference = row.peer_key.isEmpty() ? QString::number(row.peer_id) : row.peer_key;
        const QString key = dialog_key(session, reference);
        if (!soak.image_of_dialog.contains(key))
            soak.image_of_dialog.insert(key, soak.next_image++ % IMAGE_SETS);
        soak.page->open_dialog_item(row);
        pause_for(600ms);
        for (int step = 0; step < 10; ++step) {
            bar->setValue(bar->value() - 120);
            pause_for(40ms);
        }
        pause_for(300ms);
    }
}

void filter_dialogs(Soak &soak) {
    QLineEdit *search = soak.page->ui().dialog_search;
    search->setFocus();
    QTest::keyClicks(search, QStringLiteral("buyer_1"));
    pause_for(300ms);
    search->clear();
    pause_for(200ms);
}

// The configuration pages, each looked at, then back to the workbench.
void visit_configuration(Soak &soak) {
    soak.window->switch_page(1);
    ConfigToolsPage *config = soak.window->config_page;
    for (int row = 0; row < config->menu->count(); ++row) {
        config->menu->setCurrentRow(row);
        pause_for(300ms);
    }
    soak.window->switch_page(0);
    pause_for(300ms);
}

void post_lead(int index) {
    const auto world = tg::sim::sandbox::active_world();
    if (!world)
        return;
    const qint64 customer = workbench_world_customer(index % CUSTOMERS);
    const tg::sim::SimContent content =
        world->inspect<tg::sim::SimContent>([customer](const tg::sim::SimState &s) {
            return tg::sim::sim_source_bot_content(s, customer, tg::sim::SourceButton::UsernameUrl,
                                                   QStringLiteral("追加订单，请尽快联系"));
        });
    world->post(workbench_world_source_bot(), tg::sim::PeerKey::channel(workbench_world_leads_group()),
                content);
}

// A new lead arrives; the first item that can be approved is approved (which sends).
void approve_lead(Soak &soak) {
    post_lead(soak.next_lead++);
    pause_for(500ms);
    ReviewListView *view = soak.page->ui().review_list;
    ReviewListModel *model = view->review_model();
    for (int row = 0; model && row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row);
        if (index.data(ReviewListModel::HasActionsRole).toBool() &&
            index.data(ReviewListModel::ActionsEnabledRole).toBool()) {
            view->scrollTo(index);
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->approve_rect(row).center());
            ++soak.approved;
            break;
        }
    }
    pause_for(500ms);
}

QCoro::Task<void> start_listener(ListenerService *listener, std::shared_ptr<bool> done) {
    const Outcome started = co_await listener->start();
    if (!started.ok)
        std::fprintf(stderr, "note: the listener did not start: %s\n", qPrintable(started.message));
    *done = true;
}

void prepare_review(Soak &soak) {
    ListenerConfig config = soak.window->storage->get_listener_config().value_or(ListenerConfig());
    config.listener_session = workbench_world_listener_session();
    soak.window->storage->save_listener_config(config);
    TemplateRecord greeting;
    greeting.name = QStringLiteral("跟进");
    greeting.content = QStringLiteral("您好，看到您的询盘，这边可以安排报价。");
    soak.window->storage->save_template(0, greeting);
    soak.page->_refresh_templates();
    pause_until([&] { return soak.page->ui().template_combo->count() > 0; }, 10s);
    auto started = std::make_shared<bool>(false);
    spawn(start_listener(soak.window->listener_service.get(), started), soak.page,
          QStringLiteral("soak listener"));
    if (!pause_until([started] { return *started; }, 60s))
        std::fprintf(stderr, "note: the listener was still starting after 60 s\n");
}

// One round of the operator's work, about half a minute.
void work_round(Soak &soak, int round) {
    switch_accounts(soak);
    read_picture_dialogs(soak);
    filter_dialogs(soak);
    approve_lead(soak);
    if (round % 4 == 3)
        visit_configuration(soak);
}

struct Sample {
    double minute;
    double mb;
};

// Least-squares slope of the samples, MB per minute.
double slope(const QList<Sample> &samples) {
    if (samples.size() < 2)
        return 0.0;
    double mean_t = 0, mean_m = 0;
    for (const Sample &s : samples) {
        mean_t += s.minute;
        mean_m += s.mb;
    }
    mean_t /= double(samples.size());
    mean_m /= double(samples.size());
    double num = 0, den = 0;
    for (const Sample &s : samples) {
        num += (s.minute - mean_t) * (s.mb - mean_m);
        den += (s.minute - mean_t) * (s.minute - mean_t);
    }
    return den > 0 ? num / den : 0.0;
}

}  // namespace

int main(int argc, char **argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 30.0;
    const double warmup_minutes = argc > 2 ? std::atof(argv[2]) : 5.0;
    if (minutes <= 0 || warmup_minutes < 0) {
        std::fprintf(stderr, "usage: bench_gui_soak [minutes after warm-up = 30] [warm-up minutes = 5]\n");
        return 2;
    }
    QTemporaryDir home;
    if (!home.isValid()) {
        std::fprintf(stderr, "cannot create a temporary application root\n");
        return 1;
    }
    // One 1920 × 1080 offscreen screen, the size the workbench is laid out for.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        const QString screen = QDir(home.path()).filePath(QStringLiteral("screen.json"));
        QFile file(screen);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(R"({"windowFrameMargins": false, "screens": [{"name": "Screen", "x": 0, "y": 0,
                "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})") < 0)
            return 1;
        file.close();
        qputenv("QT_QPA_PLATFORM", (QStringLiteral("offscreen:configfile=") + screen).toUtf8());
    }
    WorkbenchWorldSpec spec;
    spec.accounts = ACCOUNTS;
    spec.large_first = LARGE_FIRST;
    spec.large_accounts = LARGE_ACCOUNTS;
    spec.large_dialogs = LARGE_DIALOGS;
    spec.customers = CUSTOMERS;
    spec.listener = true;
    spec.lead_posts = LEADS_BEFORE;
    if (!install_workbench_world(spec, home.path(), QStringLiteral("soak_world.json")))
        return 1;

    TessalineApplication app(argc, argv);
    app.setStyleSheet(QString::fromUtf8(TELEGRAM_STYLE));
    ScopedMessageBoxResponder boxes{[](const MessageBoxRequest &request) {
        return request.buttons.testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
    }};
    const auto sandbox = tg::sim::sandbox::install_from_environment();
    if (!sandbox.error.isEmpty()) {
        std::fprintf(stderr, "sandbox: %s\n", qPrintable(sandbox.error));
        return 1;
    }
    if (const auto world = tg::sim::sandbox::active_world())
        for (int i = 0; i < ACCOUNTS; ++i)
            world->set_account_latency(workbench_world_user(i),
                                       std::chrono::milliseconds(40 + (i * 37) % 121));

    Soak soak;
    soak.image_histories = write_image_histories(QDir(home.path()).filePath(QStringLiteral("soak_images")),
                                                 IMAGE_SETS, IMAGE_ROWS);
    if (soak.image_histories.isEmpty()) {
        std::fprintf(stderr, "cannot write the pictures\n");
        return 1;
    }
    QList<Sample> samples;
    // The allocator's bytes in use beside the resident size: memory the C library keeps after it was
    // freed (its arenas) raises the one and not the other.
    QList<Sample> heap_samples;
    {
        MainWindow window;
        if (!window.start_error().isEmpty()) {
            std::fprintf(stderr, "start: %s\n", qPrintable(window.start_error()));
            return 1;
        }
        window.show();
        soak.window = &window;
        soak.page = window.workbench_page;
        soak.matrix = soak.page->matrix_model();
        soak.matrix_view = soak.page->findChild<AccountMatrixView *>();
        if (!soak.matrix || !soak.matrix_view) {
            std::fprintf(stderr, "the workbench page shows no account matrix\n");
            return 1;
        }
        pause_for(2500ms);
        const WorkbenchPage::HistoryFetcher original = soak.page->open_dialogs().history_fetcher();
        Soak *state = &soak;
        soak.page->open_dialogs().set_history_fetcher([original, state](WorkbenchPage::HistoryRequest request) {
            return fetch_with_images(original, state, std::move(request));
        });
        prepare_review(soak);

        QElapsedTimer clock;
        clock.start();
        const double total_minutes = warmup_minutes + minutes;
        auto elapsed_minutes = [&clock] { return double(clock.elapsed()) / 60000.0; };
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] {
            const double at = elapsed_minutes();
            if (at >= warmup_minutes) {
                samples.append({at, resident_mb()});
                heap_samples.append({at, heap_in_use_mb()});
            }
        });
        sampler.start(SAMPLE_EVERY);
        double next_note = 1.0;
        for (int round = 0; elapsed_minutes() < total_minutes; ++round) {
            work_round(soak, round);
            if (elapsed_minutes() >= next_note) {
                const WorldSize world = world_size();
                std::fprintf(stderr,
                             "note: minute %.0f rss_mb=%.1f heap_mb=%.1f approved=%d dialogs_with_pictures=%lld "
                             "world_messages=%lld world_logged_updates=%lld\n",
                             elapsed_minutes(), resident_mb(), heap_in_use_mb(), soak.approved,
                             static_cast<long long>(soak.image_of_dialog.size()),
                             static_cast<long long>(world.messages), static_cast<long long>(world.logged_updates));
                next_note += 1.0;
            }
        }
        sampler.stop();
        soak.page->open_dialogs().set_history_fetcher(original);

        QEventLoop done;
        QObject::connect(&window, &MainWindow::shutdown_finished, &done, &QEventLoop::quit);
        QTimer::singleShot(30s, &done, &QEventLoop::quit);
        if (!window.close())
            done.exec();
    }
    if (samples.isEmpty()) {
        std::fprintf(stderr, "no samples after the warm-up\n");
        return 1;
    }
    std::printf("rss_mb start=%.1f end=%.1f slope_mb_per_min=%.3f\n", samples.first().mb, samples.last().mb,
                slope(samples));
    if (heap_samples.first().mb >= 0)
        std::printf("heap_mb start=%.1f end=%.1f slope_mb_per_min=%.3f\n", heap_samples.first().mb,
                    heap_samples.last().mb, slope(heap_samples));
    return 0;
}
