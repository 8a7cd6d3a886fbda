/*
 * Serves one request per loopback connection. onNewConnection counts and wires each socket, and
 * onReadyRead gathers the request head up to the blank line and records the path. answer then
 * writes the status line and headers, then the body as the path's next Reply dictates. Socket
 * properties carry per-connection state: "head" for a partial request, "path" once parsed, and
 * "done" once the server has finished, which tells the disconnected handler whether to emit
 * clientWentAway. Stalled and dripping sockets are held through QPointer, so the test can feed,
 * resume or count them after clients leave.
 */
#include "support/faulthttpserver.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {
// Serves the status line and withStatus's default body. An unlisted code gets a generic word, so
// any code can still be sent.
const char* reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Each filler block of an Endless answer is this size, and it is also the queue level below which
// another block is written.
const qint64 endlessChunk = 64 * 1024;
}

FaultHttpServer::Reply FaultHttpServer::Reply::ok(const QByteArray& body)
{
    Reply r;
    r.body = body;
    return r;
}

FaultHttpServer::Reply FaultHttpServer::Reply::withoutLength(const QByteArray& body)
{
    Reply r = ok(body);
    // With no Content-Length, the client can tell the end only from the close.
    r.announcedLength = -1;
    return r;
}

FaultHttpServer::Reply FaultHttpServer::Reply::withStatus(int code, const QByteArray& body)
{
    // A null body becomes the reason phrase, so withStatus(404) sends the nine bytes "Not Found".
    // An empty but non-null body stays empty.
    Reply r = ok(body.isNull() ? QByteArray(reasonPhrase(code)) : body);
    r.status = code;
    return r;
}

FaultHttpServer::Reply FaultHttpServer::Reply::redirect(int code, const QByteArray& location)
{
    Reply r = withStatus(code);
    r.headers.append("Location: " + location);
    return r;
}

FaultHttpServer::Reply FaultHttpServer::Reply::unauthorized()
{
    Reply r = withStatus(401);
    r.headers.append("WWW-Authenticate: Basic realm=\"mirror\"");
    return r;
}

FaultHttpServer::Reply FaultHttpServer::Reply::stall(const QByteArray& body, qint64 sendFirst)
{
    Reply r = ok(body);
    r.kind = Stall;
    r.sendFirst = sendFirst;
    return r;
}

FaultHttpServer::Reply FaultHttpServer::Reply::truncated(const QByteArray& body, qint64 sendFirst)
{
    Reply r = stall(body, sendFirst);
    // Sends the same first bytes as a stall, but answer then closes the connection instead of
    // holding it open.
    r.kind = Truncate;
    return r;
}

FaultHttpServer::Reply FaultHttpServer::Reply::oversized(const QByteArray& body, qint64 announcedLength)
{
    Reply r = ok(body);
    // Only the header changes: with a ten-byte body and 4, the client is told 4 and still receives
    // ten bytes before the close.
    r.announcedLength = announcedLength;
    return r;
}

FaultHttpServer::Reply FaultHttpServer::Reply::slow(const QByteArray& body, int chunkSize, int intervalMs)
{
    Reply r = ok(body);
    r.kind = Slow;
    r.chunkSize = chunkSize;
    r.intervalMs = intervalMs;
    return r;
}

FaultHttpServer::Reply FaultHttpServer::Reply::drip(const QByteArray& body, int intervalMs)
{
    Reply r = ok(body);
    r.kind = Drip;
    r.chunkSize = 1;
    r.intervalMs = intervalMs;
    return r;
}

FaultHttpServer::Reply FaultHttpServer::Reply::endless(qint64 announcedLength)
{
    // There is no body; answer sends filler until the client leaves, and the default -1 leaves out
    // Content-Length.
    Reply r;
    r.kind = Endless;
    r.announcedLength = announcedLength;
    return r;
}

FaultHttpServer::FaultHttpServer(QObject* parent)
    : QObject(parent)
    , server(new QTcpServer(this))
{
    connect(server, &QTcpServer::newConnection, this, &FaultHttpServer::onNewConnection);
}

FaultHttpServer::~FaultHttpServer()
{
    // Connections are children of the server object; close them before their timers can fire.
    server->close();
}

bool FaultHttpServer::listen()
{
    // Port 0 lets the system pick a free port, which port() reads back, so several instances can
    // run side by side.
    return server->listen(QHostAddress::LocalHost, 0);
}

quint16 FaultHttpServer::port() const
{
    return server->serverPort();
}

QString FaultHttpServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void FaultHttpServer::setReply(const QString& path, const Reply& reply)
{
    replies.insert(path, { reply });
}

void FaultHttpServer::setReplies(const QString& path, const QList<Reply>& list)
{
    replies.insert(path, list);
}

int FaultHttpServer::requestCount(const QString& path) const
{
    // Gives zero for a path never requested.
    return requests.value(path);
}

int FaultHttpServer::totalRequests() const
{
    // paths gets one entry per parsed request, repeats included.
    return int(paths.size());
}

QStringList FaultHttpServer::requestedPaths() const
{
    return paths;
}

qint64 FaultHttpServer::bytesSent(const QString& path) const
{
    return sent.value(path);
}

int FaultHttpServer::openConnections() const
{
    return connections;
}

int FaultHttpServer::stalledCount() const
{
    int count = 0;
    for (const auto& entry : stalled) {
        // Entries stay listed until resumeStalled takes them; only those whose socket still exists
        // and is connected are counted.
        if (entry.first && entry.first->state() == QAbstractSocket::ConnectedState)
            ++count;
    }
    return count;
}

void FaultHttpServer::resumeStalled(int count)
{
    // With count -1, the decrement never reaches zero, so every entry is taken. Entries whose
    // client has gone are dropped without using up the count.
    while (!stalled.isEmpty() && count != 0) {
        const auto entry = stalled.takeFirst();
        QTcpSocket* socket = entry.first;
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            continue;
        writeBody(socket, socket->property("path").toString(), entry.second);
        // Marked done before the close, so the disconnected handler does not report the client as
        // gone.
        socket->setProperty("done", true);
        socket->disconnectFromHost();
        --count;
    }
}

qint64 FaultHttpServer::feedStalled(qint64 bytes)
{
    qint64 written = 0;
    for (auto& entry : stalled) {
        QTcpSocket* socket = entry.first;
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            continue;
        // Each live entry gives up to bytes from the front of its rest. With two stalls holding
        // 100 bytes each, feedStalled(30) writes 60 and leaves 70 in each. An emptied entry
        // remains stalled until resumed.
        const QByteArray part = entry.second.left(bytes);
        entry.second.remove(0, part.size());
        writeBody(socket, socket->property("path").toString(), part);
        // Pushes the part out now instead of at the next event-loop pass, so the client sees each
        // step as the test makes it.
        socket->flush();
        written += part.size();
    }
    return written;
}

int FaultHttpServer::drippingCount() const
{
    int count = 0;
    for (const auto& socket : drips) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState && !socket->property("done").toBool())
            ++count;
    }
    return count;
}

FaultHttpServer::Reply FaultHttpServer::nextReply(const QString& path)
{
    auto it = replies.find(path);
    // A path with no reply set gets 404.
    if (it == replies.end() || it->isEmpty())
        return Reply::withStatus(404);
    // Each request takes the first reply while more than one is left, and the last one then stays:
    // for [A, B], the requests get A, B, B and so on.
    if (it->size() > 1)
        return it->takeFirst();
    return it->first();
}

void FaultHttpServer::onNewConnection()
{
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        // As a child of this object, any socket not yet deleted goes away with the server.
        socket->setParent(this);
        // Small answers go out at once instead of waiting for the client's delayed acknowledgement.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        ++connections;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // connections drops on every close, whoever starts it. done is set only where the server
        // completes its answer, so a close without it means the client left first.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            --connections;
            if (!socket->property("done").toBool())
                emit clientWentAway(socket->property("path").toString());
            socket->deleteLater();
        });
    }
}

void FaultHttpServer::onReadyRead(QTcpSocket* socket)
{
    // A set path means this connection's request was already parsed and answered.
    if (socket->property("path").isValid()) {
        socket->readAll(); // one request per connection; anything further is ignored
        return;
    }
    // The head may arrive over several reads; it waits in the "head" property until the blank line
    // that ends it comes in.
    QByteArray head = socket->property("head").toByteArray() + socket->readAll();
    if (!head.contains("\r\n\r\n")) {
        socket->setProperty("head", head);
        return;
    }
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    // The path is the request line's second space-separated token, for example "/5/product.ini"
    // from "GET /5/product.ini HTTP/1.1". A shorter line gives an empty path, which is counted and
    // answered like any other.
    const QString path = requestLine.size() >= 2 ? QString::fromLatin1(requestLine.at(1)) : QString();
    socket->setProperty("path", path);
    paths.append(path);
    ++requests[path];
    emit requestReceived(path);
    answer(socket, path, nextReply(path));
}

void FaultHttpServer::writeBody(QTcpSocket* socket, const QString& path, const QByteArray& data)
{
    // Accumulates what write() reports under the path, so bytesSent() sums over every connection
    // for it.
    sent[path] += socket->write(data);
}

void FaultHttpServer::answer(QTcpSocket* socket, const QString& path, const Reply& reply)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    head += "Connection: close\r\nContent-Type: application/octet-stream\r\n";
    // -2 announces the body's real size, -1 announces nothing, and any other value is sent as
    // given, whatever the body holds.
    const qint64 length = reply.announcedLength == -2 ? reply.body.size() : reply.announcedLength;
    if (length >= 0)
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    for (const QByteArray& header : reply.headers)
        head += header + "\r\n";
    head += "\r\n";
    socket->write(head);

    switch (reply.kind) {
    case Reply::Complete:
        writeBody(socket, path, reply.body);
        socket->setProperty("done", true);
        socket->disconnectFromHost();
        break;
    case Reply::Truncate:
        // The client gets the first sendFirst bytes and then the close. Since the server sends
        // nothing more, the connection counts as done.
        writeBody(socket, path, reply.body.left(reply.sendFirst));
        socket->setProperty("done", true);
        socket->disconnectFromHost();
        break;
    case Reply::Stall:
        // Keep the connection open and silent until the client gives up.
        writeBody(socket, path, reply.body.left(reply.sendFirst));
        // The unsent rest waits with the socket for resumeStalled or feedStalled. done stays
        // unset, so a client that gives up triggers clientWentAway.
        stalled.append({ socket, reply.body.mid(reply.sendFirst) });
        break;
    case Reply::Slow:
    case Reply::Drip: {
        if (reply.kind == Reply::Drip)
            drips.append(socket);
        // The timer is the socket's child and the lambda's context is the socket, so both stop
        // when the socket is deleted. The shared offset lets each timeout continue where the
        // previous one stopped.
        auto* timer = new QTimer(socket);
        auto offset = std::make_shared<qint64>(0);
        connect(timer, &QTimer::timeout, socket, [this, socket, timer, path, reply, offset] {
            // mid() clips the last step: a 10-byte body in steps of 4 goes out as 4, 4 and 2, and
            // the third tick closes the connection once the offset reaches 12.
            writeBody(socket, path, reply.body.mid(*offset, reply.chunkSize));
            *offset += reply.chunkSize;
            if (reply.kind == Reply::Drip)
                emit dripped(path);
            if (*offset >= reply.body.size()) {
                timer->stop();
                socket->setProperty("done", true);
                socket->disconnectFromHost();
            }
        });
        timer->start(reply.intervalMs);
        break;
    }
    case Reply::Endless: {
        // Refill whenever the kernel has taken most of what was queued.
        const QByteArray filler(endlessChunk, 'x');
        auto refill = [this, socket, path, filler] {
            // A block is written only while less than one block is queued, so the socket's buffer
            // stays under two blocks.
            if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < endlessChunk)
                writeBody(socket, path, filler);
        };
        // Each bytesWritten repeats the check and the first call starts the stream, so data flows
        // until the socket disconnects.
        connect(socket, &QTcpSocket::bytesWritten, socket, refill);
        refill();
        break;
    }
    }
}
