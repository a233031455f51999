// The GUI-stall benchmark's chat phases: opening dialogs with image-heavy histories, typing and
// sending messages, and live messages arriving while the operator reads and switches.
#include "stall/stall_bench.h"

#include "accounts/message_row.h"
#include "accounts/session_manager.h"
#include "core/loop_stall_meter.h"
#include "core/platform/process_memory.h"
#include "services/message_service.h"
#include "support/image_history.h"
#include "support/loop_pause.h"
#include "support/workbench_world.h"
#include "telegram/sim/sandbox.h"
#include "telegram/sim/sim_state.h"
#include "telegram/sim/sim_world.h"
#include "ui/main_window.h"
#include "ui/widgets/gentle_page_list.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/composer_text_edit.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/dialog_list_rows.h"
#include "ui/workbench/live_update_controller.h"
#include "ui/workbench/message_list_view.h"
#include "ui/workbench/open_dialog_controller.h"
#include "ui/workbench/pending_message_rows.h"
#include "ui/workbench/workbench_page.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QEvent>
#include <QHash>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <random>
#include <thread>

using namespace std::chrono_literals;

namespace stall_bench {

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

namespace {

struct ImageDialogs {
    QList<QList<MessageRow>> histories;  // one per dialog slot, ids 1..60
    QList<double> open_to_paint_ms;
};
ImageDialogs g_image_dialogs;

constexpr int IMAGE_DIALOGS = 6;
constexpr int IMAGE_ROWS = 60;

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

}  // namespace

// Writes the pictures and builds the histories; false when a file cannot be written.
bool prepare_image_dialogs(const QString &dir) {
    g_image_dialogs.histories = write_image_histories(dir, IMAGE_DIALOGS, IMAGE_ROWS);
    return !g_image_dialogs.histories.isEmpty();
}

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

}  // namespace stall_bench
