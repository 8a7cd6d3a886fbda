#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "support/testpaths.h"
#include "support/testuser.h"
#include "support/updaterinstall.h"
#include "support/xvfbdisplay.h"

// Starts the real updater binary as a user would, on an X display, from an installation
// directory of its own, as the ordinary user it belongs to.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void rejectedCommandLineShowsErrorAndExitsWithOne();

private:
    XvfbDisplay display;
};

void TestStartup::initTestCase()
{
    QVERIFY2(display.isValid(), "no X display and Xvfb could not be started");
}

void TestStartup::rejectedCommandLineShowsErrorAndExitsWithOne()
{
    UpdaterInstall install;
    QVERIFY(install.isValid());
    QScopedPointer<QProcess> process(install.start(display, { "foo" }));
    QProcess& updater = *process;
    QVERIFY(updater.waitForStarted());

    QStringList boxes;
    QTRY_VERIFY2_WITH_TIMEOUT(!(boxes = display.findWindows("^Error$")).isEmpty(),
                              qPrintable(QStringLiteral("no Error box; %1; updater state %2, stderr: %3")
                                             .arg(display.diagnostics())
                                             .arg(updater.state())
                                             .arg(QString::fromLocal8Bit(updater.readAllStandardError()))),
                              20000);
    QVERIFY(display.findWindows("^Corvela 3 Client Update$").isEmpty());
    // The process with the box is the updater itself, run by the ordinary user, not by root.
    if (install.startsAsTestUser()) {
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(QStringLiteral("/proc/%1").arg(updater.processId())).constData(), &st), 0);
        QCOMPARE(st.st_uid, TestUser::uid());
        QCOMPARE(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(updater.processId())), install.filePath("update"));
    }

    const QString shot = TestPaths::buildDir() + "/screenshots/startup-rejected-command-line.png";
    QDir().mkpath(QFileInfo(shot).absolutePath());
    QVERIFY(display.screenshot(shot));

    int code = -1;
    display.run("xdotool", { "windowfocus", "--sync", boxes.first(), "key", "Return" }, &code);
    QCOMPARE(code, 0);
    QVERIFY(updater.waitForFinished(15000));
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), 1);
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
