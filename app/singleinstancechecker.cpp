#include "app/singleinstancechecker.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

SingleInstanceChecker::SingleInstanceChecker(QObject* parent)
    : QObject(parent)
    , server(new QLocalServer(this))
    , connection(nullptr)
{
    connect(server, &QLocalServer::newConnection, this, &SingleInstanceChecker::onNewConnection);
    // Only the owner may connect: another local user must not be able to talk to this updater.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString name = getLocalServerName();
    if (!server->listen(name) && !instanceAnswers(name)) {
        // A name left behind by an updater that was killed would otherwise disable the guard
        // for good; nobody answers on it, so it is ours to take over.
        QLocalServer::removeServer(name);
        server->listen(name);
    }
}

SingleInstanceChecker::~SingleInstanceChecker()
{
    server->close();
    if (connection)
        connection->close();
}

QString SingleInstanceChecker::getLocalServerName()
{
    return serverNameFor(QCoreApplication::applicationFilePath());
}

QString SingleInstanceChecker::serverNameFor(const QString& executablePath)
{
    QString key = executablePath.toLower() + QDir::homePath();
    key.remove(QLatin1Char('/'));
    key.remove(QLatin1Char(':'));
    const quint16 crc = qChecksum(QByteArrayView(key.toUtf8()));
    return QStringLiteral("CV3ClientUpdate") + QString::number(crc, 16);
}

bool SingleInstanceChecker::checkExistingInstance(const QString& message)
{
    QLocalSocket socket;
    socket.connectToServer(getLocalServerName(), QIODevice::ReadWrite);
    if (!socket.waitForConnected(1000))
        return false;
    if (socket.write(message.toLatin1()) <= 0)
        return false;
    return socket.waitForBytesWritten(1000);
}

bool SingleInstanceChecker::isListening() const
{
    return server->isListening();
}

QString SingleInstanceChecker::fullServerName() const
{
    return server->fullServerName();
}

bool SingleInstanceChecker::instanceAnswers(const QString& name)
{
    QLocalSocket probe;
    probe.connectToServer(name, QIODevice::ReadWrite);
    return probe.waitForConnected(1000);
}

void SingleInstanceChecker::onNewConnection()
{
    if (connection) {
        delete connection;
        connection = nullptr;
    }
    connection = server->nextPendingConnection();
    if (connection)
        connect(connection, &QLocalSocket::readyRead, this, &SingleInstanceChecker::onReadyRead);
}

void SingleInstanceChecker::onReadyRead()
{
    if (!connection)
        return;
    QByteArray bytes = connection->readAll();
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    const QString text = QString::fromLatin1(bytes);
    // Released before the emission: the receiver may run a nested event loop (a message box).
    QLocalSocket* done = connection;
    connection = nullptr;
    done->deleteLater();
    emit otherInstanceActivate(text);
}
