/*
 * Accepts loopback connections, gathers a request's bytes up to the blank line and answers from a
 * table of routes. The readyRead handler feeds _serve(), which counts the path, records the
 * headers and sends the answer at once or from a timer. The route is copied while the request is
 * served, so a later set_route() does not change an answer that is already waiting.
 */
#include "support/http_test_server.h"

#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace test_support {

HttpTestServer::HttpTestServer() {
    // Port 0 lets the system pick a free port, which url() reads back from the server.
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = _server.nextPendingConnection()) {
            socket->setParent(this);
            _sockets.append(socket);
            // A request head may arrive in several pieces, so each connection keeps its own
            // buffer, owned by its handler.
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                if (buffer->contains("\r\n\r\n"))
                    return;  // one request per connection
                buffer->append(socket->readAll());
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end >= 0)
                    _serve(socket, buffer->left(end));
            });
        }
    });
}

HttpTestServer::~HttpTestServer() {
    for (const QPointer<QTcpSocket> &socket : std::as_const(_sockets)) {
        if (socket)
            socket->abort();
    }
}

void HttpTestServer::set_route(const QString &path, Route route) {
    _routes.insert(path, std::move(route));
}

QUrl HttpTestServer::url(const QString &path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path));
}

int HttpTestServer::total_requests() const {
    int total = 0;
    for (int count : _requests)
        total += count;
    return total;
}

void HttpTestServer::_serve(QTcpSocket *socket, const QByteArray &head) {
    // Splitting at the line feed leaves a carriage return on the line, which trimmed() removes:
    // "GET /a HTTP/1.1" gives the path "/a". value() yields an empty path when the request line is
    // too short.
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
    const QString path = QString::fromLatin1(request_line.value(1));
    _requests[path] += 1;
    _last_headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            _last_headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    Route route;
    if (_routes.contains(path)) {
        route = _routes.value(path);
    } else {
        route.status = 404;
        route.body = "not found";
    }
    QPointer<QTcpSocket> guard(socket);
    auto answer = [guard, route] {
        if (!guard)
            return;
        QByteArray response = "HTTP/1.1 " + QByteArray::number(route.status) +
                              (route.status == 200 ? " OK" : " Error") + "\r\nContent-Type: " + route.content_type +
                              "\r\nConnection: close\r\n";
        if (route.send_length)
            response += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
        response += "\r\n";
        // With 0 only the headers go out. Content-Length, when sent, still states the full body
        // size, so the client goes on waiting for the rest.
        if (route.stall_after >= 0) {
            guard->write(response + route.body.left(route.stall_after));
            return;  // holds the connection open without finishing
        }
        guard->write(response + route.body);
        // The socket closes only after the queued bytes have been written.
        guard->disconnectFromHost();
    };
    if (route.delay.count() > 0)
        QTimer::singleShot(route.delay, socket, answer);
    else
        answer();
}

}  // namespace test_support
