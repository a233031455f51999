#pragma once

#include "accounts/proxy_probe.h"
#include "storage/records.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <atomic>
#include <memory>

// Tests a snapshot of proxies one after another on its own thread. It holds copies of everything it
// uses, so it may outlive the tab and the services that started it. Lives on its thread.
class ProxyTestWorker : public QObject {
    Q_OBJECT
public:
    ProxyTestWorker(QList<ProxyProbeEndpoint> endpoints, QList<ProxyRow> rows,
                    std::shared_ptr<std::atomic<bool>> cancelled);

    void run();
    // Any thread; takes effect once the proxy under test is done.
    void cancel() { *_cancelled = true; }

Q_SIGNALS:
    void progress(int index, int total, const QString &proxy_id, const QString &note, bool ok, int latency_ms);
    // Each successful row as its map with "latency_ms" added.
    void finished(int successes, int failures, const QVariantList &ok_rows);
    void failed(const QString &text);

private:
    QList<ProxyProbeEndpoint> _endpoints;
    QList<ProxyRow> _rows;
    std::shared_ptr<std::atomic<bool>> _cancelled;
};
