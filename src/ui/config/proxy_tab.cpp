#include "ui/config/proxy_tab.h"

#include "accounts/proxy_service.h"
#include "core/app_error.h"
#include "core/async/queued_signal_fence.h"
#include "core/async/run_blocking.h"
#include "core/async/spawn.h"
#include "core/ui_text.h"
#include "storage/storage.h"
#include "ui/config/proxy_test_worker.h"
#include "ui/message_box_seam.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString TEST_TITLE = QStringLiteral("测试全部代理");
// Looked for inside a proxy's note to count it as passing, so it has to match the wording the test
// writes into successful notes.
const QString SUCCESS_MARK = QStringLiteral("最近测试：成功");
// Stands in for a latency that was not reported, so that such a proxy sorts behind the measured
// ones. It still fits an `int`, which the cast for the fastest latency relies on.
constexpr qint64 MISSING_LATENCY_MS = 1000000000;

enum Column { NAME, KIND, ADDRESS, PORT, USER, ENABLED, NOTE, COLUMN_COUNT };
// Failed lines named in the import's status; the rest are only counted.
constexpr int NAMED_FAILURES = 3;

QTableWidgetItem *cell(const QString &text) {
    auto *item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

}  // namespace

ProxyTab::ProxyTab(Storage *storage, ProxyService *proxy_service, QWidget *parent)
    : QWidget(parent), _storage(storage), _service(proxy_service) {
    _db_pool.setMaxThreadCount(1);
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("代理池"), this);
    title->setObjectName(QStringLiteral("title"));
    layout->addWidget(title);

    input = new QPlainTextEdit(this);
    input->setFixedHeight(160);
    input->setPlaceholderText(QStringLiteral(
        "一行一个代理，支持 host:port / host:port:user:pass / user:pass@host:port / socks5://... / "
        "tg://proxy?server=...&port=...&secret=..."));
    layout->addWidget(input);

    auto *buttons = new QHBoxLayout;
    import_btn = new QPushButton(QStringLiteral("批量识别并导入"), this);
    test_btn = new QPushButton(TEST_TITLE, this);
    test_btn->setProperty("secondary", true);
    clear_btn = new QPushButton(QStringLiteral("清空全部代理"), this);
    clear_btn->setProperty("secondary", true);
    buttons->addWidget(import_btn);
    buttons->addWidget(test_btn);
    buttons->addWidget(clear_btn);
    buttons->addStretch();
    layout->addLayout(buttons);

    status_label = new QLabel(QStringLiteral("等待导入代理"), this);
    status_label->setObjectName(QStringLiteral("subtitle"));
    status_label->setWordWrap(true);  // an import names its failed lines
    layout->addWidget(status_label);

    table = new QTableWidget(0, COLUMN_COUNT, this);
    table->setHorizontalHeaderLabels({QStringLiteral("名称"), QStringLiteral("类型"), QStringLiteral("地址"), QStringLiteral("端口"),
                                      QStringLiteral("账号"), QStringLiteral("启用"), QStringLiteral("备注")});
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setVisible(false);
    layout->addWidget(table, 1);

    connect(import_btn, &QPushButton::clicked, this, &ProxyTab::import_proxies);
    connect(test_btn, &QPushButton::clicked, this, &ProxyTab::test_all);
    connect(clear_btn, &QPushButton::clicked, this, &ProxyTab::clear_all);
    // From the loop, not the constructor: a fast read could otherwise finish and announce itself
    // before anyone could connect to `operation_done`.
    QTimer::singleShot(0, this, &ProxyTab::reload);
}

ProxyTab::~ProxyTab() {
    // A running test stops after its current proxy; its thread then ends and deletes itself.
    if (_test_cancelled)
        *_test_cancelled = true;
    if (_progress)
        _progress->deleteLater();
    // Queued and running jobs hold plain pointers to the storage and the service, so the
    // destructor blocks until they are done.
    _db_pool.waitForDone();
}

void ProxyTab::reload() {
    spawn(_reload_task(), this, QStringLiteral("reload proxies"));
}

QCoro::Task<void> ProxyTab::_reload_task() {
    QPointer<ProxyTab> self(this);
    // Copied to a local because the job runs on the pool thread and must not reach through the
    // widget.
    ProxyService *service = _service;
    auto read = [service] { return service->list_rows(); };
    CancelToken token;
    auto job = run_blocking(std::move(read), token, &_db_pool);
    const QList<ProxyRow> rows = co_await std::move(job);
    if (!self)
        co_return;
    _show_rows(rows);
    Q_EMIT operation_done();
}

void ProxyTab::_show_rows(const QList<ProxyRow> &rows) {
    _notes.clear();
    table->setRowCount(int(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
        const ProxyRow &row = rows.at(i);
        auto *name = cell(row.name);
        name->setData(Qt::UserRole, row.id);
        table->setItem(i, NAME, name);
        table->setItem(i, KIND, cell(proxy_kind_label(row)));
        table->setItem(i, ADDRESS, cell(row.host));
        table->setItem(i, PORT, cell(QString::number(row.port)));
        table->setItem(i, USER, cell(row.username));
        table->setItem(i, ENABLED, cell(row.enabled ? QStringLiteral("是") : QStringLiteral("否")));
        table->setItem(i, NOTE, cell(row.note));
        _notes.insert(row.id, row.note);
    }
}

void ProxyTab::import_proxies() {
    const QString text = input->toPlainText().trimmed();
    QList<ProxyRow> rows;
    QStringList failures;
    int failed = 0;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int number = 0; number < lines.size(); ++number) {
        const QString line = lines.at(number).trimmed();
        if (line.isEmpty())
            continue;
        try {
            rows.append(_service->parse_line(line));
        } catch (const std::exception &error) {
            // Named by its number and the reason: the line itself may hold a password or a secret.
            if (++failed <= NAMED_FAILURES)
                failures << QStringLiteral("第 %1 行：%2").arg(number + 1).arg(simplify_error_text(error_text(error)));
        }
    }
    if (failed > NAMED_FAILURES)
        failures << QStringLiteral("另有 %1 行").arg(failed - NAMED_FAILURES);
    spawn(_import_task(rows, int(rows.size()), failed, failures.join(QStringLiteral("；"))), this,
          QStringLiteral("import proxies"));
}

QCoro::Task<void> ProxyTab::_import_task(QList<ProxyRow> rows, int parsed, int failed, QString failures) {
    QPointer<ProxyTab> self(this);
    ProxyService *service = _service;
    auto save = [service, rows] {
        const int stored = service->save_rows(rows);
        return std::make_pair(stored, service->list_rows());
    };
    CancelToken token;
    auto job = run_blocking(std::move(save), token, &_db_pool);
    QString status;
    std::pair<int, QList<ProxyRow>> outcome;
    bool ok = true;
    try {
        outcome = co_await std::move(job);
    } catch (const std::exception &error) {
        ok = false;
        status = simplify_error_text(error_text(error));
    }
    if (!self)
        co_return;
    if (ok) {
        _show_rows(outcome.second);
        status = QStringLiteral("识别成功 %1 条，导入新增 %2 条，失败 %3 条").arg(parsed).arg(outcome.first).arg(failed);
        if (!failures.isEmpty())
            status += QStringLiteral("（%1）").arg(failures);
    }
    status_label->setText(status);
    Q_EMIT operation_done();
}

void ProxyTab::test_all() {
    if (testing)
        return;
    spawn(_test_task(), this, QStringLiteral("test proxies"));
}

QCoro::Task<void> ProxyTab::_test_task() {
    QPointer<ProxyTab> self(this);
    // Claimed before the read, so a second click meanwhile starts nothing.
    testing = true;
    _set_buttons_enabled(false);
    ProxyService *service = _service;
    auto read = [service] { return service->list_rows(); };
    CancelToken token;
    auto job = run_blocking(std::move(read), token, &_db_pool);
    const QList<ProxyRow> rows = co_await std::move(job);
    if (!self)
        co_return;
    // No worker is started for an empty list, so `_finish_test` will not run and this branch has
    // to release `testing` and the buttons itself.
    if (rows.isEmpty()) {
        testing = false;
        _set_buttons_enabled(true);
        const QString text = QStringLiteral("当前没有可测试的代理");
        status_label->setText(text);
        show_information(this, QStringLiteral("结果"), text);
        Q_EMIT operation_done();
        co_return;
    }
    _start_test(rows);
}

void ProxyTab::_start_test(const QList<ProxyRow> &rows) {
    _progress = new QProgressDialog(QStringLiteral("正在测试全部代理..."), QStringLiteral("取消"), 0, int(rows.size()), this);
    _progress->setWindowTitle(TEST_TITLE);
    // By default the dialog resets and hides itself on reaching its maximum, which the last
    // progress report can do. It has to stay until `_finish_test` closes it.
    _progress->setAutoClose(false);
    _progress->setAutoReset(false);
    _progress->setMinimumDuration(0);
    _progress->setValue(0);
    _progress->show();

    // A fresh flag for each run, shared by the dialog's cancel handler, the worker and the
    // destructor. Shared ownership keeps it valid for a worker that outlives the tab.
    _test_cancelled = std::make_shared<std::atomic<bool>>(false);
    const auto cancelled = _test_cancelled;
    connect(_progress, &QProgressDialog::canceled, this, [cancelled] { *cancelled = true; });

    // No parent: a thread still probing when the window closes must not be destroyed with it.
    auto *thread = new QThread;
    thread->setObjectName(QStringLiteral("proxy-test"));
    auto *worker = new ProxyTestWorker(_service->probe_endpoints(), rows, cancelled);
    // The worker has no parent, since Qt refuses to move a parented object. Its `run` is started
    // through the thread's `started` signal and so executes on that thread.
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &ProxyTestWorker::run);
    connect_across_threads(worker, &ProxyTestWorker::progress, this, &ProxyTab::_on_test_progress);
    connect_across_threads(worker, &ProxyTestWorker::finished, this, &ProxyTab::_on_test_finished);
    connect_across_threads(worker, &ProxyTestWorker::failed, this, &ProxyTab::_on_test_failed);
    // Stopped from the worker's side, so the thread ends even when nobody is left to ask it.
    connect(worker, &ProxyTestWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
    // The QThread object lives on the GUI thread, so an automatic connection would queue this call
    // there. A direct one runs on the worker's thread, and `quit` may be called from any thread.
    connect(worker, &ProxyTestWorker::failed, thread, &QThread::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    _test_thread = thread;
    _test_worker = worker;
    thread->start();
}

void ProxyTab::_on_test_progress(int index, int total, const QString &proxy_id, const QString &note, bool,
                                 int) {
    if (_progress) {
        _progress->setLabelText(QStringLiteral("正在测试 %1/%2").arg(index).arg(total));
        _progress->setValue(index);
    }
    Storage *storage = _storage;
    // The note is written in the background while `_notes` and the table cell are updated at once,
    // so the screen does not wait for the database.
    auto write = [storage, proxy_id, note] { storage->update_proxy_note(proxy_id, note); };
    spawn(run_blocking(std::move(write), CancelToken(), &_db_pool), this, QStringLiteral("proxy note"));
    _notes.insert(proxy_id, note);
    for (int row = 0; row < table->rowCount(); ++row) {
        QTableWidgetItem *name = table->item(row, NAME);
        if (name && name->data(Qt::UserRole).toString() == proxy_id)
            table->item(row, NOTE)->setText(note);
    }
    // Recounted from `_notes` on each report instead of incremented. The map holds one note per
    // id, so a proxy's new note replaces its old one and it cannot count twice.
    int passing = 0;
    for (const QString &stored_note : std::as_const(_notes))
        passing += stored_note.contains(SUCCESS_MARK) ? 1 : 0;
    status_label->setText(QStringLiteral("测试中：成功 %1 / 已完成 %2/%3").arg(passing).arg(index).arg(total));
}

void ProxyTab::_on_test_finished(int successes, int failures, const QVariantList &ok_rows) {
    if (_progress)
        _progress->setValue(_progress->maximum());
    if (ok_rows.isEmpty()) {
        const QString status = QStringLiteral("没有一个代理测试成功，已停止自动绑定");
        status_label->setText(status);
        show_warning(this, QStringLiteral("测试失败"), QStringLiteral("没有一个代理测试成功，未改动任何账号绑定。"));
        _finish_test();
        Q_EMIT operation_done();
        return;
    }
    QList<QVariantMap> sorted;
    for (const QVariant &row : ok_rows)
        sorted.append(row.toMap());
    const auto latency_of = [](const QVariantMap &row) {
        const QVariant latency = row.value(QStringLiteral("latency_ms"));
        return latency.isValid() && !latency.isNull() ? latency.toLongLong() : MISSING_LATENCY_MS;
    };
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const QVariantMap &a, const QVariantMap &b) { return latency_of(a) < latency_of(b); });
    QStringList ids;
    for (const QVariantMap &row : std::as_const(sorted))
        ids << row.value(QStringLiteral("id")).toString();
    // The test ends when the rebinding has been written: until then the buttons stay disabled, so
    // a clear or a second test cannot slip in between.
    spawn(_rebind_task(ids, successes, failures, int(latency_of(sorted.first()))), this,
          QStringLiteral("rebind proxies"));
}

QCoro::Task<void> ProxyTab::_rebind_task(QStringList proxy_ids, int successes, int failures, int fastest) {
    QPointer<ProxyTab> self(this);
    Storage *storage = _storage;
    ProxyService *service = _service;
    auto rebind = [storage, service, proxy_ids] {
        const int bound = storage->rebind_all_accounts(proxy_ids);
        return std::make_pair(bound, service->list_rows());
    };
    CancelToken token;
    auto job = run_blocking(std::move(rebind), token, &_db_pool);
    std::pair<int, QList<ProxyRow>> outcome;
    QString failure;
    try {
        outcome = co_await std::move(job);
    } catch (const std::exception &error) {
        failure = simplify_error_text(error_text(error));
    }
    if (!self)
        co_return;
    _finish_test();
    if (!failure.isEmpty()) {
        status_label->setText(failure);
        show_warning(this, QStringLiteral("测试失败"), failure);
        Q_EMIT operation_done();
        co_return;
    }
    _show_rows(outcome.second);
    status_label->setText(QStringLiteral("测试完成：成功 %1 / 失败 %2，已覆盖重绑 %3 个账号")
                              .arg(successes)
                              .arg(failures)
                              .arg(outcome.first));
    show_information(this, QStringLiteral("测试并自动重绑完成"),
                     QStringLiteral("成功代理 %1 个，失败 %2 个。\n已按延迟从低到高覆盖重绑 %3 个账号。\n最快延迟 %4 ms。")
                         .arg(successes)
                         .arg(failures)
                         .arg(outcome.first)
                         .arg(fastest));
    Q_EMIT operation_done();
}

void ProxyTab::_on_test_failed(const QString &text) {
    QString shown = simplify_error_text(text);
    // The simplified text can be empty, and the operator should still see that the test failed.
    if (shown.isEmpty())
        shown = QStringLiteral("代理测试失败");
    show_warning(this, QStringLiteral("测试失败"), shown);
    status_label->setText(shown);
    _finish_test();
    Q_EMIT operation_done();
}

void ProxyTab::_finish_test() {
    QPointer<QProgressDialog> dialog = _progress;
    // Cleared before closing, so handlers that check `_progress` no longer see the old dialog.
    // Closing a QProgressDialog emits `canceled`, which here only sets the flag of a run whose
    // worker has already reported its end.
    _progress = nullptr;
    if (dialog) {
        dialog->close();
        dialog->deleteLater();
    }
    _set_buttons_enabled(true);
    testing = false;
    // The worker has already told its thread to quit; the thread deletes itself once it has.
    if (_test_thread)
        _test_thread->quit();
    // Only the references are dropped. The thread and worker delete themselves through the
    // `finished` connections made in `_start_test`.
    _test_thread = nullptr;
    _test_worker = nullptr;
}

void ProxyTab::_set_buttons_enabled(bool enabled) {
    import_btn->setEnabled(enabled);
    test_btn->setEnabled(enabled);
    clear_btn->setEnabled(enabled);
}

void ProxyTab::clear_all() {
    spawn(_clear_task(), this, QStringLiteral("clear proxies"));
}

// Reads the pool first, because the question names how many proxies would go and an empty pool
// needs no question. The messages at the end reuse that first count.
QCoro::Task<void> ProxyTab::_clear_task() {
    QPointer<ProxyTab> self(this);
    ProxyService *service = _service;
    auto read = [service] { return service->list_rows(); };
    CancelToken token;
    auto count_job = run_blocking(std::move(read), token, &_db_pool);
    const QList<ProxyRow> rows = co_await std::move(count_job);
    if (!self)
        co_return;
    const int total = int(rows.size());
    if (total == 0) {
        status_label->setText(QStringLiteral("当前没有代理可清空"));
        Q_EMIT operation_done();
        co_return;
    }
    const auto answer = ask_question(this, QStringLiteral("清空全部代理"),
                                     QStringLiteral("确认清空全部 %1 条代理吗？").arg(total));
    // Checked again because events can be handled while the question is open, and the tab may be
    // destroyed meanwhile.
    if (!self)
        co_return;
    // Any answer but Yes, including closing the box, leaves the pool alone. `operation_done` is
    // still emitted so that a listener is not left waiting.
    if (answer != QMessageBox::Yes) {
        Q_EMIT operation_done();
        co_return;
    }
    Storage *storage = _storage;
    auto clear = [storage, service] {
        storage->clear_proxies();
        // Listed again after clearing, so the table shows what the storage really holds and is not
        // just assumed empty.
        return service->list_rows();
    };
    auto clear_job = run_blocking(std::move(clear), token, &_db_pool);
    const QList<ProxyRow> left = co_await std::move(clear_job);
    if (!self)
        co_return;
    _show_rows(left);
    status_label->setText(QStringLiteral("已清空全部代理及账号绑定，共删除 %1 条").arg(total));
    show_information(this, QStringLiteral("清空完成"),
                     QStringLiteral("已清空全部代理 %1 条，并清空全部账号现有代理绑定。").arg(total));
    Q_EMIT operation_done();
}
