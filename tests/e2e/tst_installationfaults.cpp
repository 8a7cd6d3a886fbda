#include <QtTest>

#include <QElapsedTimer>
#include <QScopedPointer>

#include <sys/stat.h>

#include "support/accesslog.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/scratchmount.h"
#include "support/stopprocess.h"
#include "support/testfiles.h"
#include "support/testuser.h"
#include "support/udpresponder.h"
#include "support/updaterinstall.h"
#include "support/xvfbdisplay.h"

// What a user meets when the installation or the temporary directory cannot take the release:
// the real updater, started with --nouser as the ordinary user, against a real nginx that logs
// every request. The run stops within seconds, before nginx has served any file of the release,
// and repeated attempts leave at most one temporary directory, the one they share.
class TestInstallationFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stopsBeforeTheRelease_data();
    void stopsBeforeTheRelease();

private:
    XvfbDisplay display;
};

static const int releaseVersion = 7;

void TestInstallationFaults::initTestCase()
{
    QVERIFY2(display.isValid(), "no X display and Xvfb could not be started");
    if (!TestUser::isAvailable())
        QSKIP(qPrintable(TestUser::unavailableReason()));
}

void TestInstallationFaults::stopsBeforeTheRelease_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("box");    // title of the box that says the run stopped
    QTest::addColumn<QString>("standardError"); // what the standard error says (%I: the installation); empty: nothing asked
    QTest::newRow("installation on a read-only mount")
        << "read-only" << "^Error$" << "Cannot write in the installation %I: Read-only file system; nothing was downloaded";
    QTest::newRow("installation of another user")
        << "root's" << "^Error$" << "Cannot write in the installation %I: Permission denied; nothing was downloaded";
    QTest::newRow("temporary directory too small") << "small tmpfs" << "^Update$" << "";
    QTest::newRow("two entries of the product ini for one file") << "shared destination" << "^Update$" << "";
}

void TestInstallationFaults::stopsBeforeTheRelease()
{
    QFETCH(QString, fault);
    QFETCH(QString, box);
    QFETCH(QString, standardError);

    QTemporaryDir mirrorRoot;
    ReleaseBuilder release(mirrorRoot.path(), releaseVersion);
    release.addFile("client", "cv3client", TestFiles::pattern(2 * 1024 * 1024, 1));
    release.addFile("client", "README.txt", "Corvela 3\n");
    if (fault == "shared destination") {
        release.addFile("client", "lib/libvoice.so", TestFiles::pattern(100000, 2));
        release.addCompressed("client", "lib/libvoice.so.gz", TestFiles::pattern(100000, 3), "lib/libvoice.so");
    }
    QVERIFY(release.write());
    QTemporaryDir logDir;
    const QString accessLog = logDir.filePath("access.log");
    NginxServer nginx;
    QVERIFY2(nginx.start(mirrorRoot.path(), 1, QStringLiteral("access_log %1;").arg(accessLog)),
             qPrintable(nginx.errorLog()));
    UdpResponder versionHost(QByteArray::number(releaseVersion) + "," + QByteArray::number(releaseVersion) + ",1",
                             false, 17384);
    QVERIFY2(versionHost.isListening(), "UDP port 17384 is taken");

    UpdaterInstall install;
    QVERIFY(install.isValid());
    QVERIFY(TestFiles::writeFile(install.filePath("cv3client"), "old client\n"));
    QVERIFY(MirrorsIni::writeHttp(install.filePath("mirrors.ini"), { nginx.url(0) }));
    QTemporaryDir tempRoot;
    QVERIFY(tempRoot.isValid());
    ScratchMount mount;
    if (fault == "read-only") {
        // The user's own installation, on a file system mounted read-only.
        QVERIFY(install.handOver());
        QVERIFY2(mount.mountReadOnly(install.path()), qPrintable(mount.errors()));
        install.setKeepOwnership(true);
    } else if (fault == "root's") {
        // Installed by root, readable by everybody; the user only runs it.
        QVERIFY(QFile::setPermissions(install.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                          | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                          | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                          | QFileDevice::ExeOther));
        install.setKeepOwnership(true);
    } else if (fault == "small tmpfs") {
        // Room for the product ini and its signature, not for the release.
        QVERIFY2(mount.mountTmpfs(tempRoot.path(), 256 * 1024), qPrintable(mount.errors()));
    }
    const QByteArray clientBefore = TestFiles::readFile(install.filePath("cv3client"));

    QStringList sessions;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        QScopedPointer<QProcess> updater(install.start(
            display, { "--nouser", "client_linux_amd64", QString::number(releaseVersion) }, "C",
            { "TMPDIR=" + tempRoot.path() }));
        // Collected as it comes: a failure text of the test must not swallow what is still to be checked.
        QByteArray errorOutput;
        connect(updater.data(), &QProcess::readyReadStandardError, this,
                [&] { errorOutput += updater->readAllStandardError(); });
        const QString window = UpdaterInstall::waitForMainWindow(display, *updater);
        QVERIFY2(!window.isEmpty(), errorOutput.constData());
        QElapsedTimer sinceShown;
        sinceShown.start();
        // The run begins two seconds after the window appears, and stops within a few more.
        QStringList boxes;
        // Visible ones only: the search ignores case, and the program's hidden leader window is called "update".
        const auto visibleBoxes = [&] {
            return display.run("xdotool", { "search", "--onlyvisible", "--name", box }).split('\n', Qt::SkipEmptyParts);
        };
        QTRY_VERIFY2_WITH_TIMEOUT(!(boxes = visibleBoxes()).isEmpty(),
                                  qPrintable(QStringLiteral("no box %1; stderr: %2")
                                                 .arg(box, QString::fromLocal8Bit(errorOutput))),
                                  20000);
        QVERIFY2(sinceShown.elapsed() < 10000, qPrintable(QString::number(sinceShown.elapsed())));
        if (box == "^Error$") {
            // A fatal error ends the program once its box is closed.
            QVERIFY(display.pressKey(boxes.first(), "Return"));
            QVERIFY(updater->waitForFinished(15000));
            QCOMPARE(updater->exitCode(), 2);
            errorOutput += updater->readAllStandardError();
            const QString text = QString::fromLocal8Bit(errorOutput);
            QVERIFY2(text.contains(QString(standardError).replace("%I", install.path())), qPrintable(text));
        } else {
            // The window stays after a failed run; the user closes it.
            QVERIFY(stopProcess(*updater, 15000));
        }
        const QStringList asked = AccessLog::requests(accessLog);
        for (const QString& path : asked)
            QVERIFY2(!path.startsWith(QStringLiteral("/%1/client/").arg(releaseVersion)), qPrintable(asked.join(' ')));
        if (box == "^Error$")
            QCOMPARE(asked, QStringList());
        else
            QVERIFY2(asked.contains(QStringLiteral("/%1/client_linux_amd64.ini").arg(releaseVersion)),
                     qPrintable(asked.join(' ') + QLatin1Char('\n') + QString::fromLocal8Bit(errorOutput)));
        QCOMPARE(TestFiles::readFile(install.filePath("cv3client")), clientBefore);
        const QStringList now = QDir(tempRoot.path()).entryList({ "corvela_temp_*" }, QDir::Dirs | QDir::Hidden);
        if (attempt == 1)
            sessions = now;
        // Nothing, or the one session directory that every attempt of this version uses.
        QCOMPARE(now, sessions);
        QVERIFY(now.size() <= (box == "^Error$" ? 0 : 1));
    }
    QVERIFY(mount.unmount());
}

QTEST_GUILESS_MAIN(TestInstallationFaults)
#include "tst_installationfaults.moc"
