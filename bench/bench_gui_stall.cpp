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
#include "accounts/session_manager.h"
#include "core/async/spawn.h"
#include "listener/listener_service.h"
#include "storage/storage.h"
#include "telegram/sim/sim_bots.h"
#include "telegram/sim/sim_state.h"
#include "telegram/sim/sim_world.h"
#include "core/loop_stall_meter.h"
#include "core/platform/process_memory.h"
#include "support/stall_sampler.h"
#include "support/image_history.h"
#include "support/loop_pause.h"
#include "support/workbench_world.h"
#include "telegram/sim/sandbox.h"
#include "ui/application.h"
#include "ui/main_window.h"
#include "ui/message_box_seam.h"
#include "ui/theme.h"
#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/account_matrix_view.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/composer_controller.h"
#include "ui/workbench/composer_text_edit.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/live_update_controller.h"
#include "ui/workbench/review_list_model.h"
#include "ui/workbench/review_list_view.h"
#include "ui/workbench/workbench_page.h"
#include "services/message_service.h"
#include "ui/widgets/gentle_page_list.h"
#include "ui/workbench/message_list_view.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QKeyEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr int ACCOUNTS = 200;
constexpr int ALERTING = 50;
// Accounts with a full dialog list (the reload's 60), for the cached switches and the filter.
constexpr int LARGE_FIRST = 30;
constexpr int LARGE_ACCOUNTS = 8;
constexpr int LARGE_DIALOGS = 60;
constexpr int CUSTOMERS = 60;
// Leads already in the group when the listener first starts: that start reads only the group's
// newest 24 messages, so older leads would never become items. The other 36 are posted live.
constexpr int LEADS_BEFORE = 24;
constexpr int APPROVALS = 50;

// What the workload drives.
struct Bench {
    MainWindow *window = nullptr;
    WorkbenchPage *page = nullptr;
    AccountMatrixModel *matrix = nullptr;
    AccountMatrixView *matrix_view = nullptr;
    QStringList sessions;  // the world's workbench sessions, in account order
    std::mt19937 random{20260101};
};

// ---- Driving the page ----------------------------------------------------------------------------

bool find_matrix(Bench &bench) {
    bench.matrix = bench.page->matrix_model();
    bench.matrix_view = bench.page->findChild<AccountMatrixView *>();
    return bench.matrix && bench.matrix_view;
}

// A switch that did not happen would make the phase measure an idle page.
void expect_selected(const Bench &bench, int slot) {
    const QString expected = bench.matrix->session_at(slot);
    if (bench.page->current_session() != expected) {
        std::fprintf(stderr, "orb %d did not select %s (selected: %s)\n", slot, qPrintable(expected),
                     qPrintable(bench.page->current_session()));
        std::exit(1);
    }
}

void alert_accounts(Bench &bench, int count) {
    for (int i = 0; i < count && i < bench.sessions.size(); ++i)
        bench.matrix->set_session_alert(bench.sessions[i], true);
}

// True while an operation submitted as `action` is queued or running on the page.
bool running(const Bench &bench, const QString &action) {
    for (const auto &entry : bench.page->runner().tasks())
        if (entry.second->action == action)
            return true;
    return false;
}

QPushButton *find_button(QWidget *root, const QString &text) {
    for (QPushButton *button : root->findChildren<QPushButton *>())
        if (button->text() == text)
            return button;
    return nullptr;
}

// ---- The phases ----------------------------------------------------------------------------------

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

// ---- Opening dialogs with image-heavy histories ----------------------------------------------------
//
// The sandbox world's histories are text. This phase gives six dialogs of the selected account a
// history of 60 rows, two in three with a picture: large PNG photos, WebP stickers and animated GIFs,
// written into the bench's temporary root before measuring. They are in the message service's cache
// (so every open is an open from cache), and the server's answer for those dialogs keeps them: the
// page's history fetch runs against the world as usual (with its delay) and the bench then gives
// the image rows instead of the world's text rows. It opens each dialog as a click does, scrolls up
// through it and goes on, three rounds, and reports the time from the open to the first paint of the
// message list showing rows.

struct ImageDialogs {
    QList<QList<MessageRow>> histories;  // one per dialog slot, ids 1..60
    QList<double> open_to_paint_ms;
};
ImageDialogs g_image_dialogs;

constexpr int IMAGE_DIALOGS = 6;
constexpr int IMAGE_ROWS = 60;

// Writes the pictures and builds the histories; false when a file cannot be written.
bool prepare_image_dialogs(const QString &dir) {
    g_image_dialogs.histories = write_image_histories(dir, IMAGE_DIALOGS, IMAGE_ROWS);
    return !g_image_dialogs.histories.isEmpty();
}

// The world's answer for a dialog of `references`, with the image rows given instead.
QCoro::Task<QList<MessageRow>> fetch_with_images(WorkbenchPage::HistoryFetcher original, MessageService *service,
                                                 QHash<QString, int> references, WorkbenchPage::HistoryRequest request) {
    QCoro::Task<QList<MessageRow>> fetching = original(request);
    QList<MessageRow> rows = co_await std::move(fetching);
    const int slot = references.value(request.reference, -1);
    if (slot < 0)
        co_return rows;
    rows = g_image_dialogs.histories.at(slot);
    if (request.limit > 0 && rows.size() > request.limit)
        rows = rows.mid(rows.size() - request.limit);
    service->remember_history(request.session_name, request.reference, rows);
    co_return rows;
}

// Measures from an open to the first paint of the message list with rows in it.
class FirstRowsPaint : public QObject {
public:
    FirstRowsPaint(WorkbenchPage *page) : _page(page) { page->ui().message_list->viewport()->installEventFilter(this); }
    void arm() {
        _clock.start();
        _armed = true;
        _painted_ms = -1.0;
    }
    double painted_ms() const { return _painted_ms; }

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (_armed && event->type() == QEvent::Paint && _page->message_view()->_message_list_has_rows()) {
            _painted_ms = _clock.nsecsElapsed() / 1e6;
            _armed = false;
        }
        return false;
    }

private:
    WorkbenchPage *_page;
    QElapsedTimer _clock;
    bool _armed = false;
    double _painted_ms = -1.0;
};

void phase_open_dialogs(Bench &bench) {
    WorkbenchPage *page = bench.page;
    QList<DialogListRow> rows = page->cached_dialogs(page->current_session());
    if (rows.isEmpty())
        rows = page->dialog_list()->dialog_rows();
    if (rows.isEmpty() || g_image_dialogs.histories.isEmpty()) {
        std::fprintf(stderr, "note: open_dialogs has no dialogs to open\n");
        return;
    }
    QList<DialogListRow> dialogs;
    QHash<QString, int> references;
    for (const DialogRow &row : rows) {
        if (dialogs.size() >= IMAGE_DIALOGS || row.peer_id == 0)
            continue;
        const int slot = int(dialogs.size());
        dialogs.append(DialogListRow(row));
        const QString reference = row.peer_key.isEmpty() ? QString::number(row.peer_id) : row.peer_key;
        references.insert(reference, slot);
        page->message_service()->remember_history(page->current_session(), reference, g_image_dialogs.histories.at(slot));
    }
    const WorkbenchPage::HistoryFetcher original = page->open_dialogs().history_fetcher();
    MessageService *service = page->message_service();
    page->open_dialogs().set_history_fetcher([original, service, references](WorkbenchPage::HistoryRequest request) {
        return fetch_with_images(original, service, references, std::move(request));
    });
    FirstRowsPaint paint(page);
    QScrollBar *bar = page->ui().message_list->verticalScrollBar();
    for (int round = 0; round < 3; ++round) {
        for (const DialogListRow &row : dialogs) {
            paint.arm();
            page->open_dialog_item(row);  // what a click on its row does
            pause_until([&] { return paint.painted_ms() >= 0; }, 3000ms);
            if (paint.painted_ms() >= 0)
                g_image_dialogs.open_to_paint_ms.append(paint.painted_ms());
            pause_for(250ms);
            // Reading back through the pictures, a wheel notch at a time.
            for (int step = 0; step < 12; ++step) {
                bar->setValue(bar->value() - 120);
                pause_for(30ms);
            }
            pause_for(400ms);
        }
    }
    page->open_dialogs().set_history_fetcher(original);
    pause_for(1500ms);
}

void print_open_from_cache() {
    QList<double> ms = g_image_dialogs.open_to_paint_ms;
    if (ms.isEmpty()) {
        std::printf("open_from_cache_frames none\n");
        return;
    }
    std::sort(ms.begin(), ms.end());
    const double frame = LoopStallMeter::FRAME_MS;
    std::printf("open_from_cache_frames longest=%.2f median=%.2f\n", ms.last() / frame, ms.at(ms.size() / 2) / frame);
    std::fflush(stdout);
}

// ---- The review phase -----------------------------------------------------------------------------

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

// ---- Typing and sending messages -----------------------------------------------------------------

constexpr int COMPOSE_MESSAGES = 50;

// Types 50 messages into a private dialog of the selected account, each sent with Enter and
// followed by its echo through the live handler.
void phase_compose_send(Bench &bench) {
    WorkbenchPage *page = bench.page;
    std::optional<DialogListRow> target;
    for (const DialogListRow &row : page->dialog_list()->dialog_rows())
        if (!target && row.is_private && !row.is_bot && row.peer_id > 0)
            target = row;
    if (!target) {
        std::fprintf(stderr, "note: compose_send has no private dialog to write to\n");
        return;
    }
    page->open_dialog_item(*target);
    pause_until([&] { return page->current_peer_id() == target->peer_id; }, 3000ms);
    pause_for(800ms);
    const QString session = page->current_session();
    const qint64 peer = page->current_peer_id();
    ComposerTextEdit *composer = page->ui().composer;
    composer->setFocus();
    auto settled = [&] {
        const QList<MessageRow> rows = page->store().history(session, peer);
        return std::none_of(rows.begin(), rows.end(), [](const MessageRow &row) { return is_pending_row(row); });
    };
    int sent = 0;
    for (int i = 0; i < COMPOSE_MESSAGES; ++i) {
        // Typed a character at a time, as a keyboard (or an input method) hands them over.
        for (const QChar ch : QStringLiteral("报价单 %1 已确认，请查收").arg(i + 1)) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
            QCoreApplication::sendEvent(composer, &press);
            pause_for(15ms);
        }
        QTest::keyClick(composer, Qt::Key_Return);
        if (!pause_until(settled, 5000ms))
            continue;
        const QList<MessageRow> rows = page->store().history(session, peer);
        // The server's row replaced the pending one; its echo reaches the live handler, which
        // recognises it from the echo memory and adds nothing.
        if (!rows.isEmpty() && rows.last().out && rows.last().id > 0)
            ++sent;
        pause_for(60ms);
    }
    std::fprintf(stderr, "note: compose_send sent=%d of %d\n", sent, COMPOSE_MESSAGES);
}

// 100 live messages a second, one in five a picture, from the customers to the accounts whose
// clients are pooled, for 20 s, posted from a thread of their own as the network would; meanwhile
// the operator opens a dialog of the selected account every 1.5 s, scrolls it, and switches to
// another pooled account every 5 s. The note tells how many reached the views; the peak memory
// after it follows.
void phase_live_updates(Bench &bench) {
    const auto world = tg::sim::sandbox::active_world();
    QList<int> pooled;
    for (int i = 0; i < bench.sessions.size(); ++i)
        if (bench.window->session_manager->_connected_runtime_client(bench.sessions.at(i)))
            pooled.append(i);
    if (!world || pooled.isEmpty()) {
        std::fprintf(stderr, "note: live_updates has no pooled account to write to\n");
        return;
    }
    LiveUpdateController *live = bench.page->live_updates();
    const int seen_before = live->live_messages_seen();
    std::atomic<bool> stop{false};
    std::atomic<int> posted{0};
    std::thread network([&] {
        std::mt19937 random(20260104);
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; !stop.load(); ++n) {
            std::this_thread::sleep_until(start + n * 10ms);
            const qint64 to = workbench_world_user(pooled.at(int(random() % pooled.size())));
            const qint64 from = workbench_world_customer(int(random() % CUSTOMERS));
            try {
                world->mutate([&](tg::sim::SimState &s) {
                    tg::sim::SimContent content;
                    content.text = n % 5 == 0 ? QString() : QStringLiteral("实时消息 %1").arg(n);
                    if (n % 5 == 0) {
                        tg::sim::SimMediaSpec photo;
                        photo.rgb = 0x204060u + quint32(n % 200);
                        photo.width = 320;
                        photo.height = 240;
                        content.media = s.files.create_media(photo, s.now);
                    }
                    s.post(from, tg::sim::PeerKey::user(to), content);
                });
                posted.fetch_add(1);
            } catch (const std::exception &) {
            }
        }
    });
    QElapsedTimer clock;
    clock.start();
    int step = 0;
    while (clock.elapsed() < 20000) {
        if (step % 10 == 3) {
            const QString session = bench.sessions.at(pooled.at((step / 10) % pooled.size()));
            bench.page->select_account(session);
        } else {
            const QList<DialogListRow> rows = bench.page->dialog_list()->filtered_rows();
            if (!rows.isEmpty())
                bench.page->open_dialog_item(rows.at(step % std::min<int>(4, int(rows.size()))));
        }
        pause_for(700ms);
        QScrollBar *bar = bench.page->ui().message_list->verticalScrollBar();
        for (int notch = 0; notch < 4; ++notch) {
            bar->setValue(bar->value() - 120);
            pause_for(50ms);
        }
        pause_for(600ms);
        ++step;
    }
    stop.store(true);
    network.join();
    pause_for(1500ms);
    std::fprintf(stderr, "note: live_updates posted %d live messages to %lld pooled accounts, %d reached the views\n",
                 posted.load(), static_cast<long long>(pooled.size()), live->live_messages_seen() - seen_before);
    std::printf("peak_rss_mb_after_live_updates=%lld\n", static_cast<long long>(peak_resident_bytes() / (1024 * 1024)));
}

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
