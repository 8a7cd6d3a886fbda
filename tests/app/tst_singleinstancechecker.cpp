#include <QtTest>

#include <QLocalSocket>
#include <QSignalSpy>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "app/singleinstancechecker.h"

// The guard inside one process: the listening half and the static check talk over a real local
// socket. Two processes of the real program are exercised by the end-to-end tests.
class tst_SingleInstanceChecker : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void serverNameIsCrcOfExecutableAndHome();
    void serverNameIgnoresSlashesAndColonsInHome();
    void serverNameDiffersPerHome();
    void serverNameDiffersPerExecutablePath();
    void checkWithoutInstanceFails();
    void checkDeliversActivationMessage();
    void messageIsCutAtFirstZeroByte_data();
    void messageIsCutAtFirstZeroByte();
    void newConnectionReplacesHeldOne();
    void staleSocketOfKilledUpdaterIsTakenOver();
    void otherUsersCannotConnect();

private:
    QByteArray savedHome;
};

// CRC-16 of ISO 3309 written out bit by bit, to check the name against something other than qChecksum.
static quint16 crc16Iso3309(const QByteArray& data)
{
    quint16 crc = 0xFFFF;
    for (char c : data) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0x8408) : quint16(crc >> 1);
    }
    return quint16(~crc);
}

void tst_SingleInstanceChecker::init()
{
    savedHome = qgetenv("HOME");
}

void tst_SingleInstanceChecker::cleanup()
{
    qputenv("HOME", savedHome);
}

void tst_SingleInstanceChecker::serverNameIsCrcOfExecutableAndHome()
{
    QCOMPARE(crc16Iso3309("123456789"), quint16(0x906E));
    qputenv("HOME", "/home/Some:User");
    QString key = QCoreApplication::applicationFilePath().toLower() + QStringLiteral("homeSomeUser");
    key.remove(QLatin1Char('/'));
    key.remove(QLatin1Char(':'));
    const QString expected = QStringLiteral("CV3ClientUpdate") + QString::number(crc16Iso3309(key.toUtf8()), 16);
    QCOMPARE(SingleInstanceChecker::getLocalServerName(), expected);
    QVERIFY(QRegularExpression(QStringLiteral("^CV3ClientUpdate[0-9a-f]{1,4}$"))
                .match(SingleInstanceChecker::getLocalServerName()).hasMatch());
}

void tst_SingleInstanceChecker::serverNameIgnoresSlashesAndColonsInHome()
{
    qputenv("HOME", "/home/alice");
    const QString a = SingleInstanceChecker::getLocalServerName();
    qputenv("HOME", "/home:alice");
    QCOMPARE(SingleInstanceChecker::getLocalServerName(), a);
}

void tst_SingleInstanceChecker::serverNameDiffersPerHome()
{
    qputenv("HOME", "/home/alice");
    const QString alice = SingleInstanceChecker::getLocalServerName();
    qputenv("HOME", "/home/bob");
    QVERIFY(SingleInstanceChecker::getLocalServerName() != alice);
}

void tst_SingleInstanceChecker::serverNameDiffersPerExecutablePath()
{
    const QString a = SingleInstanceChecker::serverNameFor(QStringLiteral("/opt/corvela/update"));
    QCOMPARE(SingleInstanceChecker::serverNameFor(QStringLiteral("/opt/Corvela/UPDATE")), a);
    QVERIFY(SingleInstanceChecker::serverNameFor(QStringLiteral("/opt/corvela2/update")) != a);
    QCOMPARE(SingleInstanceChecker::getLocalServerName(),
             SingleInstanceChecker::serverNameFor(QCoreApplication::applicationFilePath()));
}

void tst_SingleInstanceChecker::checkWithoutInstanceFails()
{
    qputenv("HOME", "/nonexistent/nobody-listens-here");
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")));
    QVERIFY(clock.elapsed() < 1500); // refused at once, no waiting for a time-out
}

void tst_SingleInstanceChecker::checkDeliversActivationMessage()
{
    SingleInstanceChecker guard(nullptr);
    QVERIFY(guard.isListening());
    QSignalSpy spy(&guard, &SingleInstanceChecker::otherInstanceActivate);
    QVERIFY(SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")));
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("#"));
}

void tst_SingleInstanceChecker::messageIsCutAtFirstZeroByte_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    QTest::newRow("activation") << QByteArray("#") << QStringLiteral("#");
    QTest::newRow("activation, zero, x") << QByteArray("\x23\x00\x78", 3) << QStringLiteral("#");
    QTest::newRow("other text") << QByteArray("hello") << QStringLiteral("hello");
    QTest::newRow("leading zero") << QByteArray("\x00#", 2) << QString();
}

void tst_SingleInstanceChecker::messageIsCutAtFirstZeroByte()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    SingleInstanceChecker guard(nullptr);
    QSignalSpy spy(&guard, &SingleInstanceChecker::otherInstanceActivate);
    QLocalSocket client;
    client.connectToServer(SingleInstanceChecker::getLocalServerName());
    QVERIFY(client.waitForConnected(1000));
    QCOMPARE(client.write(bytes), qint64(bytes.size()));
    QVERIFY(client.waitForBytesWritten(1000));
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), message);
}

void tst_SingleInstanceChecker::newConnectionReplacesHeldOne()
{
    SingleInstanceChecker guard(nullptr);
    QSignalSpy spy(&guard, &SingleInstanceChecker::otherInstanceActivate);
    QLocalSocket silent;
    silent.connectToServer(SingleInstanceChecker::getLocalServerName());
    QVERIFY(silent.waitForConnected(1000));
    // The silent client is held until the next one arrives, which then gets through.
    QTRY_VERIFY(guard.findChild<QLocalSocket*>() != nullptr);
    QVERIFY(SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")));
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("#"));
    QTRY_COMPARE(silent.state(), QLocalSocket::UnconnectedState);
}

// What an updater killed with SIGKILL leaves behind: a socket file that nobody listens on.
static bool leaveStaleSocket(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (size_t(encoded.size()) >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
                    && ::listen(fd, 1) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

void tst_SingleInstanceChecker::staleSocketOfKilledUpdaterIsTakenOver()
{
    const QString name = SingleInstanceChecker::getLocalServerName();
    const QString path = QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + name;
    QFile::remove(path);
    QVERIFY(leaveStaleSocket(path));
    QVERIFY(QFileInfo::exists(path));
    QVERIFY(!SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")));

    SingleInstanceChecker guard(nullptr);
    QVERIFY(guard.isListening());
    QSignalSpy spy(&guard, &SingleInstanceChecker::otherInstanceActivate);
    QVERIFY(SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")));
    QTRY_COMPARE(spy.count(), 1);
}

// Tries to connect to the socket file as the unprivileged user nobody; returns the child's errno (0: connected).
static int connectAsNobody(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            ::_exit(0);
        ::_exit(errno & 0x7f);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void tst_SingleInstanceChecker::otherUsersCannotConnect()
{
    if (::geteuid() != 0)
        QSKIP("needs root to act as another user");
    // With a permissive umask the socket would be open to everybody unless the guard restricts it.
    const mode_t previous = ::umask(0);
    SingleInstanceChecker guard(nullptr);
    ::umask(previous);
    QVERIFY(guard.isListening());
    const QString path = guard.fullServerName();
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
    QCOMPARE(connectAsNobody(path), EACCES);
    // The owner still gets through.
    QVERIFY(SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")));
}

QTEST_GUILESS_MAIN(tst_SingleInstanceChecker)
#include "tst_singleinstancechecker.moc"
