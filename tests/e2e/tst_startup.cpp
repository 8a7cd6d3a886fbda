#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

#include "support/testpaths.h"
#include "support/xvfbdisplay.h"

// Starts the real updater binary as a user would, on an X display, from an installation
// directory of its own.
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
    QTemporaryDir install;
    QVERIFY(QFile::copy(TestPaths::updateBinary(), install.filePath("update")));
    QFile(install.filePath("update")).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QProcess updater;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display.display());
    env.remove("QT_QPA_PLATFORM");
    env.insert("LANG", "C");
    updater.setProcessEnvironment(env);
    updater.start(install.filePath("update"), { "foo" });
    QVERIFY(updater.waitForStarted());

    QStringList boxes;
    QTRY_VERIFY2_WITH_TIMEOUT(!(boxes = display.findWindows("^Error$")).isEmpty(),
                              qPrintable(QStringLiteral("no Error box; %1; updater state %2, stderr: %3")
                                             .arg(display.diagnostics())
                                             .arg(updater.state())
                                             .arg(QString::fromLocal8Bit(updater.readAllStandardError()))),
                              20000);
    QVERIFY(display.findWindows("^Corvela 3 Client Update$").isEmpty());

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
