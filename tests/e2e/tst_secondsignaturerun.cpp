// The real updater with the development Ed25519 key built in (tests/edkey-bin/update), started as
// the ordinary user on a private X display against releases of corvela-release served by nginx on
// loopback: a release with both signatures installs, also when minisign made the second one; the
// signed product ini of another version or type, one signed by another key, or one without a
// second signature is refused though its RSA signature is valid, the run log naming why.

#include <QtTest>

#include <QProcess>
#include <QScopedPointer>
#include <QTemporaryDir>

#include "crypto/releasesignature.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasetool.h"
#include "support/testfiles.h"
#include "support/testpaths.h"
#include "support/udpresponder.h"
#include "support/updaterinstall.h"
#include "support/windowcloser.h"
#include "support/xvfbdisplay.h"

namespace {

const QString type = QStringLiteral("client_linux_amd64");
const QString secretKey = QStringLiteral("/keys/dev-ed25519-secret.key");

// Starts the program with its standard input closed at once, so a program that reads input gets
// end of input instead of waiting, and gives it 60 s. Only a normal exit with code 0 counts as
// success; any other outcome logs the program, its arguments and its standard error, and returns
// false.
bool run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning() << program << arguments << process.readAllStandardError();
        return false;
    }
    return true;
}

// QFile::copy does not overwrite an existing file, so the target is removed first. If there is
// nothing to remove, the removal fails quietly and the copy still runs.
bool copyFile(const QString& from, const QString& to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

}

// Each data row serves a different version 2 product ini to the real updater. The test then checks
// the run log and which version of cv3client is left installed.
class TestSecondSignatureRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void releaseIsCheckedByTheRealUpdater_data();
    void releaseIsCheckedByTheRealUpdater();

private:
    // Presses Return on visible Error, Update or Question boxes until none has appeared for 1.5 s.
    void answerBoxes();

    XvfbDisplay display;
};

void TestSecondSignatureRun::initTestCase()
{
    QVERIFY2(display.isValid(), "no X display and Xvfb could not be started");
    QVERIFY2(QFileInfo(TestPaths::edKeyUpdateBinary()).isExecutable(), "tests/edkey-bin/update is not built");
    QVERIFY2(!QStandardPaths::findExecutable("minisign").isEmpty(), "minisign is not installed");
}

void TestSecondSignatureRun::answerBoxes()
{
    // Until none has been seen for a while; a closed box stays as a hidden window, which is not one.
    QDeadlineTimer quiet(1500);
    // Bounds the whole loop at 30 s, even if boxes keep appearing.
    QDeadlineTimer giveUp(30000);
    while (!quiet.hasExpired() && !giveUp.hasExpired()) {
        const QStringList boxes =
            display.run("xdotool", { "search", "--onlyvisible", "--name", "^(Error|Update|Question)$" })
                .split('\n', Qt::SkipEmptyParts);
        if (boxes.isEmpty()) {
            QTest::qWait(100);
            continue;
        }
        // Presses Return on the first box found; the next pass finds any box left after it.
        display.run("xdotool", { "windowfocus", "--sync", boxes.first(), "key", "Return" });
        QTest::qWait(200);
        // Each answered box starts another 1.5 s of waiting for a further one.
        quiet.setRemainingTime(1500);
    }
}

void TestSecondSignatureRun::releaseIsCheckedByTheRealUpdater_data()
{
    QTest::addColumn<QString>("served"); // what version 2's directory holds
    QTest::addColumn<QString>("logLine"); // in the run log; a refusal also ends "Update cancelled"
    QTest::addColumn<bool>("installs");

    // Only the first two rows install; every other row must end in a refusal whose log names the
    // given reason.
    QTest::newRow("both signatures") << "release" << "Update successfully finished" << true;
    QTest::newRow("second signature by minisign") << "minisign" << "Update successfully finished" << true;
    QTest::newRow("version 1 in version 2's directory")
        << "version 1" << "it was signed for version 1, this run asked for version 2" << false;
    QTest::newRow("other type") << "other type"
                                << "it was signed for type client_win32, this run asked for type client_linux_amd64"
                                << false;
    QTest::newRow("other key") << "other key" << "made with another key" << false;
    QTest::newRow("no second signature") << "missing" << "client_linux_amd64.ini.minisig is missing" << false;
}

void TestSecondSignatureRun::releaseIsCheckedByTheRealUpdater()
{
    QFETCH(QString, served);
    QFETCH(QString, logLine);
    QFETCH(bool, installs);

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString mirror = work.filePath("mirror");
    const QString key = TestPaths::sourceDir() + secretKey;
    // The two versions differ in both size and seed, so the final content of cv3client shows which
    // version is installed.
    QVERIFY(TestFiles::writeFile(work.filePath("v1/cv3client"), TestFiles::pattern(60000, 1)));
    QVERIFY(TestFiles::writeFile(work.filePath("v2/cv3client"), TestFiles::pattern(70000, 2)));
    QVERIFY(ReleaseTool::build(type, mirror, 1, work.filePath("v1"), { "--ed25519-key", key }));
    // For the minisign row, version 2 is built without the Ed25519 key, and its .minisig is made
    // by minisign below.
    const QStringList second = served == "minisign" ? QStringList() : QStringList { "--ed25519-key", key };
    QVERIFY(ReleaseTool::build(type, mirror, 2, work.filePath("v2"), second));
    const QString ini = mirror + "/2/" + type + ".ini";
    // The ini itself and its two signature files, copied together so the RSA signature stays valid
    // for the ini it comes with.
    const QStringList signedFiles = { "", ".sig", ".minisig" };
    if (served == "minisign") {
        QVERIFY(run("minisign", { "-S", "-s", key, "-m", ini, "-t",
                                  QString::fromUtf8(ReleaseSignature::trustedComment(type, 2, 1700000000)) }));
    } else if (served == "version 1") {
        // Version 1's ini and both its signatures replace version 2's: every signature is valid,
        // but they were made for version 1.
        for (const QString& suffix : signedFiles)
            QVERIFY(copyFile(mirror + "/1/" + type + ".ini" + suffix, ini + suffix));
    } else if (served == "other type") {
        // A release of another type, built from the same files with the same key into its own
        // mirror, supplies an ini whose signatures are valid for client_win32.
        QVERIFY(ReleaseTool::build("client_win32", work.filePath("other"), 2, work.filePath("v2"),
                                   { "--ed25519-key", key }));
        for (const QString& suffix : signedFiles)
            QVERIFY(copyFile(work.filePath("other/2/client_win32.ini") + suffix, ini + suffix));
    } else if (served == "other key") {
        // A fresh key pair, so the second signature is correct in form but cannot be checked with
        // the built-in key.
        QVERIFY(run(TestPaths::buildDir() + "/bin/corvela-release",
                    { "keygen", work.filePath("other.pub"), work.filePath("other.key") }));
        // The signature by the development key goes first, so the only .minisig served is the one
        // made with the other key.
        QVERIFY(QFile::remove(ini + ".minisig"));
        QVERIFY(run("minisign", { "-S", "-s", work.filePath("other.key"), "-m", ini, "-t",
                                  QString::fromUtf8(ReleaseSignature::trustedComment(type, 2, 1)) }));
    } else if (served == "missing") {
        // Only the second signature is removed; the RSA .sig is left untouched and still valid.
        QVERIFY(QFile::remove(ini + ".minisig"));
    }

    NginxServer nginx;
    QVERIFY2(nginx.start(mirror, 1), qPrintable(nginx.errorLog()));
    UpdaterInstall install;
    QVERIFY(install.isValid());
    // The twin with the Ed25519 key in place of the one without.
    QVERIFY(copyFile(TestPaths::edKeyUpdateBinary(), install.filePath("update")));
    // The copy is made executable as mode 0755 so the installation can start it.
    QVERIFY(QFile::setPermissions(install.filePath("update"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                  | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                                  | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                                  | QFileDevice::ExeOther));
    // The installation starts as exactly version 1's cv3client, which is what a refusal must leave
    // in place.
    QVERIFY(TestFiles::writeFile(install.filePath("cv3client"), TestFiles::pattern(60000, 1)));
    QVERIFY(MirrorsIni::writeHttp(install.filePath("mirrors.ini"), { nginx.url(0) }));
    // The update host's port is held and never answers: the command line names the version.
    UdpResponder silentHost(QByteArray(), true, 17384);
    QVERIFY2(silentHost.isListening(), "UDP port 17384 is taken");

    QTemporaryDir tempRoot;
    QTemporaryDir ownState;
    // Uses the installation's own state home for its user when it has one, and otherwise a
    // temporary directory of the test, so the run log's path is known in advance.
    const QString stateHome = install.userStateHome().isEmpty() ? ownState.path() : install.userStateHome();
    QScopedPointer<QProcess> updater(install.start(display, { "--nouser", type, "2" }, "C",
                                                   { "TMPDIR=" + tempRoot.path(), "XDG_STATE_HOME=" + stateHome }));
    const QString window = UpdaterInstall::waitForMainWindow(display, *updater);
    QVERIFY2(!window.isEmpty(), updater->readAllStandardError().constData());
    // The state home is fresh, so this run writes the first log.
    const QString logPath = stateHome + "/corvela-update/run-000001.log";
    const QString end = installs ? QStringLiteral("Update successfully finished") : QStringLiteral("Update cancelled");
    // The log's last line tells whether the run finished or was cancelled; boxes are answered and
    // the window closed only after it appears.
    QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readFile(logPath).contains(end.toUtf8()), 90000);
    answerBoxes();
    QVERIFY(WindowCloser::close(display.display(), window));
    // The process may already have exited when its window closed.
    QVERIFY(updater->state() == QProcess::NotRunning || updater->waitForFinished(20000));

    const QString log = QString::fromUtf8(TestFiles::readFile(logPath));
    QVERIFY2(log.contains(logLine), qPrintable(log));
    // After a refusal cv3client still holds version 1's bytes; after an install it holds version
    // 2's.
    QCOMPARE(TestFiles::readFile(install.filePath("cv3client")), TestFiles::pattern(installs ? 70000 : 60000, installs ? 2 : 1));
    if (!installs) {
        // Every refusal also names the failed Ed25519 check and the abort of the ini check.
        QVERIFY2(log.contains("Ed25519 signature check failed for "), qPrintable(log));
        QVERIFY2(log.contains("Could not verify the product ini file. Aborting"), qPrintable(log));
    }
}

QTEST_GUILESS_MAIN(TestSecondSignatureRun)
#include "tst_secondsignaturerun.moc"
