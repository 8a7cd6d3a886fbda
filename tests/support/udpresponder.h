#ifndef UDPRESPONDER_H
#define UDPRESPONDER_H

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <atomic>
#include <thread>

// A real UDP service on 127.0.0.1 for tests: answers every datagram with a fixed reply (or stays
// silent) from its own thread, so that blocking clients on the test's thread can reach it.
class UdpResponder
{
public:
    // port 0 picks a free port; an empty reply with silent=true sends nothing back.
    explicit UdpResponder(const QByteArray& reply, bool silent = false, unsigned short port = 0);
    ~UdpResponder();

    bool isListening() const { return fd >= 0; }
    unsigned short port() const { return boundPort; }
    QList<QByteArray> requests() const;
    // The source port of each request, in the order they came.
    QList<unsigned short> requestPorts() const;
    void setReply(const QByteArray& reply);
    // Sends a datagram of its own to 127.0.0.1:port, from the service's port.
    bool sendTo(unsigned short port, const QByteArray& datagram);

private:
    void serve();

    int fd = -1;
    unsigned short boundPort = 0;
    bool silent;
    QByteArray reply;
    mutable QMutex mutex;
    QList<QByteArray> received;
    QList<unsigned short> receivedPorts;
    std::atomic<bool> stopping { false };
    std::thread worker;
};

#endif
