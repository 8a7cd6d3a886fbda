#ifndef TINYPROXYSERVER_H
#define TINYPROXYSERVER_H

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A real HTTP proxy for tests: Debian's tinyproxy on a free loopback port, with its own
// configuration and log in a private directory, in the foreground as a child process of the test,
// and stopped again (by its own process id) when this object goes.
class TinyProxyServer
{
public:
    TinyProxyServer();
    ~TinyProxyServer();

    bool start();
    void stop();

    quint16 port() const { return listenPort; }
    // Its log: one "Request ... GET http://..." line per request it forwarded, among others.
    QString log() const;
    QString output() const { return QString::fromLocal8Bit(process.readAll()); }

    static QString binary();

private:
    bool waitUntilServing();

    QTemporaryDir workDir;
    mutable QProcess process;
    quint16 listenPort = 0;
};

#endif
