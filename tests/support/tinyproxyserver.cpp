/*
 * Runs tinyproxy as a child process on a loopback port. start() takes a free port, writes a
 * configuration naming a log file in the private temporary directory, launches the proxy and polls
 * until it accepts connections, trying a new port up to five times. stop(), also run by the
 * destructor, ends the process through stopProcess. log() reads the file the configuration named,
 * and output() the merged process output.
 */
#include "support/tinyproxyserver.h"
#include "support/stopprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

TinyProxyServer::TinyProxyServer()
{
    // Merged so that output() returns stdout and stderr together.
    process.setProcessChannelMode(QProcess::MergedChannels);
}

TinyProxyServer::~TinyProxyServer()
{
    stop();
}

QString TinyProxyServer::binary()
{
    // Only these two directories are searched, not PATH. The result is empty when tinyproxy is
    // absent, which makes start() fail at once.
    return QStandardPaths::findExecutable(QStringLiteral("tinyproxy"), { QStringLiteral("/usr/bin"),
                                                                        QStringLiteral("/usr/sbin") });
}

bool TinyProxyServer::start()
{
    if (binary().isEmpty() || !workDir.isValid())
        return false;
    // A port found free may be taken before the proxy binds it; then try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        {
            // Listening on port 0 makes the system pick a free port. The probe releases it when it
            // leaves this block, so the proxy can bind it next.
            QTcpServer probe;
            if (!probe.listen(QHostAddress::LocalHost, 0))
                return false;
            listenPort = probe.serverPort();
        }
        // The proxy listens on and admits only 127.0.0.1. A probed port of 40123, for example,
        // yields the line "Port 40123".
        const QString config = QStringLiteral("Port %1\n"
                                              "Listen 127.0.0.1\n"
                                              "Timeout 60\n"
                                              "LogFile \"%2\"\n"
                                              "LogLevel Info\n"
                                              "MaxClients 50\n"
                                              "Allow 127.0.0.1\n")
                                   .arg(listenPort)
                                   .arg(workDir.filePath(QStringLiteral("tinyproxy.log")));
        QFile file(workDir.filePath(QStringLiteral("tinyproxy.conf")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config.toUtf8()) <= 0)
            return false;
        file.close();
        // -d: in the foreground, so that it is this test's child and goes with it.
        process.start(binary(), { QStringLiteral("-d"), QStringLiteral("-c"), file.fileName() });
        if (!process.waitForStarted(5000))
            return false;
        // A proxy that exited or did not answer within the deadline is stopped, and the loop tries
        // a fresh port.
        if (waitUntilServing())
            return true;
        stop();
    }
    // After five failed attempts, port() reports 0.
    listenPort = 0;
    return false;
}

bool TinyProxyServer::waitUntilServing()
{
    // Each round waits up to 200 ms for a connection and then sleeps 50 ms, so about forty rounds
    // fit into the ten seconds.
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        // A proxy that already exited cannot start serving, so this gives up at once instead of
        // waiting out the deadline.
        if (process.state() != QProcess::Running)
            return false;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, listenPort);
        if (socket.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    return false;
}

void TinyProxyServer::stop()
{
    stopProcess(process, 5000);
}

QString TinyProxyServer::log() const
{
    // Empty when the proxy has not written its log yet, or when start() never launched it.
    QFile file(workDir.filePath(QStringLiteral("tinyproxy.log")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(file.readAll());
}
