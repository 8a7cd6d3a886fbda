#include <QtTest>

#include <QProcess>
#include <QScopedPointer>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "fileops/journal/replacejournal.h"
#include "fileops/journal/rollbackdatalist.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/testfiles.h"
#include "support/testpaths.h"
#include "support/testuser.h"
#include "support/treesnapshot.h"
#include "support/udpresponder.h"
#include "support/updaterinstall.h"
#include "support/windowcloser.h"
#include "support/xvfbdisplay.h"

// Starts the real updater binary as a user would, on an X display, from an installation
// directory of its own, as the ordinary user it belongs to: what it does before any run, what it
// ends with, and the log it leaves.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void rejectedCommandLineShowsErrorAndExitsWithOne();
    void exitStatusOnceTheWindowCloses_data();
    void exitStatusOnceTheWindowCloses();
    void interruptedReplacementIsWholeBeforeStart();

private:
    // Answers every message box the updater shows until none is left: Return, and Yes to a question.
    void answerBoxes();
    // The run log in stateDir (XDG_STATE_HOME) of the updater's start.
    static QString runLog(const QString& stateDir);

    XvfbDisplay display;
};

static const int releaseVersion = 9;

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

void TestStartup::answerBoxes()
{
    // Until none has been seen for a while; a closed box stays as a hidden window, which is not one.
    QDeadlineTimer quiet(1500);
    QDeadlineTimer giveUp(30000);
    while (!quiet.hasExpired() && !giveUp.hasExpired()) {
        const QStringList boxes = display.run("xdotool", { "search", "--onlyvisible", "--name", "^(Error|Update|Question)$" })
                                      .split('\n', Qt::SkipEmptyParts);
        if (boxes.isEmpty()) {
            QTest::qWait(100);
            continue;
        }
        // The question has no default button: its "&Yes" takes the plain key, as the box's mnemonics do.
        const bool question = display.run("xdotool", { "getwindowname", boxes.first() }) == "Question";
        display.run("xdotool", { "windowfocus", "--sync", boxes.first(), "key", question ? "y" : "Return" });
        QTest::qWait(200);
        quiet.setRemainingTime(1500);
    }
}

QString TestStartup::runLog(const QString& stateDir)
{
    return QString::fromUtf8(TestFiles::readFile(stateDir + "/corvela-update/run-000001.log"));
}

void TestStartup::exitStatusOnceTheWindowCloses_data()
{
    QTest::addColumn<QString>("end"); // "fail": the product ini's signature is wrong; "succeed"; "cancel"
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("failed run") << "fail" << 3 << "Update cancelled";
    QTest::newRow("successful run") << "succeed" << 0 << "Update successfully finished";
    QTest::newRow("cancelled, answered Yes") << "cancel" << 0 << "User aborted update";
}

void TestStartup::exitStatusOnceTheWindowCloses()
{
    QFETCH(QString, end);
    QFETCH(int, status);
    QFETCH(QString, logLine);
    QTemporaryDir mirrorRoot;
    ReleaseBuilder release(mirrorRoot.path(), releaseVersion);
    release.addFile("client", "cv3client", TestFiles::pattern(end == "cancel" ? 4 * 1024 * 1024 : 200000, 1));
    release.addFile("client", "README.txt", "Corvela 3\n");
    QVERIFY(release.write());
    if (end == "fail") {
        const QString signature = mirrorRoot.filePath(QString::number(releaseVersion) + "/client_linux_amd64.ini.sig");
        QByteArray bytes = TestFiles::readFile(signature);
        QVERIFY(!bytes.isEmpty());
        bytes[bytes.size() / 2] = char(bytes.at(bytes.size() / 2) ^ 0x55);
        QVERIFY(TestFiles::writeFile(signature, bytes));
    }
    NginxServer nginx;
    // A cancelled run is still fetching when the user closes the window.
    QVERIFY2(nginx.start(mirrorRoot.path(), 1, end == "cancel" ? "limit_rate 100k;" : ""), qPrintable(nginx.errorLog()));
    UpdaterInstall install;
    QVERIFY(install.isValid());
    QVERIFY(TestFiles::writeFile(install.filePath("cv3client"), "old client\n"));
    QVERIFY(MirrorsIni::writeHttp(install.filePath("mirrors.ini"), { nginx.url(0) }));
    // The update host's port is held and never answers: the command line names the version.
    UdpResponder silentHost(QByteArray(), true, 17384);
    QVERIFY2(silentHost.isListening(), "UDP port 17384 is taken");

    QTemporaryDir tempRoot;
    QTemporaryDir ownState; // the updater's XDG_STATE_HOME when it runs as the test's own user
    const QString stateHome = install.userStateHome().isEmpty() ? ownState.path() : install.userStateHome();
    QScopedPointer<QProcess> updater(install.start(
        display, { "--nouser", "client_linux_amd64", QString::number(releaseVersion) }, "C",
        { "TMPDIR=" + tempRoot.path(), "XDG_STATE_HOME=" + stateHome }));
    const QString window = UpdaterInstall::waitForMainWindow(display, *updater);
    QVERIFY2(!window.isEmpty(), updater->readAllStandardError().constData());

    if (end == "cancel") {
        QTRY_VERIFY_WITH_TIMEOUT(runLog(stateHome).contains("Downloading"), 20000);
        QVERIFY(WindowCloser::close(display.display(), window));
        // "Are you sure you want to abort?": Yes.
        QTRY_VERIFY_WITH_TIMEOUT(!display.findWindows("^Question$").isEmpty(), 10000);
        answerBoxes();
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(runLog(stateHome).contains(logLine), 60000);
        answerBoxes();
        QCOMPARE(updater->state(), QProcess::Running); // the window waits for the user
        QVERIFY(WindowCloser::close(display.display(), window));
    }
    // It may have ended while the last box was being answered.
    QVERIFY(updater->state() == QProcess::NotRunning || updater->waitForFinished(20000));
    QCOMPARE(updater->exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater->exitCode(), status);
    QVERIFY(silentHost.requests().isEmpty());
    if (end == "succeed")
        QCOMPARE(TestFiles::readFile(install.filePath("cv3client")), release.installedFiles().value("cv3client"));
    else
        QCOMPARE(TestFiles::readFile(install.filePath("cv3client")), QByteArray("old client\n"));

    // The log of the run, in the user's state directory, private to the user.
    const QString log = runLog(stateHome);
    QVERIFY2(log.contains(logLine), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("Installing version %1 of client_linux_amd64 as the command line names; "
                                         "the update server is not asked")
                              .arg(releaseVersion)),
             qPrintable(log));
    QVERIFY(log.contains(QStringLiteral("Version asked: client_linux_amd64 %1, stable channel, starting by itself")
                             .arg(releaseVersion)));
    QVERIFY(log.contains("Starting update process"));
    const QStringList lines = log.split('\n', Qt::SkipEmptyParts);
    QVERIFY(lines.first().contains(" Corvela 3 Client Update started: "));
    const QRegularExpression stamped("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d) ");
    for (const QString& line : lines)
        QVERIFY2(stamped.match(line).hasMatch(), qPrintable(line));
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(stateHome + "/corvela-update/run-000001.log").constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    QCOMPARE(::stat(QFile::encodeName(stateHome + "/corvela-update").constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0700));
}

void TestStartup::interruptedReplacementIsWholeBeforeStart()
{
    UpdaterInstall install;
    QVERIFY(install.isValid());
    QVERIFY(TestFiles::writeFile(install.filePath("readme.txt"), "readme 1"));
    QVERIFY(TestFiles::writeFile(install.filePath("lib/libvoice.so"), "voice 1"));
    const QMap<QString, QString> before = TreeSnapshot::of(install.path());

    // Cut off in the middle of the replacement step, as the power-cut rig leaves it: a new
    // directory and file, readme.txt set aside and its replacement half written.
    {
        ReplaceJournal journal;
        QVERIFY(journal.begin(install.filePath(ReplaceJournal::fileName())));
        RollbackDataList list;
        list.setJournal(&journal);
        RollbackData newDir(RollbackData::CreateDir, install.filePath("plugins"));
        QVERIFY(list.announce(newDir));
        QVERIFY(QDir(install.path()).mkdir("plugins"));
        RollbackData newFile(RollbackData::CreateFile, install.filePath("plugins/new.so"));
        QVERIFY(list.announce(newFile));
        QVERIFY(TestFiles::writeFile(install.filePath("plugins/new.so"), "ne"));
        RollbackData setAside(RollbackData::Rename, install.filePath("readme.txt"), install.filePath("_old_readme.txt"));
        QVERIFY(list.announce(setAside));
        QVERIFY(QFile::rename(install.filePath("readme.txt"), install.filePath("_old_readme.txt")));
        RollbackData replacement(RollbackData::CreateFile, install.filePath("readme.txt"));
        QVERIFY(list.announce(replacement));
        QVERIFY(TestFiles::writeFile(install.filePath("readme.txt"), "rea"));
    }
    QVERIFY(TreeSnapshot::of(install.path()) != before);

    QTemporaryDir tempRoot;
    QTemporaryDir ownState;
    const QString stateHome = install.userStateHome().isEmpty() ? ownState.path() : install.userStateHome();
    // Without --nouser: the window waits for Start, and nobody presses it.
    QScopedPointer<QProcess> updater(install.start(display, { "client_linux_amd64", QString::number(releaseVersion) },
                                                   "C",
                                                   { "TMPDIR=" + tempRoot.path(), "XDG_STATE_HOME=" + stateHome }));
    const QString window = UpdaterInstall::waitForMainWindow(display, *updater);
    QVERIFY2(!window.isEmpty(), updater->readAllStandardError().constData());
    QCOMPARE(TreeSnapshot::of(install.path()), before);
    QVERIFY(!QFileInfo::exists(install.filePath(ReplaceJournal::fileName())));
    QVERIFY(QDir(tempRoot.path()).isEmpty()); // no run has begun
    const QString log = runLog(stateHome);
    QVERIFY2(log.contains(" Interrupted file update rolled back: 4 change(s) undone\n"), qPrintable(log));

    QVERIFY(WindowCloser::close(display.display(), window));
    QVERIFY(updater->waitForFinished(20000));
    QCOMPARE(updater->exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater->exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
