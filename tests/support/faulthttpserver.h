#ifndef FAULTHTTPSERVER_H
#define FAULTHTTPSERVER_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>

class QTcpServer;
class QTcpSocket;

// A small HTTP/1.1 server on 127.0.0.1 that misbehaves on request: per path it answers with a
// body, any status, an authentication demand, or a body that stalls, stops short, overruns its
// announced length, trickles in, drips one byte at a time, or never ends. Every answer closes its connection. It lives on
// the thread that creates it, so the test's event loop drives it. Several instances make several
// mirrors.
class FaultHttpServer : public QObject
{
    Q_OBJECT
public:
    struct Reply
    {
        enum Kind { Complete, Stall, Truncate, Slow, Drip, Endless };

        Kind kind = Complete;
        int status = 200;
        QByteArray body;
        QList<QByteArray> headers;   // extra header lines, without CRLF
        qint64 announcedLength = -2; // -2: the body's size; -1: no Content-Length at all
        qint64 sendFirst = 0;        // Stall and Truncate: body bytes sent before stalling or closing
        int chunkSize = 0;           // Slow: bytes per step
        int intervalMs = 0;          // Slow and Drip: pause between steps

        static Reply ok(const QByteArray& body);
        static Reply withoutLength(const QByteArray& body);
        static Reply withStatus(int code, const QByteArray& body = QByteArray());
        static Reply redirect(int code, const QByteArray& location);
        static Reply unauthorized();
        static Reply stall(const QByteArray& body, qint64 sendFirst);
        static Reply truncated(const QByteArray& body, qint64 sendFirst);
        static Reply oversized(const QByteArray& body, qint64 announcedLength);
        static Reply slow(const QByteArray& body, int chunkSize, int intervalMs);
        // One byte of the body every intervalMs, each announced by dripped(); never faster.
        static Reply drip(const QByteArray& body, int intervalMs);
        // 200 with data until the client goes away; with announcedLength >= 0 it lies about it.
        static Reply endless(qint64 announcedLength = -1);
    };

    explicit FaultHttpServer(QObject* parent = nullptr);
    ~FaultHttpServer() override;

    bool listen();
    quint16 port() const;
    // "http://127.0.0.1:<port>" followed by the path.
    QString url(const QString& path = QString()) const;

    // Answers every request for the path (for example "/5/product.ini") with this reply.
    void setReply(const QString& path, const Reply& reply);
    // Answers the requests for the path with these replies in turn; the last one then repeats.
    void setReplies(const QString& path, const QList<Reply>& replies);

    int requestCount(const QString& path) const;
    int totalRequests() const;
    QStringList requestedPaths() const;
    // Body bytes written to clients for the path, over all requests.
    qint64 bytesSent(const QString& path) const;
    int openConnections() const;
    // Stalled answers waiting for their clients, oldest first.
    int stalledCount() const;
    // Sends the rest of the oldest stalled answers (all when count is -1) and closes them.
    void resumeStalled(int count = -1);
    // Sends the next `bytes` of every stalled answer and keeps it stalled: a line as slow as the
    // test decides, step by step. Returns the bytes written.
    qint64 feedStalled(qint64 bytes);
    // Drip answers still sending to a connected client.
    int drippingCount() const;

signals:
    void requestReceived(QString path);
    // A client closed a connection before the server had finished its answer.
    void clientWentAway(QString path);
    // A drip answer has just sent one more byte for the path.
    void dripped(QString path);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const QString& path, const Reply& reply);
    void writeBody(QTcpSocket* socket, const QString& path, const QByteArray& data);
    Reply nextReply(const QString& path);

    QTcpServer* server; // child
    QHash<QString, QList<Reply>> replies;
    QHash<QString, int> requests;
    QHash<QString, qint64> sent;
    QStringList paths;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> stalled; // socket, rest of its body
    QList<QPointer<QTcpSocket>> drips;
    int connections = 0;
};

#endif
