/*
 * start() picks free loopback ports, writes an nginx.conf into a private temporary directory,
 * launches nginx in the foreground and waits until every port accepts a connection, retrying with
 * new ports up to five times. url() and ports() reflect the ports of the latest attempt. stop() is
 * also run by the destructor.
 */
#include "support/nginxserver.h"
#include "support/stopprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <unistd.h>

namespace {
// Port 0 lets the system choose; the probe closes when it goes out of scope, so the port is free
// again but not reserved.
quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}
}

NginxServer::NginxServer()
{
    process.setProcessChannelMode(QProcess::MergedChannels);
}

NginxServer::~NginxServer()
{
    stop();
}

QString NginxServer::binary()
{
    for (const QString& candidate : { QStringLiteral("/usr/sbin/nginx"), QStringLiteral("/usr/bin/nginx") }) {
        if (QFileInfo(candidate).isExecutable())
            return candidate;
    }
    return QString();
}

bool NginxServer::start(const QString& documentRoot, int portCount, const QString& extraServerConfig)
{
    if (binary().isEmpty() || !workDir.isValid())
        return false;
    // A port found free may be taken before nginx binds it; then try other ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
        portList.clear();
        for (int i = 0; i < portCount; ++i) {
            const quint16 port = freeLoopbackPort();
            // A failed probe or a port handed out twice ends the start at once, without retry.
            if (port == 0 || portList.contains(port))
                return false;
            portList.append(port);
        }
        if (!writeConfig(documentRoot, extraServerConfig))
            return false;
        // -p sets the prefix with a trailing slash; -e sends early errors to the log in the work
        // directory before the configuration is read.
        process.start(binary(), { QStringLiteral("-p"), workDir.path() + QLatin1Char('/'),
                                  QStringLiteral("-e"), errorLog(),
                                  QStringLiteral("-c"), workDir.filePath(QStringLiteral("nginx.conf")) });
        if (!process.waitForStarted(5000))
            return false;
        if (waitUntilServing())
            return true;
        // Stopped before the next attempt so that a new process can start.
        stop();
    }
    portList.clear();
    return false;
}

void NginxServer::setTls(const QString& certificate, const QString& key)
{
    certificateFile = certificate;
    keyFile = key;
}

bool NginxServer::writeConfig(const QString& documentRoot, const QString& extraServerConfig)
{
    const QString work = workDir.path();
    // TLS is on whenever setTls() gave a certificate, and then every listen line gets ssl.
    const bool tls = !certificateFile.isEmpty();
    QString listen;
    for (quint16 port : portList)
        listen += QStringLiteral("    listen 127.0.0.1:%1%2;\n").arg(port).arg(tls ? QStringLiteral(" ssl") : QString());
    if (tls)
        listen += QStringLiteral("    ssl_certificate %1;\n    ssl_certificate_key %2;\n").arg(certificateFile, keyFile);
    // Run as root, the workers would drop to "nobody", who cannot read a private temporary tree.
    const QString user = ::geteuid() == 0 ? QStringLiteral("user root root;\n") : QString();
    const QString config = QStringLiteral(
        "daemon off;\n"
        "master_process on;\n"
        "worker_processes 1;\n"
        "%1"
        "pid %2/nginx.pid;\n"
        "error_log %2/error.log warn;\n"
        "events { worker_connections 256; }\n"
        "http {\n"
        "  access_log off;\n"
        "  default_type application/octet-stream;\n"
        "  sendfile on;\n"
        "  client_body_temp_path %2/body;\n"
        "  proxy_temp_path %2/proxy;\n"
        "  fastcgi_temp_path %2/fastcgi;\n"
        "  uwsgi_temp_path %2/uwsgi;\n"
        "  scgi_temp_path %2/scgi;\n"
        "  server {\n"
        "%3"
        "    root %4;\n"
        "    %5\n"
        "  }\n"
        "}\n")
        .arg(user, work, listen, QDir(documentRoot).absolutePath(), extraServerConfig);
    QFile file(workDir.filePath(QStringLiteral("nginx.conf")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // An empty write counts as a failure, as does a write error.
    return file.write(config.toUtf8()) > 0;
}

bool NginxServer::waitUntilServing()
{
    // Up to 10 s in all, with each connection attempt waiting up to 200 ms and 20 ms between
    // rounds.
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        // An ended process, for example one whose port was taken, fails at once instead of waiting
        // out the deadline.
        if (process.state() != QProcess::Running)
            return false;
        bool all = true;
        for (quint16 port : portList) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            if (!socket.waitForConnected(200)) {
                all = false;
                break;
            }
        }
        if (all)
            return true;
        QThread::msleep(20);
    }
    return false;
}

void NginxServer::stop()
{
    // SIGTERM to the master we started; it stops its workers before it exits.
    stopProcess(process, 5000);
}

bool NginxServer::isRunning() const
{
    return process.state() == QProcess::Running;
}

QString NginxServer::url(int index) const
{
    if (index < 0 || index >= portList.size())
        return QString();
    const QString scheme = certificateFile.isEmpty() ? QStringLiteral("http") : QStringLiteral("https");
    return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(portList.at(index));
}

QString NginxServer::errorLog() const
{
    return workDir.filePath(QStringLiteral("error.log"));
}
