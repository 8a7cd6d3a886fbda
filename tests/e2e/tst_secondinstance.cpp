#include <QtTest>

#include <QDir>
#include <QFile>
#include <QScopedPointer>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "support/otheruser.h"
#include "support/stopprocess.h"
#include "support/testuser.h"
#include "support/updaterinstall.h"
#include "support/xvfbdisplay.h"

// Two processes of the real program, run by the ordinary user the installations belong to: a
// second start of the same installation hands over to the running updater and exits; another
// installation runs beside it. "nobody" stays the hostile neighbour.
class TestSecondInstance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { environment.clear(); }
    void secondStartActivatesFirstAndExits_data();
    void secondStartActivatesFirstAndExits();
    void staleSocketOfKilledUpdaterDoesNotDisableGuard();
    void socketOfAnotherUserUnderTheNameIsIgnored();

private:
    QString topWindow() const;
    void expectHandOver(const UpdaterInstall& install, const QString& runningWindow, int windowsBefore);
    int updaterWindowCount() const { return display.findWindows("^Corvela 3 Client Update$").size(); }

    XvfbDisplay display;
    QStringList environment; // for every start of the current test
};

static const QStringList arguments { QStringLiteral("client_linux_amd64"), QStringLiteral("7") };

void TestSecondInstance::initTestCase()
{
    QVERIFY2(display.isValid(), "no X display and Xvfb could not be started");
}

// The updater window on top of the others. Without a window manager the X server refuses Qt's
// focus requests (their time stamps are older than the last focus change), so raising is what a
// test can see of the activation. xdotool lists siblings in stacking order, the top one last.
QString TestSecondInstance::topWindow() const
{
    const QStringList windows = display.run("xdotool", { "search", "--onlyvisible", "--name", "^Corvela 3 Client Update$" })
                                    .split('\n', Qt::SkipEmptyParts);
    return windows.isEmpty() ? QString() : windows.last();
}

// Starts the installation once more: it must exit 0 without a window of its own, and the
// running updater's window must come to the front.
void TestSecondInstance::expectHandOver(const UpdaterInstall& install, const QString& runningWindow, int windowsBefore)
{
    QScopedPointer<QProcess> second(install.start(display, arguments, "C", environment));
    QVERIFY(second->waitForFinished(15000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(updaterWindowCount(), windowsBefore);
    QTRY_COMPARE_WITH_TIMEOUT(topWindow(), runningWindow, 10000);
}

void TestSecondInstance::secondStartActivatesFirstAndExits_data()
{
    QTest::addColumn<bool>("runtimeDir");
    QTest::newRow("in the runtime directory") << true;
    // As under su or cron: the guard's directory is then made in the temporary directory.
    QTest::newRow("without a runtime directory") << false;
}

void TestSecondInstance::secondStartActivatesFirstAndExits()
{
    QFETCH(bool, runtimeDir);
    QTemporaryDir temp;
    if (!runtimeDir)
        environment = QStringList { "XDG_RUNTIME_DIR", "TMPDIR=" + temp.path() };
    UpdaterInstall a;
    UpdaterInstall b;
    QVERIFY(a.isValid() && b.isValid());
    QScopedPointer<QProcess> first(a.start(display, arguments, "C", environment));
    const QString firstWindow = UpdaterInstall::waitForMainWindow(display, *first);
    QVERIFY2(!firstWindow.isEmpty(), first->readAllStandardError().constData());

    // Another installation directory gives another name: both updaters run.
    QScopedPointer<QProcess> other(b.start(display, arguments, "C", environment));
    const QString otherWindow = UpdaterInstall::waitForMainWindow(display, *other);
    QVERIFY2(!otherWindow.isEmpty(), other->readAllStandardError().constData());
    QVERIFY(otherWindow != firstWindow);
    if (!runtimeDir) {
        // The user's own directory, closed to everybody else, holds both names.
        const uid_t user = a.startsAsTestUser() ? TestUser::uid() : ::geteuid();
        const QString guardDir = temp.filePath("corvela-guard-" + QString::number(user));
        struct stat st;
        QCOMPARE(::lstat(QFile::encodeName(guardDir).constData(), &st), 0);
        QCOMPARE(st.st_uid, user);
        QCOMPARE(int(st.st_mode & 07777), 0700);
        QVERIFY(QFileInfo::exists(guardDir + '/' + a.guardName()));
        QVERIFY(QFileInfo::exists(guardDir + '/' + b.guardName()));
    }
    QTRY_COMPARE(topWindow(), otherWindow);

    expectHandOver(a, firstWindow, 2);
    QCOMPARE(first->state(), QProcess::Running);
    QCOMPARE(other->state(), QProcess::Running);

    // And the other way round.
    expectHandOver(b, otherWindow, 2);

    QVERIFY(stopProcess(*first));
    QVERIFY(stopProcess(*other));
}

void TestSecondInstance::staleSocketOfKilledUpdaterDoesNotDisableGuard()
{
    UpdaterInstall a;
    UpdaterInstall b;
    QVERIFY(a.isValid() && b.isValid());
    QScopedPointer<QProcess> killed(a.start(display, arguments));
    QVERIFY(!UpdaterInstall::waitForMainWindow(display, *killed).isEmpty());
    killed->kill(); // SIGKILL: the socket file stays behind
    QVERIFY(killed->waitForFinished(10000));
    QTRY_COMPARE(updaterWindowCount(), 0);

    QScopedPointer<QProcess> first(a.start(display, arguments));
    const QString firstWindow = UpdaterInstall::waitForMainWindow(display, *first);
    QVERIFY2(!firstWindow.isEmpty(), first->readAllStandardError().constData());
    QScopedPointer<QProcess> other(b.start(display, arguments));
    const QString otherWindow = UpdaterInstall::waitForMainWindow(display, *other);
    QVERIFY(!otherWindow.isEmpty());
    QTRY_COMPARE(topWindow(), otherWindow);

    expectHandOver(a, firstWindow, 2);

    QVERIFY(stopProcess(*first));
    QVERIFY(stopProcess(*other));
}

// The guard's name follows from the updater's path and the user's home directory. Another user
// listens under it in the shared temporary directory before the updater starts: the updater must
// neither hand over to that process (and exit without a window) nor tell it anything.
void TestSecondInstance::socketOfAnotherUserUnderTheNameIsIgnored()
{
    const QString unavailable = OtherUser::unavailableReason();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    UpdaterInstall a;
    QVERIFY(a.isValid());
    const QString sharedName = QDir::cleanPath(QDir::tempPath()) + '/' + a.guardName();
    QFile::remove(sharedName);
    QScopedPointer<QProcess> other(OtherUser::listenOnSocket(sharedName));
    QTRY_VERIFY(other->peek(64).contains("listening"));

    QScopedPointer<QProcess> first(a.start(display, arguments));
    const QString firstWindow = UpdaterInstall::waitForMainWindow(display, *first);
    QVERIFY2(!firstWindow.isEmpty(), first->readAllStandardError().constData());
    // The guard still works between the user's own updaters.
    expectHandOver(a, firstWindow, 1);

    QVERIFY(stopProcess(*first));
    const QStringList heard = OtherUser::stopListening(*other);
    QFile::remove(sharedName);
    QCOMPARE(heard, QStringList());
}

QTEST_GUILESS_MAIN(TestSecondInstance)
#include "tst_secondinstance.moc"
