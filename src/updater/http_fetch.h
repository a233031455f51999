#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>

// Blocking HTTP GETs for the updater, each on its own network manager and local event loop, so they
// run on any worker thread. Failures throw AppError with the transport's or server's text.

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// The body, read until it ends or exceeds `cap` bytes; `too_large` tells which. `timeout` bounds
// the whole request.
QByteArray http_get_capped(const QUrl &url, const HttpHeaders &headers, std::chrono::milliseconds timeout,
                           qint64 cap, bool *too_large);

struct HttpDownloadHooks {
    // Asked before every chunk is read; true stops the download with CancelledError.
    std::function<bool()> cancelled;
    // After every chunk: bytes so far and the total from Content-Length (0 when the server sends none).
    std::function<void(qint64 received, qint64 content_length)> received;
    // Read at most this many bytes per chunk.
    qint64 chunk_bytes = 524288;
    // Stop with AppError(`too_large_text`) once more than this many bytes arrived (0: no cap).
    qint64 cap = 0;
    QString too_large_text;
};

// Streams the body into `file_path` (created or truncated). `idle_timeout` ends a transfer that
// stalls that long.
void http_download(const QUrl &url, const HttpHeaders &headers, std::chrono::milliseconds idle_timeout,
                   const QString &file_path, const HttpDownloadHooks &hooks);

inline const QString UPDATE_TIMEOUT_TEXT = QStringLiteral("连接更新服务器超时。");
