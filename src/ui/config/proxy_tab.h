#pragma once

#include "storage/records.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QThreadPool>
#include <QVariantList>
#include <QWidget>

#include <atomic>
#include <memory>

class ProxyService;
class ProxyTestWorker;
class QLabel;
class QPlainTextEdit;
class QProgressDialog;
class QPushButton;
class QTableWidget;
class QThread;
class Storage;

// The proxy pool tab: import pasted proxies, test them all (rebinding every account to the working
// ones, fastest first), or clear them all. Database work runs off the GUI thread, one job at a time
// in order; the probes run on a worker thread that may outlive the tab. GUI thread.
class ProxyTab : public QWidget {
    Q_OBJECT
public:
    ProxyTab(Storage *storage, ProxyService *proxy_service, QWidget *parent = nullptr);
    ~ProxyTab() override;

    void reload();
    void import_proxies();
    void test_all();
    void clear_all();

    QPlainTextEdit *input = nullptr;
    QPushButton *import_btn = nullptr;
    QPushButton *test_btn = nullptr;
    QPushButton *clear_btn = nullptr;
    QLabel *status_label = nullptr;
    QTableWidget *table = nullptr;

    bool testing = false;
    QPointer<QThread> _test_thread;
    QPointer<ProxyTestWorker> _test_worker;
    QPointer<QProgressDialog> _progress;

    void _on_test_progress(int index, int total, const QString &proxy_id, const QString &note, bool ok,
                           int latency_ms);
    void _on_test_finished(int successes, int failures, const QVariantList &ok_rows);
    void _on_test_failed(const QString &text);

Q_SIGNALS:
    // A reload, import, test or clear has shown its outcome (tests wait on it).
    void operation_done();

private:
    QCoro::Task<void> _reload_task();
    // `failures`: the failed lines as the status names them.
    QCoro::Task<void> _import_task(QList<ProxyRow> rows, int parsed, int failed, QString failures);
    QCoro::Task<void> _test_task();
    QCoro::Task<void> _clear_task();
    QCoro::Task<void> _rebind_task(QStringList proxy_ids, int successes, int failures, int fastest);
    void _show_rows(const QList<ProxyRow> &rows);
    void _set_buttons_enabled(bool enabled);
    void _start_test(const QList<ProxyRow> &rows);
    void _finish_test();

    Storage *_storage = nullptr;
    ProxyService *_service = nullptr;
    QHash<QString, QString> _notes;  // proxy id -> note, as shown
    std::shared_ptr<std::atomic<bool>> _test_cancelled;
    // One database job at a time, in the order asked, off the GUI thread.
    QThreadPool _db_pool;
};
