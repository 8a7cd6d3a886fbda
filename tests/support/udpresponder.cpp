/*
 * Serves UDP on the loopback address from a worker thread. The constructor binds the socket, reads
 * back the port and starts serve(). serve() polls in 50 ms steps, records each datagram and its
 * source port under the mutex, and answers with the current reply unless silent. The destructor
 * sets stopping, joins the thread and only then closes the socket, so serve() never reads a closed
 * descriptor.
 */
#include "support/udpresponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

UdpResponder::UdpResponder(const QByteArray& reply, bool silent, unsigned short port)
    : silent(silent)
    , reply(reply)
{
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // When socket() or bind() fails, fd stays -1, no thread starts, and isListening() reports
    // false.
    if (fd < 0)
        return;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        fd = -1;
        return;
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    boundPort = ntohs(addr.sin_port);
    worker = std::thread([this] { serve(); });
}

UdpResponder::~UdpResponder()
{
    // serve() notices this within one 50 ms poll timeout, so the join does not wait for a
    // datagram.
    stopping = true;
    if (worker.joinable())
        worker.join();
    if (fd >= 0)
        ::close(fd);
}

QList<QByteArray> UdpResponder::requests() const
{
    QMutexLocker lock(&mutex);
    return received;
}

QList<unsigned short> UdpResponder::requestPorts() const
{
    QMutexLocker lock(&mutex);
    return receivedPorts;
}

// Sends from the service's own socket, so the receiver sees the service's port as the source. With
// fd at -1, sendto fails and this returns false.
bool UdpResponder::sendTo(unsigned short port, const QByteArray& datagram)
{
    sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to))
           == datagram.size();
}

void UdpResponder::setReply(const QByteArray& newReply)
{
    QMutexLocker lock(&mutex);
    reply = newReply;
}

void UdpResponder::serve()
{
    while (!stopping) {
        pollfd pfd { fd, POLLIN, 0 };
        // The timeout keeps the loop checking stopping even when no datagram arrives.
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        char buffer[2048];
        sockaddr_in from;
        socklen_t fromLen = sizeof(from);
        // Under UDP, the part of a datagram beyond the 2048-byte buffer is discarded.
        const ssize_t n = ::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0)
            continue;
        QByteArray answer;
        {
            QMutexLocker lock(&mutex);
            received.append(QByteArray(buffer, int(n)));
            receivedPorts.append(ntohs(from.sin_port));
            // The reply is copied under the lock, so setReply from the test's thread cannot change
            // it during the send, which runs unlocked.
            answer = reply;
        }
        if (!silent)
            ::sendto(fd, answer.constData(), size_t(answer.size()), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
}
