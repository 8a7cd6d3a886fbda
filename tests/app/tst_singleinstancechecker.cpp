/*
 * Exercises SingleInstanceChecker within one process. Constructing it listens on a local socket.
 * The static checkExistingInstance connects and sends a message, which the listener emits through
 * otherInstanceActivate. The static name helpers derive the socket's name from the executable path
 * and HOME, and its directory from XDG_RUNTIME_DIR or TMPDIR. init and cleanup save and restore
 * those three variables, unsetting any that was unset. Tests needing another user skip without
 * root or when OtherUser reports a reason. They check that a stale socket is taken over, that the
 * directory stays private, and that another user's connections and listeners are never acted on.
 */
#include <QtTest>

#include <QLocalSocket>
#include <QSignalSpy>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "app/singleinstancechecker.h"
#include "support/otheruser.h"

// The guard inside one process: the listening half and the static check talk over a real local
// socket. Two processes of the real program are exercised by the end-to-end tests.
class TestSingleInstanceChecker : public QObject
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
    void runtimeDirectoryHoldsSocketWhenPrivate_data();
    void runtimeDirectoryHoldsSocketWhenPrivate();
    void otherUsersSocketUnderTheNameIsNotTold();
    void otherUsersDirectoryMeansNoGuardButNoHandOver();
    void connectionOfAnotherUserIsDropped();
    void listenerOfAnotherUserIsNotTold();

private:
    QByteArray savedHome;
    QByteArray savedTmpDir;
    QByteArray savedRuntimeDir;
};

// CRC-16 of ISO 3309 written out bit by bit, to check the name against something other than qChecksum.
static quint16 crc16Iso3309(const QByteArray& data)
{
    // Starts from all ones, shifts right so each byte is taken lowest bit first, and complements
    // the result.
    quint16 crc = 0xFFFF;
    for (char c : data) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0x8408) : quint16(crc >> 1);
    }
    return quint16(~crc);
}

static void restore(const char* name, const QByteArray& value)
{
    // qgetenv gives a null array for an unset variable, so null means unset rather than set to
    // empty.
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}

void TestSingleInstanceChecker::init()
{
    savedHome = qgetenv("HOME");
    savedTmpDir = qgetenv("TMPDIR");
    savedRuntimeDir = qgetenv("XDG_RUNTIME_DIR");
}

void TestSingleInstanceChecker::cleanup()
{
    restore("HOME", savedHome);
    restore("TMPDIR", savedTmpDir);
    restore("XDG_RUNTIME_DIR", savedRuntimeDir);
}

void TestSingleInstanceChecker::serverNameIsCrcOfExecutableAndHome()
{
    // The known check value of this CRC over "123456789" confirms the helper before it is used to
    // judge the name.
    QCOMPARE(crc16Iso3309("123456789"), quint16(0x906E));
    qputenv("HOME", "/home/Some:User");
    // The key is the lower-cased executable path followed by HOME as written here, "homeSomeUser"
    // without its slashes and colon. HOME is not lower-cased, and all slashes and colons come out
    // of the whole key.
    QString key = QCoreApplication::applicationFilePath().toLower() + QStringLiteral("homeSomeUser");
    key.remove(QLatin1Char('/'));
    key.remove(QLatin1Char(':'));
    // Hex without leading zeros, hence one to four digits in the pattern below.
    const QString expected = QStringLiteral("CV3ClientUpdate") + QString::number(crc16Iso3309(key.toUtf8()), 16);
    QCOMPARE(SingleInstanceChecker::getLocalServerName(), expected);
    QVERIFY(QRegularExpression(QStringLiteral("^CV3ClientUpdate[0-9a-f]{1,4}$"))
                .match(SingleInstanceChecker::getLocalServerName()).hasMatch());
}

void TestSingleInstanceChecker::serverNameIgnoresSlashesAndColonsInHome()
{
    qputenv("HOME", "/home/alice");
    const QString a = SingleInstanceChecker::getLocalServerName();
    // Both homes reduce to "homealice" once slashes and colons are removed, so the names match.
    qputenv("HOME", "/home:alice");
    QCOMPARE(SingleInstanceChecker::getLocalServerName(), a);
}

void TestSingleInstanceChecker::serverNameDiffersPerHome()
{
    qputenv("HOME", "/home/alice");
    const QString alice = SingleInstanceChecker::getLocalServerName();
    qputenv("HOME", "/home/bob");
    QVERIFY(SingleInstanceChecker::getLocalServerName() != alice);
}

void TestSingleInstanceChecker::serverNameDiffersPerExecutablePath()
{
    // The executable path is lower-cased, so paths differing only in case share a name.
    const QString a = SingleInstanceChecker::serverNameFor(QStringLiteral("/opt/corvela/update"));
    QCOMPARE(SingleInstanceChecker::serverNameFor(QStringLiteral("/opt/Corvela/UPDATE")), a);
    QVERIFY(SingleInstanceChecker::serverNameFor(QStringLiteral("/opt/corvela2/update")) != a);
    QCOMPARE(SingleInstanceChecker::getLocalServerName(),
             SingleInstanceChecker::serverNameFor(QCoreApplication::applicationFilePath()));
}

void TestSingleInstanceChecker::checkWithoutInstanceFails()
{
    qputenv("HOME", "/nonexistent/nobody-listens-here");
    QElapsedTimer clock;
    clock.start();
    // "#" is the activation message used throughout.
    QVERIFY(!SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")));
    // With no listener the connection is refused at once, well under the time-out a hanging
    // connect would take.
    QVERIFY(clock.elapsed() < 1500); // refused at once, no waiting for a time-out
}

void TestSingleInstanceChecker::checkDeliversActivationMessage()
{
    // QTRY_COMPARE runs the event loop, which lets the guard accept and read in this same thread.
    SingleInstanceChecker guard(nullptr);
    QVERIFY(guard.isListening());
    QSignalSpy spy(&guard, &SingleInstanceChecker::otherInstanceActivate);
    QVERIFY(SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")));
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("#"));
}

void TestSingleInstanceChecker::messageIsCutAtFirstZeroByte_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    QTest::newRow("activation") << QByteArray("#") << QStringLiteral("#");
    // Bytes after the first zero are dropped; a leading zero leaves an empty message.
    QTest::newRow("activation, zero, x") << QByteArray("\x23\x00\x78", 3) << QStringLiteral("#");
    QTest::newRow("other text") << QByteArray("hello") << QStringLiteral("hello");
    QTest::newRow("leading zero") << QByteArray("\x00#", 2) << QString();
}

void TestSingleInstanceChecker::messageIsCutAtFirstZeroByte()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    SingleInstanceChecker guard(nullptr);
    QSignalSpy spy(&guard, &SingleInstanceChecker::otherInstanceActivate);
    QLocalSocket client;
    // A plain client on the full path shows the guard handles any connection, not only
    // checkExistingInstance's.
    client.connectToServer(SingleInstanceChecker::getLocalServerPath());
    QVERIFY(client.waitForConnected(1000));
    QCOMPARE(client.write(bytes), qint64(bytes.size()));
    QVERIFY(client.waitForBytesWritten(1000));
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), message);
}

void TestSingleInstanceChecker::newConnectionReplacesHeldOne()
{
    SingleInstanceChecker guard(nullptr);
    QSignalSpy spy(&guard, &SingleInstanceChecker::otherInstanceActivate);
    QLocalSocket silent;
    silent.connectToServer(SingleInstanceChecker::getLocalServerPath());
    QVERIFY(silent.waitForConnected(1000));
    // The silent client is held until the next one arrives, which then gets through.
    QTRY_VERIFY(guard.findChild<QLocalSocket*>() != nullptr);
    QVERIFY(SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")));
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("#"));
    // The held connection is closed when the next one replaces it.
    QTRY_COMPARE(silent.state(), QLocalSocket::UnconnectedState);
}

// What an updater killed with SIGKILL leaves behind: a socket file that nobody listens on.
static bool leaveStaleSocket(const QString& path)
{
    // Binds and listens, then closes without unlinking, so the socket file remains with no
    // listener.
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero, which the memset has provided.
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

void TestSingleInstanceChecker::staleSocketOfKilledUpdaterIsTakenOver()
{
    const QString path = SingleInstanceChecker::getLocalServerPath();
    QVERIFY(!path.isEmpty());
    QFile::remove(path);
    QVERIFY(leaveStaleSocket(path));
    QVERIFY(QFileInfo::exists(path));
    // A stale file makes the check fail instead of reporting a running updater; the guard then
    // takes the name over.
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

void TestSingleInstanceChecker::otherUsersCannotConnect()
{
    if (::geteuid() != 0)
        QSKIP("needs root to act as another user");
    // With a permissive umask the socket itself is open to everybody; its directory is not.
    const mode_t previous = ::umask(0);
    SingleInstanceChecker guard(nullptr);
    ::umask(previous);
    QVERIFY(guard.isListening());
    const QString path = guard.fullServerName();
    QCOMPARE(QFileInfo(path).path(), SingleInstanceChecker::socketDirectory());
    struct stat info;
    QCOMPARE(::lstat(QFile::encodeName(SingleInstanceChecker::socketDirectory()).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
    QCOMPARE(connectAsNobody(path), EACCES);
    // The owner still gets through.
    QVERIFY(SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")));
}

void TestSingleInstanceChecker::runtimeDirectoryHoldsSocketWhenPrivate_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("used");
    // XDG_RUNTIME_DIR is used only when it is a real directory of this user with mode 0700.
    // Otherwise the socket goes into a per-user directory under TMPDIR named with the effective
    // uid.
    QTest::newRow("private") << "private" << true;
    QTest::newRow("open to others") << "open" << false;
    QTest::newRow("another user's") << "foreign" << false;
    QTest::newRow("link to a private directory") << "link" << false;
    QTest::newRow("missing") << "missing" << false;
}

void TestSingleInstanceChecker::runtimeDirectoryHoldsSocketWhenPrivate()
{
    QFETCH(QString, kind);
    QFETCH(bool, used);
    if (kind == "foreign" && ::geteuid() != 0)
        QSKIP("needs root to give a directory to another user");
    QTemporaryDir tmp;
    QTemporaryDir base;
    const QString runtime = base.filePath("run");
    const QString target = base.filePath("target");
    // The link points at a private directory, so only being a link makes that row fall back.
    QVERIFY(QDir().mkdir(target) && ::chmod(QFile::encodeName(target).constData(), 0700) == 0);
    if (kind == "link") {
        QVERIFY(QFile::link(target, runtime));
    } else if (kind != "missing") {
        QVERIFY(QDir().mkdir(runtime));
        QCOMPARE(::chmod(QFile::encodeName(runtime).constData(), kind == "open" ? 0755 : 0700), 0);
        if (kind == "foreign")
            QCOMPARE(::chown(QFile::encodeName(runtime).constData(), OtherUser::uid, OtherUser::uid), 0);
    }
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));

    // The expected directory for this row, either the runtime directory or the TMPDIR fallback.
    const QString expected = used ? runtime : tmp.filePath("corvela-guard-" + QString::number(::geteuid()));
    QCOMPARE(SingleInstanceChecker::socketDirectory(), expected);
    SingleInstanceChecker guard(nullptr);
    QVERIFY(guard.isListening());
    QCOMPARE(QFileInfo(guard.fullServerName()).path(), expected);
    QVERIFY(SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")));
}

// The socket's name follows from the executable's path and the home directory, which anyone can
// know. In the shared temporary directory another user could listen under it first: the updater
// would then tell that user's process to come forward, and exit.
void TestSingleInstanceChecker::otherUsersSocketUnderTheNameIsNotTold()
{
    const QString unavailable = OtherUser::unavailableReason();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    QTemporaryDir shared;
    QVERIFY(OtherUser::shareDirectory(shared.path()));
    qputenv("TMPDIR", QFile::encodeName(shared.path()));
    qunsetenv("XDG_RUNTIME_DIR");
    const QString sharedName = shared.filePath(SingleInstanceChecker::getLocalServerName());
    QScopedPointer<QProcess> other(OtherUser::listenOnSocket(sharedName));
    // peek leaves the output unread; the check waits until the other process says it is listening.
    QTRY_VERIFY(other->peek(64).contains("listening"));

    // The name placed directly in TMPDIR is never connected to, so the check fails. The guard
    // listens under a different path, and stopListening reports an empty list.
    QVERIFY(!SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")));
    SingleInstanceChecker guard(nullptr);
    QVERIFY(guard.isListening());
    QVERIFY(guard.fullServerName() != sharedName);
    QSignalSpy spy(&guard, &SingleInstanceChecker::otherInstanceActivate);
    QVERIFY(SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")));
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(OtherUser::stopListening(*other), QStringList());
}

// Another user takes the name of the guard's own directory first: there is no guard then, but
// nothing is handed over to that user either, and the updater runs.
void TestSingleInstanceChecker::otherUsersDirectoryMeansNoGuardButNoHandOver()
{
    const QString unavailable = OtherUser::unavailableReason();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    QTemporaryDir shared;
    QVERIFY(OtherUser::shareDirectory(shared.path()));
    qputenv("TMPDIR", QFile::encodeName(shared.path()));
    qunsetenv("XDG_RUNTIME_DIR");
    // The path the guard would use for its own directory under TMPDIR, taken first by the other
    // user's listener.
    const QString taken = shared.filePath("corvela-guard-" + QString::number(::geteuid()));
    QScopedPointer<QProcess> other(OtherUser::listenOnSocket(taken + '/' + SingleInstanceChecker::getLocalServerName(), taken));
    QTRY_VERIFY(other->peek(64).contains("listening"));

    // No usable directory yields an empty name, so neither the check nor the guard uses the socket
    // there.
    QCOMPARE(SingleInstanceChecker::socketDirectory(), QString());
    QVERIFY(!SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")));
    SingleInstanceChecker guard(nullptr);
    QVERIFY(!guard.isListening());
    QCOMPARE(OtherUser::stopListening(*other), QStringList());
}

// Should the directory not keep another user out (its mode changed, a file system without
// permissions), a connection from that user is still not listened to.
void TestSingleInstanceChecker::connectionOfAnotherUserIsDropped()
{
    const QString unavailable = OtherUser::unavailableReason();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    QTemporaryDir tmp;
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    qunsetenv("XDG_RUNTIME_DIR");
    // Opens the socket file to all, and openWayTo opens the path to the other user, so only the
    // peer check can keep that user out.
    const mode_t previous = ::umask(0); // the socket file open to everybody
    SingleInstanceChecker guard(nullptr);
    ::umask(previous);
    QVERIFY(guard.isListening());
    QSignalSpy spy(&guard, &SingleInstanceChecker::otherInstanceActivate);
    const QString directory = SingleInstanceChecker::socketDirectory();
    QVERIFY(OtherUser::openWayTo(guard.fullServerName()));

    // The script sends "#" and waits up to 10 seconds for a byte. An empty read means the guard
    // closed the connection, and it prints "closed".
    QScopedPointer<QProcess> other(OtherUser::start(QStringLiteral(
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
        "s.connect(sys.argv[1])\n"
        "s.sendall(b'#')\n"
        "s.settimeout(10)\n"
        "try:\n"
        "    answer = s.recv(1)\n"
        "except OSError:\n"
        "    answer = b''\n"
        "print('closed' if answer == b'' else 'open', flush=True)\n"),
        { guard.fullServerName() }));
    QTRY_VERIFY(other->peek(64).contains('\n'));
    QCOMPARE(other->readAllStandardOutput().trimmed(), QByteArray("closed"));
    QTRY_COMPARE(other->state(), QProcess::NotRunning);
    // The other user's message was never emitted.
    QCOMPARE(spy.count(), 0);

    // With the directory private again, the owner's message still gets through, so the earlier
    // drop concerned the peer and not a broken guard.
    QCOMPARE(::chmod(QFile::encodeName(directory).constData(), 0700), 0);
    QVERIFY(SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")));
    QTRY_COMPARE(spy.count(), 1);
}

// A process of another user listening at the socket's path (it got there somehow) is neither told
// to come forward nor taken for a running updater.
void TestSingleInstanceChecker::listenerOfAnotherUserIsNotTold()
{
    if (::geteuid() != 0)
        QSKIP("needs root to act as another user");
    QTemporaryDir tmp;
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    qunsetenv("XDG_RUNTIME_DIR");
    const QString path = SingleInstanceChecker::getLocalServerPath();
    QVERIFY(!path.isEmpty());
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    QVERIFY(size_t(encoded.size()) < sizeof(address.sun_path));
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));

    // ready tells the parent the child listens; heard carries any byte a client sent the child.
    int ready[2];
    int heard[2];
    QVERIFY(::pipe(ready) == 0 && ::pipe(heard) == 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Bound here, listening as nobody: a listener's credentials are those it had at listen().
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Binds while still root, then becomes the other user before listen, so clients see the
        // other user as the listener. Any failure exits, which leaves ready without a byte.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || ::setgid(OtherUser::uid) != 0 || ::setuid(OtherUser::uid) != 0 || ::listen(fd, 4) != 0)
            ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        // Accepts forever, reading at most one byte per client with a one-second poll, until the
        // parent kills it.
        for (;;) {
            const int client = ::accept(fd, nullptr, nullptr);
            if (client < 0)
                continue;
            pollfd wait { client, POLLIN, 0 };
            char byte;
            if (::poll(&wait, 1, 1000) > 0 && ::read(client, &byte, 1) == 1)
                (void)!::write(heard[1], &byte, 1);
            ::close(client);
        }
    }
    ::close(ready[1]);
    ::close(heard[1]);
    char signal = 0;
    const bool listening = ::read(ready[0], &signal, 1) == 1;
    ::close(ready[0]);

    // The check runs while the other user listens at the path; it must not hand over.
    const bool handedOver = SingleInstanceChecker::checkExistingInstance(QStringLiteral("#"));
    bool guardListens = false;
    {
        // Scoped so the guard is destroyed before the child is killed.
        SingleInstanceChecker guard(nullptr);
        guardListens = guard.isListening();
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    char any;
    // After the kill and waitpid, 0 means the child never passed a byte on.
    const ssize_t told = ::read(heard[0], &any, 1);
    ::close(heard[0]);

    // The checks come only after the child is killed and reaped, so a failing check cannot leave
    // it running.
    QVERIFY(listening);
    QVERIFY(!handedOver);
    QVERIFY(guardListens); // the name is taken over, as from a killed updater
    QCOMPARE(told, ssize_t(0));
}

QTEST_GUILESS_MAIN(TestSingleInstanceChecker)
#include "tst_singleinstancechecker.moc"
