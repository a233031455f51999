#pragma once

#include "core/logger.h"

#include <QCoro/QCoroTask>
#include <QStringList>
#include <QThreadPool>
#include <QWidget>

class QPlainTextEdit;
class QPushButton;
class QTimer;
class Storage;

// The live log view: the newest stored lines, then records as the logger announces them, shown in
// batches. It follows the newest line unless the operator scrolls away, and follows again a minute
// after the operator's last touch. GUI thread.
class LogsTab : public QWidget {
    Q_OBJECT
public:
    static constexpr int RELOAD_ROWS = 500;
    static constexpr int MAX_PENDING = 200;
    static constexpr int TRIM_LINES = 800;

    explicit LogsTab(Storage *storage, QWidget *parent = nullptr);
    ~LogsTab() override;

    void reload();
    void on_log_added(const LogRecord &record);

    QPushButton *refresh_btn = nullptr;
    QPlainTextEdit *view = nullptr;
    QTimer *flush_timer = nullptr;
    QTimer *return_timer = nullptr;

    bool auto_follow() const { return _auto_follow; }
    const QStringList &pending_lines() const { return _pending; }

    void _flush_pending();
    void _on_return_timer();

Q_SIGNALS:
    // The stored lines are shown (tests wait on it).
    void reloaded();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QCoro::Task<void> _reload_task();
    void _on_interaction();
    void _scroll_to_end();

    Storage *_storage = nullptr;
    bool _auto_follow = true;
    bool _programmatic_scroll = false;
    QStringList _pending;
    // Reads off the GUI thread, finished before the tab (and the storage after it) goes.
    QThreadPool _db_pool;
};
