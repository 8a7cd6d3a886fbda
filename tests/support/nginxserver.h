#ifndef NGINXSERVER_H
#define NGINXSERVER_H

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A real nginx for tests: serves a document root on free loopback ports, with its configuration,
// pid file, logs and temporary files in a private directory, in the foreground as a child process
// of the test, and stopped again (by its own process id) when this object goes.
class NginxServer
{
public:
    NginxServer();
    ~NginxServer();

    // Serves documentRoot on portCount loopback ports; extraServerConfig goes into the server
    // block (for example "limit_rate 400k;").
    bool start(const QString& documentRoot, int portCount = 1, const QString& extraServerConfig = QString());
    // Before start(): serve HTTPS with this certificate (PEM, chain first) and key on every port.
    void setTls(const QString& certificateFile, const QString& keyFile);
    void stop();

    bool isRunning() const;
    QList<quint16> ports() const { return portList; }
    // "http://127.0.0.1:<port>" (https with TLS) of the index-th port.
    QString url(int index = 0) const;
    QString errorLog() const;

    static QString binary();

private:
    bool writeConfig(const QString& documentRoot, const QString& extraServerConfig);
    bool waitUntilServing();

    QTemporaryDir workDir;
    QProcess process;
    QList<quint16> portList;
    QString certificateFile;
    QString keyFile;
};

#endif
