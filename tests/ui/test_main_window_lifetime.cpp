// The main window's teardown: pages die before the services they were built on, and a page's
// database writer neither holds up the GUI thread nor outlives the Storage it writes to.

#include "accounts/session_manager.h"
#include "core/config_store.h"
#include "storage/db_writer.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/key_dir.h"
#include "support/temp_root.h"
#include "ui/main_window.h"
#include "ui/message_box_seam.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace std::chrono_literals;
using test_support::KeyDir;
using test_support::spin_until;

namespace {

// What a page saw of the services when it was destroyed.
struct Teardown {
    bool page_destroyed = false;
    bool storage_alive = false;
    bool session_manager_alive = false;
};

// Stands for the workbench page: built on the window's services, owning a database writer.
class ProbePage : public QWidget {
public:
    ProbePage(MainWindow *window, std::shared_ptr<Teardown> seen, QWidget *parent)
        : QWidget(parent),
          writer(window->storage),
          _window(window),
          _storage(window->storage),
          _seen(std::move(seen)) {}
    ~ProbePage() override {
        _seen->page_destroyed = true;
        _seen->storage_alive = !_storage.expired();
        // The window object still exists while its destructor runs; its member is read, not used.
        _seen->session_manager_alive = _window->session_manager != nullptr;
    }

    DBWriter writer;

private:
    MainWindow *_window;
    std::weak_ptr<Storage> _storage;
    std::shared_ptr<Teardown> _seen;
};

void block_until(const std::shared_ptr<std::atomic<bool>> &release) {
    while (!release->load())
        QThread::msleep(1);
}

QCoro::Task<void> stop_writer(QPointer<ProbePage> page) {
    if (!page)
        co_return;
    co_await page->writer.stop(30.0);
}

}  // namespace

class TestMainWindowLifetime : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        _root = std::make_unique<test_support::TempRoot>();
        _keys = std::make_unique<KeyDir>();
        save_api_credentials(QStringLiteral("1"), QStringLiteral("h"));
        _boxes = std::make_unique<ScopedMessageBoxResponder>(
            [](const MessageBoxRequest &) { return QMessageBox::Ok; });
    }
    void cleanup() {
        _boxes.reset();
        _keys.reset();
        _root.reset();
    }

    // Destroying the window while the page's writer is stuck in a job: the destructor returns at
    // once, the page went before the services, and the late job still writes to a live Storage.
    void destroying_the_window_waits_for_nothing_and_strands_nothing() {
        auto seen = std::make_shared<Teardown>();
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto window = std::make_unique<MainWindow>();
        QVERIFY(window->start_error().isEmpty());
        const QString db_path = window->storage->db_path();
        std::weak_ptr<Storage> storage = window->storage;
        auto *page = new ProbePage(window.get(), seen, window->stack);
        window->stack->addWidget(page);
        page->writer.call_nowait([release] { block_until(release); });
        page->writer.call_nowait(QStringLiteral("set_account_runtime_flag"),
                                 {QStringLiteral("acc1"), QStringLiteral("limited"), QStringLiteral("late")});

        QElapsedTimer clock;
        clock.start();
        window.reset();
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(seen->page_destroyed);
        QVERIFY(seen->storage_alive);
        QVERIFY(seen->session_manager_alive);
        QVERIFY(!storage.expired());  // the writer's thread still holds it

        release->store(true);
        QVERIFY(spin_until([&] { return storage.expired(); }));
        Storage reopened(db_path);
        const auto flag = reopened.get_account_runtime_flag(QStringLiteral("acc1"));
        QVERIFY(flag.has_value());
        QCOMPARE(flag->note, QStringLiteral("late"));
    }

    // Closing with a writer job in flight: the shutdown step awaits the writer without blocking the
    // GUI thread, and the window closes once the queued writes are done.
    void closing_awaits_the_writer_without_blocking_the_loop() {
        auto seen = std::make_shared<Teardown>();
        auto release = std::make_shared<std::atomic<bool>>(false);
        MainWindow window;
        QPointer<ProbePage> page = new ProbePage(&window, seen, window.stack);
        window.stack->addWidget(page);
        window.add_shutdown_step(QStringLiteral("db-writer"), [page] { return stop_writer(page); });
        page->writer.call_nowait([release] { block_until(release); });
        page->writer.call_nowait(
            QStringLiteral("set_account_runtime_flag"),
            {QStringLiteral("acc2"), QStringLiteral("limited"), QStringLiteral("closing")});
        window.show();

        QElapsedTimer clock;
        clock.start();
        QVERIFY(!window.close());
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
        ticker.start(5);
        QVERIFY(spin_until([&] { return ticks >= 5; }));  // the loop keeps turning meanwhile
        QVERIFY(!window.is_shutdown_complete());

        release->store(true);
        QVERIFY(spin_until([&] { return window.is_shutdown_complete() && !window.isVisible(); }));
        const auto flag = window.storage->get_account_runtime_flag(QStringLiteral("acc2"));
        QVERIFY(flag.has_value());
        QCOMPARE(flag->note, QStringLiteral("closing"));
    }

private:
    std::unique_ptr<test_support::TempRoot> _root;
    std::unique_ptr<KeyDir> _keys;
    std::unique_ptr<ScopedMessageBoxResponder> _boxes;
};

QTEST_MAIN(TestMainWindowLifetime)
#include "test_main_window_lifetime.moc"
