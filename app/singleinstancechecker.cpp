#include "app/singleinstancechecker.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Ours alone: a real directory (not a link to one), owned by us, closed to everybody else.
bool isPrivateDirectory(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)
           && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Whether the process at the other end of a connected local socket runs as this user. Only such
// an updater may be told to come forward, or tell us to: anyone else would learn that we started,
// and could keep us from running by answering in an updater's place.
bool isOwnPeer(const QLocalSocket& socket)
{
    ucred peer;
    socklen_t length = sizeof(peer);
    return ::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0
           && peer.uid == ::geteuid();
}

}

SingleInstanceChecker::SingleInstanceChecker(QObject* parent)
    : QObject(parent)
    , server(new QLocalServer(this))
    , connection(nullptr)
{
    connect(server, &QLocalServer::newConnection, this, &SingleInstanceChecker::onNewConnection);
    const QString path = getLocalServerPath();
    if (path.isEmpty())
        return;
    if (!server->listen(path) && !instanceAnswers(path)) {
        // A name left behind by an updater that was killed would otherwise disable the guard
        // for good; nobody answers on it, so it is ours to take over.
        QLocalServer::removeServer(path);
        server->listen(path);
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

QString SingleInstanceChecker::socketDirectory()
{
    // In the shared temporary directory itself any other user could take the socket's name first.
    const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    if (QDir::isAbsolutePath(runtime) && isPrivateDirectory(runtime))
        return QDir::cleanPath(runtime);
    const QString own = QDir::cleanPath(QDir::tempPath()) + QLatin1String("/corvela-guard-")
                        + QString::number(::geteuid());
    // Fails when the name exists; whoever made it, the check below decides.
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    return isPrivateDirectory(own) ? own : QString();
}

QString SingleInstanceChecker::socketPathFor(const QString& executablePath)
{
    const QString directory = socketDirectory();
    return directory.isEmpty() ? QString() : directory + QLatin1Char('/') + serverNameFor(executablePath);
}

QString SingleInstanceChecker::getLocalServerPath()
{
    return socketPathFor(QCoreApplication::applicationFilePath());
}

bool SingleInstanceChecker::checkExistingInstance(const QString& message)
{
    const QString path = getLocalServerPath();
    if (path.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(path, QIODevice::ReadWrite);
    if (!socket.waitForConnected(1000) || !isOwnPeer(socket))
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

bool SingleInstanceChecker::instanceAnswers(const QString& path)
{
    QLocalSocket probe;
    probe.connectToServer(path, QIODevice::ReadWrite);
    return probe.waitForConnected(1000) && isOwnPeer(probe);
}

void SingleInstanceChecker::onNewConnection()
{
    QLocalSocket* incoming = server->nextPendingConnection();
    if (!incoming)
        return;
    if (!isOwnPeer(*incoming)) {
        incoming->abort();
        incoming->deleteLater();
        return;
    }
    delete connection;
    connection = incoming;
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
