#include <QtTest>

#include <QDirIterator>
#include <QRandomGenerator>
#include <QScopedPointer>
#include <QThread>

#include "app/configuration.h"
#include "fileops/journal/replacejournal.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/stopprocess.h"
#include "support/testenvironment.h"
#include "support/testfiles.h"
#include "support/testpaths.h"
#include "support/testuser.h"
#include "support/treesnapshot.h"
#include "support/udpresponder.h"
#include "support/updaterinstall.h"
#include "support/xvfbdisplay.h"

// Crash convergence: the real updater, started with "--nouser TYPE VERSION" on a generated
// signed release served by nginx on loopback, is killed with SIGKILL at random moments spread
// over the five steps of its run and started again with the same version each time. After the
// final, successful run the installation must be exactly the release (plus the user's own
// files), with no set-aside copy left but those of the updater's own files, and nothing outside
// the installation changed.
//
// Each round starts from the old installation and kills one run in each step, in order. The suite
// runs one round on a small release; scripts/crashsoak.sh runs the long soak through the
// environment: CORVELA_SOAK_KILLS (5), CORVELA_SOAK_FILES (40), CORVELA_SOAK_SEED (random).
class TestCrashSoak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedRunsConverge();

private:
    enum Observed { BeforeRun, Step1, Step2, Step3, Step4, Step5, AfterRun, ObservedCount };

    struct Totals
    {
        int kills = 0;
        int recoveries = 0;
        int journalRecoveries = 0; // starts that rolled back or completed a replace journal
        int differences = 0;
        int strayTempDirs = 0;
        int byStep[ObservedCount] = {};
        QStringList report;
    };

    void buildRelease();
    void writeOldInstallation(const UpdaterInstall& install) const;
    void runRound(int kills, Totals& totals);
    // What is known of one started updater.
    struct Run
    {
        QElapsedTimer clock;       // since the start of the process
        qint64 autoStart = -1;     // when "--nouser" starts the run: two seconds after the window
        qint64 logStart = 0;       // the mirror's access log before this run
        qint64 bytesAtStart = 0;   // downloads in the session directory before this run
        bool staleJournal = false; // the killed run's journal, until this run has undone it
        bool iniAtStart = false;   // the product ini and its signature were downloaded before
    };

    // Waits for the moment to kill the run in the given step; false if the updater never got
    // there.
    bool waitForKillMoment(int step, QProcess& updater, const UpdaterInstall& install, Run& run);
    Observed observe(const UpdaterInstall& install, Run& run) const;
    bool newJournal(Run& run, bool* committed = nullptr, int* lines = nullptr) const;
    int compareInstallation(const UpdaterInstall& install, QStringList& report) const;

    // The session directory that the record names; the last one named once the record is gone.
    QString sessionDir() const;
    qint64 sessionBytes() const;
    int journalLines(bool* committed) const;
    int setAsideCount(const QString& root) const;
    QByteArray accessLogSince(qint64 offset) const;
    static bool recordPresent(const UpdaterInstall& install);

    XvfbDisplay display;
    QTemporaryDir mirrorRoot;
    QTemporaryDir decoy; // outside the installation: must stay as it is
    QScopedPointer<NginxServer> nginx;
    QScopedPointer<ReleaseBuilder> release;
    QScopedPointer<QTemporaryDir> tempRoot;
    QString installPath;
    mutable QString lastSession;
    QRandomGenerator random;
    QMap<QString, QByteArray> oldFiles;   // the installation before the update, besides the updater
    QStringList deleted;                  // what the release deletes
    int announcements = 0;                // journal records of a complete replace step
    qint64 downloadBytes = 0;
    int fileCount = 40;
};

static const int soakVersion = 42;
static const char* const soakType = "client_linux_amd64";

void TestCrashSoak::initTestCase()
{
    QVERIFY2(display.isValid(), "no X display and Xvfb could not be started");
    fileCount = qMax(8, TestEnvironment::intValue("CORVELA_SOAK_FILES", 40));
    const quint32 seed =
        quint32(TestEnvironment::intValue("CORVELA_SOAK_SEED", int(QRandomGenerator::global()->bounded(1 << 30))));
    random.seed(seed);
    qInfo("crash soak: seed %u, %d files", seed, fileCount);
    buildRelease();
    QVERIFY(release->write());

    // The product ini comes slowly, so that the first step lasts long enough to be hit; the files
    // come fast enough for a short soak, slow enough for kills in the middle of the download.
    nginx.reset(new NginxServer);
    const QString logFile = mirrorRoot.filePath("access.log");
    // About a second for the product ini, whatever its size.
    const qint64 iniRate = qMax<qint64>(2048, release->iniText().size());
    QVERIFY2(nginx->start(mirrorRoot.path(), 1,
                          "access_log " + logFile + ";\n"
                          "    location ~ \\.ini$ { limit_rate " + QString::number(iniRate) + "; }\n"
                          "    location / { limit_rate 1m; }"),
             qPrintable(nginx->errorLog()));
}

void TestCrashSoak::buildRelease()
{
    release.reset(new ReleaseBuilder(mirrorRoot.filePath("mirror"), soakVersion, soakType));
    const auto content = [this](int size, bool compressible) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            bytes[i] = compressible ? "corvela voice chat\n"[i % 19] ^ char(random.bounded(2))
                                    : char(random.bounded(256));
        return bytes;
    };
    for (int i = 0; i < fileCount; ++i) {
        const QString dir = QStringLiteral("d%1%2").arg(i % 6).arg(i % 3 == 0 ? QStringLiteral("/sub%1").arg(i % 4) : QString());
        const QString path = dir + QStringLiteral("/f%1.bin").arg(i);
        // Mostly small files, every twentieth a big one, one empty.
        const int size = i == 5 ? 0 : i % 20 == 7 ? 400000 + int(random.bounded(600000)) : 1000 + int(random.bounded(40000));
        const bool packed = i % 3 == 1;
        const QByteArray data = content(size, packed);
        if (packed)
            release->addCompressed("client", path + ".gz", data, path);
        else
            release->addFile("client", path, data);
        // A quarter is installed already as it is, half in an older version, a quarter is new.
        if (i % 4 != 0)
            downloadBytes += packed ? ReleaseBuilder::gzip(data).size() : data.size();
        if (i % 4 == 0)
            oldFiles.insert(path, data);
        else if (i % 4 != 2)
            oldFiles.insert(path, "old version of " + path.toUtf8());
    }
    // One of the updater's own libraries: its set-aside copy may stay until the next start.
    release->addFile("client", "imageformats/libqgif.so", "new gif plugin");
    oldFiles.insert("imageformats/libqgif.so", "old gif plugin");
    for (int i = 0; i < 4; ++i) {
        const QString path = QStringLiteral("obsolete/o%1.txt").arg(i);
        release->addDelete(path);
        deleted << path;
        oldFiles.insert(path, "obsolete");
    }
    oldFiles.insert("user/settings.ini", "[user]\nnick=soak\n");
    oldFiles.insert("user/history.db", QByteArray(5000, 'h'));
}

void TestCrashSoak::writeOldInstallation(const UpdaterInstall& install) const
{
    for (auto it = oldFiles.begin(); it != oldFiles.end(); ++it)
        QVERIFY(TestFiles::writeFile(install.filePath(it.key()), it.value()));
    QVERIFY(MirrorsIni::writeHttp(install.filePath("mirrors.ini"), { nginx->url(0) + "/mirror" }));
}

// Read as text: the settings class would serve this process a cached copy of a file that another
// process keeps rewriting.
static QString recordedDir(const QString& iniPath, bool* present = nullptr)
{
    const QList<QByteArray> lines = TestFiles::readFile(iniPath).split('\n');
    bool inRecord = false;
    QString dir;
    if (present)
        *present = false;
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            inRecord = line == "[current]";
            if (inRecord && present)
                *present = true;
        } else if (inRecord && line.startsWith("dir=")) {
            dir = QString::fromUtf8(line.mid(4));
        }
    }
    return dir;
}

QString TestCrashSoak::sessionDir() const
{
    const QString dir = recordedDir(installPath + "/update.ini");
    if (!dir.isEmpty())
        lastSession = dir;
    return lastSession;
}

qint64 TestCrashSoak::sessionBytes() const
{
    qint64 total = 0;
    if (sessionDir().isEmpty())
        return 0;
    QDirIterator it(sessionDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString name = it.fileName();
        if (name != ReplaceJournal::fileName() && !name.endsWith(".ini") && !name.endsWith(".sig"))
            total += it.fileInfo().size();
    }
    return total;
}

int TestCrashSoak::journalLines(bool* committed) const
{
    const QByteArray text = TestFiles::readFile(ReplaceJournal::pathIn(installPath));
    if (committed)
        *committed = text.contains(" commit\n");
    return int(text.count('\n'));
}

int TestCrashSoak::setAsideCount(const QString& root) const
{
    int count = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        count += it.fileName().startsWith("_old_");
    }
    return count;
}

QByteArray TestCrashSoak::accessLogSince(qint64 offset) const
{
    QFile log(mirrorRoot.filePath("access.log"));
    if (!log.open(QIODevice::ReadOnly) || !log.seek(offset))
        return QByteArray();
    return log.readAll();
}

bool TestCrashSoak::recordPresent(const UpdaterInstall& install)
{
    bool present = false;
    recordedDir(install.filePath("update.ini"), &present);
    return present;
}

bool TestCrashSoak::newJournal(Run& run, bool* committed, int* lines) const
{
    const bool exists = QFileInfo::exists(ReplaceJournal::pathIn(installPath));
    if (!exists)
        run.staleJournal = false;
    if (!exists || run.staleJournal)
        return false;
    const int count = journalLines(committed);
    if (lines)
        *lines = count;
    return count > 0;
}

TestCrashSoak::Observed TestCrashSoak::observe(const UpdaterInstall& install, Run& run) const
{
    const bool begun = run.autoStart >= 0 && run.clock.elapsed() >= run.autoStart;
    if (!recordPresent(install))
        return begun ? AfterRun : BeforeRun;
    bool committed = false;
    if (newJournal(run, &committed))
        return committed ? Step5 : Step4;
    const QByteArray log = accessLogSince(run.logStart);
    if (!begun || (!run.iniAtStart && !log.contains(".sig ")))
        return Step1;
    if (sessionBytes() > run.bytesAtStart || log.contains("/client/"))
        return Step3;
    return Step2;
}

bool TestCrashSoak::waitForKillMoment(int step, QProcess& updater, const UpdaterInstall& install, Run& run)
{
    const auto alive = [&] { return updater.state() == QProcess::Running && run.clock.elapsed() < 60000; };
    const auto pause = [] { QThread::usleep(500); };
    const auto until = [&](qint64 at) {
        while (alive() && run.clock.elapsed() < at)
            pause();
    };

    // "--nouser" starts the run two seconds after the window shows.
    const QString window = UpdaterInstall::waitForMainWindow(display, updater);
    if (window.isEmpty())
        return false;
    run.autoStart = run.clock.elapsed() + 2000;
    const QString signature = sessionDir() + "/" + soakType + ".ini.sig";
    if (step == 1) {
        // A fresh session: the product ini arrives slowly.
        until(run.autoStart + 50 + random.bounded(1200));
        return alive();
    }
    until(run.autoStart);
    // A step may be over before it is seen; then the kill lands in a later one, or after the run.
    const auto over = [&] { return !QFileInfo::exists(sessionDir()) && !recordPresent(install); };
    if (step == 2) {
        while (alive() && !accessLogSince(run.logStart).contains(".sig ") && !QFileInfo::exists(signature)
               && !over())
            pause();
        until(run.clock.elapsed() + random.bounded(20));
        return alive();
    }
    if (step == 3) {
        // Somewhere in what is left to download.
        const qint64 target = run.bytesAtStart + 1
                              + qint64(random.bounded(1.0) * double(qMax<qint64>(0, downloadBytes - run.bytesAtStart)));
        while (alive() && sessionBytes() < target && !newJournal(run) && !over())
            pause();
        return alive();
    }
    bool committed = false;
    int lines = 0;
    if (step == 4) {
        // Header plus a random number of the step's records.
        const int target = 2 + int(random.bounded(qMax(1, announcements)));
        while (alive() && !(newJournal(run, &committed, &lines) && (lines >= target || committed)) && !over())
            pause();
        return alive();
    }
    while (alive() && !(newJournal(run, &committed) && committed) && !over())
        pause();
    const int target = int(random.bounded(setAsideCount(install.path()) + 1));
    while (alive() && setAsideCount(install.path()) > target && !over())
        pause();
    return alive();
}

int TestCrashSoak::compareInstallation(const UpdaterInstall& install, QStringList& report) const
{
    QMap<QString, QString> expected;
    for (auto it = oldFiles.begin(); it != oldFiles.end(); ++it)
        if (!deleted.contains(it.key()))
            expected.insert(it.key(), TestFiles::md5Hex(it.value()));
    const QMap<QString, QByteArray> released = release->installedFiles();
    for (auto it = released.begin(); it != released.end(); ++it)
        expected.insert(it.key(), TestFiles::md5Hex(it.value()));

    QMap<QString, QString> actual;
    const QMap<QString, QString> tree = TreeSnapshot::of(install.path());
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        const QString name = QFileInfo(it.key()).fileName();
        if (it.value() == "dir" || it.key() == "update" || it.key() == "update.ini" || it.key() == "mirrors.ini")
            continue;
        // The set-aside copies of the updater's own files go at its next start.
        if (name.startsWith("_old_") && Configuration::isSpecialFileName(name.mid(5)))
            continue;
        actual.insert(it.key(), it.value());
    }

    int differences = 0;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (!actual.contains(it.key())) {
            report << "lost: " + it.key();
            ++differences;
        } else if (actual.value(it.key()) != it.value()) {
            report << "torn or wrong: " + it.key();
            ++differences;
        }
    }
    for (auto it = actual.begin(); it != actual.end(); ++it) {
        if (!expected.contains(it.key())) {
            report << "left behind: " + it.key();
            ++differences;
        }
    }
    return differences;
}

void TestCrashSoak::runRound(int kills, Totals& totals)
{
    UpdaterInstall install;
    QVERIFY(install.isValid());
    writeOldInstallation(install);
    tempRoot.reset(new QTemporaryDir);
    installPath = install.path();
    lastSession.clear();
    const QStringList args { "--nouser", soakType, QString::number(soakVersion) };
    const QStringList env { "TMPDIR=" + tempRoot->path() };
    const QString logPath = mirrorRoot.filePath("access.log");

    // Journal records of the whole replace step: the new directories, then each file set aside
    // (if installed) and created.
    QSet<QString> newDirs;
    announcements = 0;
    const QMap<QString, QByteArray> released = release->installedFiles();
    for (auto it = released.begin(); it != released.end(); ++it) {
        if (oldFiles.value(it.key()) == it.value())
            continue;
        announcements += oldFiles.contains(it.key()) ? 2 : 1;
        for (QString dir = QFileInfo(it.key()).path(); dir != "." && !QFileInfo::exists(install.filePath(dir));
             dir = QFileInfo(dir).path())
            newDirs.insert(dir);
    }
    announcements += int(newDirs.size());

    bool previousKilled = false;
    QString sessionAtKill;
    for (int k = 0; k <= kills; ++k) {
        const bool last = k == kills;
        Run run;
        run.logStart = QFileInfo(logPath).size();
        run.bytesAtStart = sessionBytes();
        run.staleJournal = QFileInfo::exists(ReplaceJournal::pathIn(installPath));
        run.iniAtStart = !sessionDir().isEmpty() && QFileInfo::exists(sessionDir() + "/" + soakType + ".ini.sig");
        run.clock.start();
        QScopedPointer<QProcess> updater(install.start(display, args, "C", env));
        QVERIFY2(updater->state() == QProcess::Running, "the updater did not start");

        bool reached = false;
        if (!last) {
            const int step = 1 + k % 5;
            reached = waitForKillMoment(step, *updater, install, run);
            if (!reached) {
                QDir().mkpath(TestPaths::buildDir() + "/screenshots");
                display.screenshot(TestPaths::buildDir() + "/screenshots/crashsoak-failure.png");
                bool committed = false;
                const int lines = journalLines(&committed);
                updater->kill();
                updater->waitForFinished(10000);
                QStringList files;
                QDirIterator it(sessionDir(), QDir::Files, QDirIterator::Subdirectories);
                while (it.hasNext())
                    files << it.next();
                QFAIL(qPrintable(QString("run %1 (step %2) ended before its kill moment: journal %3 lines%4, "
                                         "%5 announcements, session files: %6, log: %7, stderr: %8")
                                     .arg(k)
                                     .arg(step)
                                     .arg(lines)
                                     .arg(committed ? " committed" : "")
                                     .arg(announcements)
                                     .arg(files.size())
                                     .arg(QString::fromLatin1(accessLogSince(run.logStart)).right(300) + " temp: "
                                          + QDir(tempRoot->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(',')
                                          + " ini: " + QString::fromUtf8(TestFiles::readFile(install.filePath("update.ini")))
                                          + " session: " + sessionDir())
                                     .arg(QString::fromLocal8Bit(updater->readAllStandardError()))));
            }
            const Observed seen = observe(install, run);
            updater->kill();
            sessionAtKill = recordPresent(install) ? sessionDir() : QString();
            QVERIFY(updater->waitForFinished(10000));
            QCOMPARE(updater->exitStatus(), QProcess::CrashExit);
            ++totals.kills;
            ++totals.byStep[seen];
        } else {
            // The final run: it ends by removing its session and record, then waits on the user.
            QElapsedTimer clock;
            clock.start();
            const QString window = UpdaterInstall::waitForMainWindow(display, *updater);
            QVERIFY2(!window.isEmpty(), "the final run showed no window");
            clock.restart();
            while (updater->state() == QProcess::Running && clock.elapsed() < 180000) {
                const bool begun = clock.elapsed() > 2500;
                if (begun && !recordPresent(install) && !QFileInfo::exists(sessionDir())) {
                    reached = true;
                    break;
                }
                QThread::msleep(5);
            }
            QVERIFY2(reached, qPrintable("the final run did not succeed: "
                                         + QString::fromLocal8Bit(updater->readAllStandardError())));
            // It may still hold the settings' lock file for the write just seen.
            QElapsedTimer settle;
            settle.start();
            while (QFileInfo::exists(install.filePath("update.ini.lock")) && settle.elapsed() < 5000)
                QThread::msleep(5);
            stopProcess(*updater);
        }
        // A start after a kill recovered if it carried the killed run's session (if it had got
        // as far as recording one) on to its own next moment, or to the end.
        if (previousKilled && reached && (sessionAtKill.isEmpty() || sessionDir() == sessionAtKill))
            ++totals.recoveries;
        previousKilled = !last;
        totals.journalRecoveries += int(updater->readAllStandardError().count("Interrupted file update"));
    }

    totals.differences += compareInstallation(install, totals.report);
    QVERIFY(!recordPresent(install));
    QVERIFY(!QFileInfo::exists(sessionDir()));
    // A run killed between making its directory and recording it leaves the empty directory.
    totals.strayTempDirs += int(QDir(tempRoot->path()).entryList({ "corvela_temp_*" }, QDir::Dirs).size());
}

void TestCrashSoak::killedRunsConverge()
{
    const int kills = qMax(1, TestEnvironment::intValue("CORVELA_SOAK_KILLS", 5));
    QVERIFY(TestFiles::writeFile(decoy.filePath("precious.txt"), "not the updater's"));
    QVERIFY(TestFiles::writeFile(decoy.filePath("d1/f1.bin"), "same name as a release file"));
    // The user's own, like the rest of his home: what the updater could change, not what it may not.
    if (TestUser::isAvailable())
        QVERIFY(TestUser::handOver(decoy.path()) && TestUser::openWayTo(decoy.path()));
    const QMap<QString, QString> outsideBefore = TreeSnapshot::of(decoy.path());
    const QMap<QString, QString> mirrorBefore = TreeSnapshot::of(mirrorRoot.filePath("mirror"));
    UdpResponder versionHost(QByteArray::number(soakVersion) + "," + QByteArray::number(soakVersion) + ",1", false,
                             17384);
    QVERIFY2(versionHost.isListening(), "UDP port 17384 is taken");

    Totals totals;
    QElapsedTimer clock;
    clock.start();
    for (int done = 0; done < kills;) {
        const int round = qMin(5, kills - done);
        runRound(round, totals);
        if (QTest::currentTestFailed())
            return;
        done += round;
    }
    if (TreeSnapshot::of(decoy.path()) != outsideBefore) {
        ++totals.differences;
        totals.report << "changed outside the installation: " + decoy.path();
    }
    if (TreeSnapshot::of(mirrorRoot.filePath("mirror")) != mirrorBefore) {
        ++totals.differences;
        totals.report << "changed outside the installation: the mirror";
    }

    const char* names[] = { "before the run", "step 1", "step 2", "step 3", "step 4", "step 5", "after the run" };
    QStringList spread;
    for (int i = 0; i < ObservedCount; ++i)
        spread << QString("%1: %2").arg(names[i]).arg(totals.byStep[i]);
    qInfo("crash soak: kills %d, recoveries %d, differences %d (%lld s)", totals.kills, totals.recoveries,
          totals.differences, clock.elapsed() / 1000);
    qInfo("crash soak: kills by observed step: %s", qPrintable(spread.join(", ")));
    qInfo("crash soak: starts that undid or completed a replace journal: %d", totals.journalRecoveries);
    qInfo("crash soak: empty temporary directories left by runs killed before recording them: %d",
          totals.strayTempDirs);
    for (const QString& line : std::as_const(totals.report))
        qInfo("crash soak: %s", qPrintable(line));

    QCOMPARE(totals.kills, kills);
    QCOMPARE(totals.recoveries, kills);
    QCOMPARE(totals.differences, 0);
}

QTEST_GUILESS_MAIN(TestCrashSoak)
#include "tst_crashsoak.moc"
