#include "app/updatechecker.h"

#include <QFile>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>

namespace {

// Closes the socket on every way out of the exchange.
struct SocketGuard {
    int fd;
    ~SocketGuard() { if (fd >= 0) ::close(fd); }
};

}

UpdateChecker::UpdateChecker(const QString& host, unsigned short port, int timeoutMs)
    : host(host)
    , port(port)
    , timeoutMs(timeoutMs)
{
}

bool UpdateChecker::checkUpdate()
{
    return readFromServer();
}

bool UpdateChecker::readFromServer()
{
    SocketGuard sock{ ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP) };
    if (sock.fd < 0)
        return false;

    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* found = nullptr;
    const QByteArray service = QByteArray::number(port);
    if (::getaddrinfo(QFile::encodeName(host).constData(), service.constData(), &hints, &found) != 0 || !found)
        return false;

    // Connected, the socket takes datagrams from the host's address and port only: anybody else on
    // this machine can see which port waits here and answer first from a port of their own.
    const int connected = ::connect(sock.fd, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    if (connected != 0)
        return false;

    const char request[2] = { '2', '\0' };
    const ssize_t sent = ::send(sock.fd, request, sizeof(request), 0);
    if (sent <= 0)
        return false;

    pollfd pfd;
    pfd.fd = sock.fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int ready;
    do {
        ready = ::poll(&pfd, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;

    char buffer[maxReplySize];
    const ssize_t received = ::recv(sock.fd, buffer, sizeof(buffer), 0);
    if (received < 0)
        return false;
    parseDatagram(buffer, static_cast<std::size_t>(received));
    return true;
}

void UpdateChecker::parseDatagram(const char* data, std::size_t size)
{
    char text[maxReplySize + 1];
    const std::size_t length = size < maxReplySize ? size : maxReplySize;
    if (length > 0)
        std::memcpy(text, data, length);
    text[length] = '\0';
    parseReply(text);
}

void UpdateChecker::parseReply(const char* reply)
{
    // Runs of commas count as one separator; empty pieces are skipped.
    std::string* fields[3] = { &stableVersion, &betaVersion, &alphaVersion };
    int index = 0;
    const char* p = reply;
    while (*p && index < 3) {
        while (*p == ',')
            ++p;
        const char* start = p;
        while (*p && *p != ',')
            ++p;
        if (p > start)
            *fields[index++] = std::string(start, p);
    }
}
