#include "updatehostserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "updatehostconfig.h"

namespace {

constexpr int batchSize = 64;
constexpr int requestSize = 2;
const char versionRequest[requestSize] = { 0x32, 0x00 };
const char bannerRequest[requestSize] = { 0x01, 0x01 };

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

}

UpdateHostServer::UpdateHostServer() = default;

UpdateHostServer::~UpdateHostServer()
{
    if (versionSocket >= 0)
        ::close(versionSocket);
    if (bannerSocket >= 0)
        ::close(bannerSocket);
}

int UpdateHostServer::openSocket(const QString& address, unsigned short port, unsigned short& bound, QString& error)
{
    sockaddr_storage storage {};
    socklen_t length = 0;
    const QByteArray text = address.toLatin1();
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, text.constData(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, text.constData(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        error = QStringLiteral("'%1' is not a numeric IPv4 or IPv6 address").arg(address);
        return -1;
    }
    const int fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = QStringLiteral("cannot open a UDP socket: %1").arg(systemError());
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        error = QStringLiteral("cannot listen on %1 port %2: %3").arg(address).arg(port).arg(systemError());
        ::close(fd);
        return -1;
    }
    bound = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    return fd;
}

bool UpdateHostServer::bind(const QString& address, unsigned short versionPort, unsigned short bannerPort,
                            QString& error)
{
    versionSocket = openSocket(address, versionPort, boundVersionPort, error);
    if (versionSocket < 0)
        return false;
    bannerSocket = openSocket(address, bannerPort, boundBannerPort, error);
    return bannerSocket >= 0;
}

void UpdateHostServer::serve(const UpdateHostConfig& config, std::atomic<bool>& stop, std::atomic<bool>& reload,
                             void (*reloadConfig)())
{
    // SIGINT, SIGTERM and SIGHUP are let through only inside ppoll(): a signal that came between
    // looking at the flags and starting to wait would otherwise go unnoticed until a datagram came.
    sigset_t handled;
    sigset_t waiting;
    sigemptyset(&handled);
    for (int number : { SIGINT, SIGTERM, SIGHUP })
        sigaddset(&handled, number);
    pthread_sigmask(SIG_BLOCK, &handled, &waiting);
    for (int number : { SIGINT, SIGTERM, SIGHUP })
        sigdelset(&waiting, number);

    pollfd fds[2] = { { versionSocket, POLLIN, 0 }, { bannerSocket, POLLIN, 0 } };
    while (!stop) {
        if (reload.exchange(false) && reloadConfig)
            reloadConfig();
        const int ready = ::ppoll(fds, 2, nullptr, &waiting);
        if (ready < 0)
            continue; // EINTR from a signal: look at the flags again
        // Both answers are read afresh each round, so a reload takes effect at once.
        if (fds[0].revents)
            answerPending(versionSocket, versionRequest, config.versionAnswer());
        if (fds[1].revents)
            answerPending(bannerSocket, bannerRequest, config.bannerAnswer());
    }
}

void UpdateHostServer::answerPending(int fd, const char* request, const QByteArray& answer)
{
    mmsghdr in[batchSize];
    mmsghdr out[batchSize];
    sockaddr_storage peers[batchSize];
    char buffers[batchSize][requestSize + 1];
    iovec inVectors[batchSize];
    iovec answerVector { const_cast<char*>(answer.constData()), size_t(answer.size()) };
    std::memset(in, 0, sizeof(in));
    for (int i = 0; i < batchSize; ++i) {
        inVectors[i] = { buffers[i], sizeof(buffers[i]) };
        in[i].msg_hdr.msg_iov = &inVectors[i];
        in[i].msg_hdr.msg_iovlen = 1;
        in[i].msg_hdr.msg_name = &peers[i];
        in[i].msg_hdr.msg_namelen = sizeof(peers[i]);
    }
    // Drain what is queued, a batch at a time; the next poll brings the rest.
    const int received = ::recvmmsg(fd, in, batchSize, MSG_DONTWAIT, nullptr);
    if (received <= 0)
        return; // nothing queued, or a pending socket error, which reading has now cleared
    int answers = 0;
    for (int i = 0; i < received; ++i) {
        // A longer datagram is cut to requestSize + 1 bytes and flagged: either way it is no request.
        const bool wellFormed = in[i].msg_len == requestSize && !(in[i].msg_hdr.msg_flags & MSG_TRUNC)
            && std::memcmp(buffers[i], request, requestSize) == 0;
        if (!wellFormed || answer.isEmpty()) {
            ++dropCount;
            continue;
        }
        std::memset(&out[answers], 0, sizeof(mmsghdr));
        out[answers].msg_hdr.msg_iov = &answerVector;
        out[answers].msg_hdr.msg_iovlen = 1;
        out[answers].msg_hdr.msg_name = &peers[i];
        out[answers].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
        ++answers;
    }
    int sent = 0;
    while (sent < answers) {
        const int count = ::sendmmsg(fd, out + sent, unsigned(answers - sent), MSG_DONTWAIT);
        if (count > 0) {
            sent += count;
            continue;
        }
        // A full send buffer or an unreachable peer: that answer is lost, as any UDP datagram may be.
        if (count < 0 && errno == EINTR)
            continue;
        ++sent;
    }
    answerCount += quint64(answers);
}
