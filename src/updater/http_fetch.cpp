#include "updater/http_fetch.h"

#include "core/app_error.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>

namespace {

QNetworkRequest make_request(const QUrl &url, const HttpHeaders &headers) {
    QNetworkRequest request(url);
    for (const auto &header : headers)
        request.setRawHeader(header.first, header.second);
    return request;
}

QString reply_error_text(QNetworkReply *reply) {
    // Falls back to the numeric error code when Qt supplies no text, so the message is never
    // blank.
    const QString text = reply->errorString().trimmed();
    return text.isEmpty() ? QStringLiteral("网络错误（%1）").arg(int(reply->error())) : text;
}

}  // namespace

QByteArray http_get_capped(const QUrl &url, const HttpHeaders &headers, std::chrono::milliseconds timeout,
                           qint64 cap, bool *too_large) {
    *too_large = false;
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(make_request(url, headers)));
    QByteArray body;
    bool timed_out = false;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        reply->abort();
    });
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
        // Never more than one byte past the cap is kept.
        body += reply->read(cap + 1 - body.size());
        if (body.size() > cap) {
            *too_large = true;
            reply->abort();
        }
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(timeout);
    // A reply that has already finished would not quit the loop later, so the loop is entered only
    // while the reply is running.
    if (!reply->isFinished())
        loop.exec();
    // Exceeding the cap is a result, not an error: the caller gets cap + 1 bytes and the flag,
    // even if the timer fired as well.
    if (*too_large)
        return body;
    if (timed_out)
        throw AppError(UPDATE_TIMEOUT_TEXT);
    if (reply->error() != QNetworkReply::NoError)
        throw AppError(reply_error_text(reply.get()));
    // Picks up bytes still buffered when the reply finished, under the same limit, so the cap is
    // tested once more.
    body += reply->read(cap + 1 - body.size());
    *too_large = body.size() > cap;
    return body;
}

void http_download(const QUrl &url, const HttpHeaders &headers, std::chrono::milliseconds idle_timeout,
                   const QString &file_path, const HttpDownloadHooks &hooks) {
    QFile file(file_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw AppError(QStringLiteral("无法写入更新文件：%1").arg(file.errorString()));
    QNetworkAccessManager manager;
    QNetworkRequest request = make_request(url, headers);
    request.setTransferTimeout(int(idle_timeout.count()));
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    // Holds at most one chunk in memory; the rest waits in the socket.
    reply->setReadBufferSize(hooks.chunk_bytes);
    qint64 received = 0;
    bool cancelled = false;
    QString failure;
    QEventLoop loop;
    const auto stop = [&](const QString &text, bool is_cancel) {
        if (cancelled || !failure.isEmpty())
            return;
        cancelled = is_cancel;
        failure = text;
        reply->abort();
    };
    const auto drain = [&] {
        // An announced length above the cap is refused before any of it is written.
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        if (hooks.cap > 0 && announced.isValid() && announced.toLongLong() > hooks.cap) {
            stop(hooks.too_large_text, false);
            return;
        }
        while (failure.isEmpty() && !cancelled && reply->bytesAvailable() > 0) {
            if (hooks.cancelled && hooks.cancelled()) {
                stop(QString(), true);
                return;
            }
            const QByteArray chunk = reply->read(hooks.chunk_bytes);
            if (chunk.isEmpty())
                return;
            if (file.write(chunk) != chunk.size()) {
                stop(QStringLiteral("无法写入更新文件：%1").arg(file.errorString()), false);
                return;
            }
            received += chunk.size();
            if (hooks.cap > 0 && received > hooks.cap) {
                stop(hooks.too_large_text, false);
                return;
            }
            if (hooks.received) {
                const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
                hooks.received(received, length.isValid() ? length.toLongLong() : 0);
            }
        }
    };
    // The cancellation is also looked at while no data comes, so a stalled server cannot hold it up.
    QTimer poll;
    poll.setInterval(100);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (hooks.cancelled && hooks.cancelled())
            stop(QString(), true);
    });
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, drain);
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    poll.start();
    if (!reply->isFinished())
        loop.exec();
    if (!cancelled && failure.isEmpty())
        drain();
    file.close();
    if (cancelled)
        throw CancelledError();
    if (!failure.isEmpty())
        throw AppError(failure);
    if (reply->error() == QNetworkReply::OperationCanceledError || reply->error() == QNetworkReply::TimeoutError)
        throw AppError(UPDATE_TIMEOUT_TEXT);
    if (reply->error() != QNetworkReply::NoError)
        throw AppError(reply_error_text(reply.get()));
}
