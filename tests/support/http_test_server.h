#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <chrono>

namespace test_support {

// A small HTTP/1.1 server on 127.0.0.1 for tests: GET routes with fixed answers, optional delays and
// stalls, and a record of what was asked. Lives on the thread that creates it; that thread's event
// loop must run for it to answer (a blocking client on the same thread spins a local loop, which does).
class HttpTestServer : public QObject {
public:
    struct Route {
        int status = 200;
        QByteArray body;
        QByteArray content_type = "application/octet-stream";
        std::chrono::milliseconds delay{0};  // before the answer starts
        bool send_length = true;             // Content-Length header
        qint64 stall_after = -1;             // >= 0: send this many body bytes, then nothing more
    };

    HttpTestServer();
    ~HttpTestServer() override;

    void set_route(const QString &path, Route route);
    QUrl url(const QString &path) const;
    quint16 port() const { return _server.serverPort(); }

    int requests(const QString &path) const { return _requests.value(path); }
    int total_requests() const;
    QByteArray last_header(const QByteArray &name) const { return _last_headers.value(name.toLower()); }

private:
    void _serve(QTcpSocket *socket, const QByteArray &head);

    QTcpServer _server;
    QHash<QString, Route> _routes;
    QHash<QString, int> _requests;
    QHash<QByteArray, QByteArray> _last_headers;
    QList<QPointer<QTcpSocket>> _sockets;
};

}  // namespace test_support
