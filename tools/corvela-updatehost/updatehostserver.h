#ifndef UPDATEHOSTSERVER_H
#define UPDATEHOSTSERVER_H

#include <QByteArray>
#include <QString>

#include <atomic>

class UpdateHostConfig;

// The two UDP services of the update host on one address: the latest-version query (request
// 0x32 0x00) and the banner lookup (request 0x01 0x01). Stateless: every well-formed request
// gets one answer, everything else is dropped. Single-threaded; datagrams are taken and answered
// in batches to keep system calls few.
class UpdateHostServer
{
public:
    static constexpr unsigned short defaultVersionPort = 17384;
    static constexpr unsigned short defaultBannerPort = 2009;

    UpdateHostServer();
    ~UpdateHostServer();
    UpdateHostServer(const UpdateHostServer&) = delete;
    UpdateHostServer& operator=(const UpdateHostServer&) = delete;

    // Port 0 lets the system choose; versionPort() and bannerPort() tell which it chose.
    bool bind(const QString& address, unsigned short versionPort, unsigned short bannerPort, QString& error);
    unsigned short versionPort() const { return boundVersionPort; }
    unsigned short bannerPort() const { return boundBannerPort; }

    // Answers until stop is set by a handler of SIGINT, SIGTERM or SIGHUP (those signals are
    // blocked except while waiting). reload, when set, makes it call reloadConfig and clears it.
    void serve(const UpdateHostConfig& config, std::atomic<bool>& stop, std::atomic<bool>& reload,
               void (*reloadConfig)());

    // How many requests were answered and dropped since bind(); for the log at the end.
    quint64 answered() const { return answerCount; }
    quint64 dropped() const { return dropCount; }

private:
    int openSocket(const QString& address, unsigned short port, unsigned short& bound, QString& error);
    void answerPending(int fd, const char* request, const QByteArray& answer);

    int versionSocket = -1;
    int bannerSocket = -1;
    unsigned short boundVersionPort = 0;
    unsigned short boundBannerPort = 0;
    quint64 answerCount = 0;
    quint64 dropCount = 0;
};

#endif
