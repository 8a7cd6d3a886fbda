#include <QtTest>

#include <QScopedPointer>
#include <QTemporaryDir>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "support/testfiles.h"
#include "support/testuser.h"
#include "support/updaterinstall.h"
#include "support/xvfbdisplay.h"

// The ordinary user the end-to-end tests run the updater as: a program started as him is his from
// its first instruction, with his groups and a session environment of his own; what is handed over
// is his, links included but not what they point at; and UpdaterInstall starts the real updater so,
// with the process the test holds being the updater itself.
class TestTestUser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void programRunsAsTheUser();
    void handOverGivesTheTreeButNotWhatLinksPointAt();
    void environmentIsTheUsersOwn();
    void updaterRunsAsTheUser_data();
    void updaterRunsAsTheUser();

private:
    XvfbDisplay display;
};

static uid_t ownerOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_uid : uid_t(-1);
}

static mode_t modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// The value of one variable in a running process's environment, as the kernel keeps it.
static QString environmentOf(qint64 pid, const QString& name)
{
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<unreadable>");
    const QByteArray prefix = name.toLocal8Bit() + '=';
    for (const QByteArray& entry : file.readAll().split('\0'))
        if (entry.startsWith(prefix))
            return QString::fromLocal8Bit(entry.mid(prefix.size()));
    return QString();
}

void TestTestUser::initTestCase()
{
    const QString unavailable = TestUser::unavailableReason();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    QVERIFY2(display.isValid(), "no X display and Xvfb could not be started");
    QVERIFY(TestUser::uid() != 0);
    QVERIFY(QDir::isAbsolutePath(TestUser::home()));
}

void TestTestUser::programRunsAsTheUser()
{
    QProcess id;
    TestUser::startAs(id);
    id.start("/bin/sh", { "-c", "id -u; id -g; id -G; id -un" });
    QVERIFY(id.waitForFinished(10000));
    QCOMPARE(id.exitCode(), 0);
    const QStringList lines = QString::fromLocal8Bit(id.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.at(0).toUInt(), TestUser::uid());
    QCOMPARE(lines.at(1).toUInt(), TestUser::gid());
    QVERIFY2(!lines.at(2).split(' ').contains("0"), qPrintable(lines.at(2))); // none of root's groups
    QCOMPARE(lines.at(3), TestUser::name());
}

void TestTestUser::handOverGivesTheTreeButNotWhatLinksPointAt()
{
    QTemporaryDir tree;
    QTemporaryDir outside;
    QVERIFY(TestFiles::writeFile(tree.filePath("a/b/file"), "data"));
    QVERIFY(TestFiles::writeFile(outside.filePath("target"), "root's"));
    QVERIFY(QFile::link(outside.filePath("target"), tree.filePath("a/link")));
    QVERIFY(TestUser::handOver(tree.path()));
    for (const char* name : { "", "/a", "/a/b", "/a/b/file", "/a/link" })
        QVERIFY2(ownerOf(tree.path() + name) == TestUser::uid(), name);
    QCOMPARE(ownerOf(outside.filePath("target")), uid_t(0));
    QCOMPARE(ownerOf(outside.path()), uid_t(0));

    // The user reaches and writes it, though the temporary directory above it is root's.
    QVERIFY(TestUser::openWayTo(tree.filePath("a/b/file")));
    QProcess write;
    TestUser::startAs(write);
    write.start("/bin/sh", { "-c", "echo more >> \"$1\"", "sh", tree.filePath("a/b/file") });
    QVERIFY(write.waitForFinished(10000));
    QCOMPARE(write.exitCode(), 0);
    QCOMPARE(TestFiles::readFile(tree.filePath("a/b/file")), QByteArray("datamore\n"));
}

void TestTestUser::environmentIsTheUsersOwn()
{
    QTemporaryDir privateDir;
    QProcessEnvironment base;
    base.insert("DISPLAY", ":99");
    base.insert("LANG", "de_DE.UTF-8");
    base.insert("TMPDIR", "/tmp");
    base.insert("HOME", "/root");
    base.insert("XDG_RUNTIME_DIR", "/run/user/0");
    const QProcessEnvironment env = TestUser::environment(base, privateDir.path());
    QCOMPARE(env.value("HOME"), TestUser::home());
    QCOMPARE(env.value("USER"), TestUser::name());
    QCOMPARE(env.value("LOGNAME"), TestUser::name());
    QCOMPARE(env.value("DISPLAY"), QString(":99"));
    QCOMPARE(env.value("LANG"), QString("de_DE.UTF-8"));
    QCOMPARE(env.value("TMPDIR"), QString("/tmp"));
    for (const char* name : { "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR" }) {
        const QString dir = env.value(name);
        QVERIFY2(dir.startsWith(privateDir.path() + '/'), name);
        QVERIFY2(ownerOf(dir) == TestUser::uid(), name);
    }
    // Only a runtime directory nobody else may enter counts as one.
    QCOMPARE(modeOf(env.value("XDG_RUNTIME_DIR")), mode_t(0700));
}

void TestTestUser::updaterRunsAsTheUser_data()
{
    QTest::addColumn<bool>("asRoot");
    QTest::addColumn<bool>("keepOwners");
    QTest::addColumn<uid_t>("runsAs");
    QTest::addColumn<uid_t>("installationOwner");
    QTest::newRow("the user's installation") << false << false << TestUser::uid()
                                             << TestUser::uid();
    QTest::newRow("root's installation, kept") << false << true << TestUser::uid()
                                               << uid_t(0);
    QTest::newRow("as root on purpose") << true << false << uid_t(0) << uid_t(0);
}

// A rejected command line keeps the updater waiting on its error box: long enough to look at it.
void TestTestUser::updaterRunsAsTheUser()
{
    QFETCH(bool, asRoot);
    QFETCH(bool, keepOwners);
    QFETCH(uid_t, runsAs);
    QFETCH(uid_t, installationOwner);
    UpdaterInstall install;
    QVERIFY(install.isValid());
    install.setAccount(asRoot ? UpdaterInstall::Account::Root : UpdaterInstall::Account::OrdinaryUser);
    install.setKeepOwnership(keepOwners);
    QTemporaryDir temp;
    QScopedPointer<QProcess> updater(install.start(display, { "foo" }, "C", { "TMPDIR=" + temp.path() }));
    QVERIFY(updater->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(!display.findWindows("^Error$").isEmpty(), 20000);

    // The process the test holds is the updater itself.
    const qint64 pid = updater->processId();
    QCOMPARE(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)), install.filePath("update"));
    QCOMPARE(ownerOf(QStringLiteral("/proc/%1").arg(pid)), runsAs);
    QCOMPARE(ownerOf(install.path()), installationOwner);
    QCOMPARE(ownerOf(install.filePath("update.ini")), installationOwner);
    QCOMPARE(ownerOf(temp.path()), runsAs);
    if (runsAs != 0) {
        QCOMPARE(environmentOf(pid, "HOME"), TestUser::home());
        QCOMPARE(environmentOf(pid, "TMPDIR"), temp.path());
        QVERIFY(environmentOf(pid, "XDG_STATE_HOME").endsWith("/state"));
    }

    // SIGKILL to that process ends the updater: nothing stays behind holding the window.
    updater->kill();
    QVERIFY(updater->waitForFinished(10000));
    QCOMPARE(updater->exitStatus(), QProcess::CrashExit);
    QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
    QTRY_VERIFY(display.findWindows("^Error$").isEmpty());
}

QTEST_GUILESS_MAIN(TestTestUser)
#include "tst_testuser.moc"
