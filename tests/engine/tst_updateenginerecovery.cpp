/*
 * Tests how the update engine handles a replace journal left in the installation by an interrupted
 * replacement: it rolls the journalled changes back, or, once the step was committed, removes the
 * set-aside copies, and it does so whether or not the session's temporary directory is still
 * there. Each test starts from a fresh sandbox with two installed files. interruptReplacement
 * journals and half-performs four changes, and UpdateIniData::modify writes the session record.
 * startForVersion3 then initialises an engine run, and the test checks its messages, the installed
 * tree, the journal and the session directory. Further tests cover a full update after recovery,
 * an installation that cannot be written, the set-aside updater and recoverAtStart without any
 * run.
 */
#include <QtTest>

#include <QSettings>
#include <QTemporaryDir>

#include <memory>

#include "app/configuration.h"
#include "app/updateinidata.h"
#include "engine/updateengine.h"
#include "fileops/journal/replacejournal.h"
#include "fileops/journal/rollbackdatalist.h"
#include "support/enginerun.h"
#include "support/installsandbox.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/scratchmount.h"
#include "support/testfiles.h"
#include "support/treesnapshot.h"

// The engine's start after an updater was killed, or the power cut, while it replaced files: the
// replace journal in the installation is undone before anything else of the run happens, whatever
// became of the temporary directory.
class TestUpdateEngineRecovery : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sameVersionIsRolledBackThenResumed();
    void otherVersionIsRolledBackBeforeItsDirectoryGoes();
    void completedStepLosesItsSetAsideCopies();
    void untrustedSessionDirectoryIsNotRecovered();
    void temporaryDirectoryLostAtBootIsRecovered_data();
    void temporaryDirectoryLostAtBootIsRecovered();
    void runAfterRecoveryInstallsTheRelease();
    void unwritableInstallationStopsAtOnce_data();
    void unwritableInstallationStopsAtOnce();
    void setAsideUpdaterWaitsForTheRollback();
    void recoveryAtStartNeedsNoRun_data();
    void recoveryAtStartNeedsNoRun();

private:
    // The installation in the middle of a replacement, run with sessionDir as its temporary
    // directory: a new directory with a half-written file, readme.txt set aside and its
    // replacement half-written, all journalled at journalPath (by default, in the installation).
    void interruptReplacement(const QString& sessionDir, bool committed = false,
                              QString journalPath = QString());
    QString installed(const QString& rel) const { return install + QLatin1Char('/') + rel; }
    QMap<QString, QString> installedTree() const;
    // The next start of the updater for version 3: an engine run, initialised, that logs what the
    // engine reports (also later); null if initialize() failed.
    std::unique_ptr<EngineRun> startForVersion3();

    InstallSandbox* sandbox = nullptr;
    QString install;
    QString systemTemp;
};

// Every test starts from the same two installed files. mirrors.ini gives the engine a mirror list;
// only runAfterRecoveryInstallsTheRelease replaces it with a server that actually answers.
void TestUpdateEngineRecovery::init()
{
    sandbox = new InstallSandbox;
    QVERIFY(sandbox->isValid());
    install = sandbox->installDir();
    systemTemp = sandbox->tempDir();
    QVERIFY(MirrorsIni::writeHttp(install + "/mirrors.ini", { "http://127.0.0.1:9/" }));
    QVERIFY(TestFiles::writeFile(installed("readme.txt"), "readme 1"));
    QVERIFY(TestFiles::writeFile(installed("lib/libvoice.so"), "voice 1"));
}

void TestUpdateEngineRecovery::cleanup()
{
    delete sandbox;
    sandbox = nullptr;
}

// update.ini and mirrors.ini are left out because the session record and the mirror list are the
// engine's bookkeeping, not content that a rollback has to restore. That lets a tree taken before
// interruptReplacement be compared with the tree after recovery.
QMap<QString, QString> TestUpdateEngineRecovery::installedTree() const
{
    QMap<QString, QString> tree = TreeSnapshot::of(install);
    tree.remove("update.ini");
    tree.remove("mirrors.ini");
    return tree;
}

// initialize() is where the journal is recovered and the session record is read. A failure returns
// null, so callers stop at QVERIFY(run).
std::unique_ptr<EngineRun> TestUpdateEngineRecovery::startForVersion3()
{
    auto run = std::make_unique<EngineRun>(3);
    if (!run->initialize())
        return nullptr;
    return run;
}

// Each change is announced to the journal before it is carried out, so the journal covers every
// change that exists at any point where the process could be killed. Four entries are journalled,
// which is why a rollback reports "4 change(s) undone". The content is written short ("ne",
// "read") to stand for a half-written file. With committed set, the journal is committed, and only
// the one Rename leaves a set-aside file, which is why completion reports "1 set-aside file(s)
// removed".
void TestUpdateEngineRecovery::interruptReplacement(const QString& sessionDir, bool committed,
                                                    QString journalPath)
{
    QVERIFY(QDir().mkpath(sessionDir));
    // By default the journal is placed in the installation, away from sessionDir, which is why
    // later tests can delete sessionDir and still expect recovery.
    if (journalPath.isEmpty())
        journalPath = ReplaceJournal::installationPath();
    ReplaceJournal journal;
    QVERIFY(journal.begin(journalPath));
    RollbackDataList list;
    list.setJournal(&journal);
    // QVERIFY inside the lambda returns from the lambda only. A failed announce is recorded
    // against the test, and the steps after it still run.
    const auto step = [&](RollbackData entry) { QVERIFY(list.announce(entry)); };

    step(RollbackData(RollbackData::CreateDir, installed("plugins")));
    QVERIFY(QDir(install).mkdir("plugins"));
    step(RollbackData(RollbackData::CreateFile, installed("plugins/new.so")));
    QVERIFY(TestFiles::writeFile(installed("plugins/new.so"), committed ? "new" : "ne"));
    step(RollbackData(RollbackData::Rename, installed("readme.txt"), installed("_old_readme.txt")));
    QVERIFY(QFile::rename(installed("readme.txt"), installed("_old_readme.txt")));
    step(RollbackData(RollbackData::CreateFile, installed("readme.txt")));
    QVERIFY(TestFiles::writeFile(installed("readme.txt"), committed ? "readme 2" : "read"));
    if (committed)
        QVERIFY(journal.commit());
}

// The record names version 3, the same version the run is for. The session is therefore resumed
// after the rollback: the run keeps previous as its tempDir and reaches Ready. The exact message
// list shows that the rollback comes before the session is looked at.
void TestUpdateEngineRecovery::sameVersionIsRolledBackThenResumed()
{
    const QMap<QString, QString> before = installedTree();
    const QString previous = systemTemp + "/corvela_temp_7";
    interruptReplacement(previous);
    UpdateIniData::modify(3, previous, "client_linux_amd64");

    const std::unique_ptr<EngineRun> run = startForVersion3();
    QVERIFY(run);
    QCOMPARE(run->messages(), (QStringList { "Interrupted file update rolled back: 4 change(s) undone",
                                        "Previous update session for v. 3 found" }));
    QCOMPARE(installedTree(), before);
    QVERIFY(!QFileInfo::exists(ReplaceJournal::installationPath()));
    QCOMPARE(run->configuration().tempDir, previous);
    QCOMPARE(run->engine().engineState(), UpdateEngine::Ready);
}

// The record names version 2, so the old session is discarded. The message order shows the
// rollback finishes before the cleanup message for that session's directory, and afterwards the
// directory is gone.
void TestUpdateEngineRecovery::otherVersionIsRolledBackBeforeItsDirectoryGoes()
{
    const QMap<QString, QString> before = installedTree();
    const QString previous = systemTemp + "/corvela_temp_4";
    interruptReplacement(previous);
    UpdateIniData::modify(2, previous, "client_linux_amd64");

    const std::unique_ptr<EngineRun> run = startForVersion3();
    QVERIFY(run);
    QCOMPARE(run->messages(), (QStringList { "Interrupted file update rolled back: 4 change(s) undone",
                                        "Cleanup previous session (v. 2, " + previous + ") files...", "Ok" }));
    QCOMPARE(installedTree(), before);
    QVERIFY(!QFileInfo::exists(previous));
}

// A committed journal is completed instead of undone: the new readme.txt and plugins/new.so stay,
// and only the set-aside _old_readme.txt is removed.
void TestUpdateEngineRecovery::completedStepLosesItsSetAsideCopies()
{
    const QString previous = systemTemp + "/corvela_temp_7";
    interruptReplacement(previous, true);
    UpdateIniData::modify(3, previous, "client_linux_amd64");

    const std::unique_ptr<EngineRun> run = startForVersion3();
    QVERIFY(run);
    QCOMPARE(run->messages().first(), QString("Interrupted file update completed: 1 set-aside file(s) removed"));
    QVERIFY(!QFileInfo::exists(installed("_old_readme.txt")));
    QCOMPARE(TestFiles::readFile(installed("readme.txt")), QByteArray("readme 2"));
    QCOMPARE(TestFiles::readFile(installed("plugins/new.so")), QByteArray("new"));
}

void TestUpdateEngineRecovery::untrustedSessionDirectoryIsNotRecovered()
{
    // The record names a symbolic link: whatever lies behind it is not ours to act on, also not a
    // journal where older versions kept it.
    const QString real = sandbox->filePath("elsewhere");
    // The journal is put inside the real directory with ReplaceJournal::pathIn, not in the
    // installation, so the only way to reach it is through the linked session directory.
    interruptReplacement(real, false, ReplaceJournal::pathIn(real));
    const QMap<QString, QString> interrupted = installedTree();
    const QString link = systemTemp + "/corvela_temp_7";
    QVERIFY(QFile::link(real, link));
    UpdateIniData::modify(3, link, "client_linux_amd64");

    const std::unique_ptr<EngineRun> run = startForVersion3();
    QVERIFY(run);
    // No message mentions "Interrupted", the half-replaced tree is left exactly as it was, and the
    // journal behind the link still exists.
    QVERIFY(run->messages().filter("Interrupted").isEmpty());
    QCOMPARE(installedTree(), interrupted);
    QVERIFY(QFileInfo::exists(ReplaceJournal::pathIn(real)));
}

void TestUpdateEngineRecovery::temporaryDirectoryLostAtBootIsRecovered_data()
{
    // Three rows: an interrupted or a completed step with the record kept, and an interrupted step
    // with no record at all.
    QTest::addColumn<bool>("recordKept"); // the session record still names the vanished directory
    QTest::addColumn<bool>("committed");

    QTest::newRow("record kept, step interrupted") << true << false;
    QTest::newRow("no record, step interrupted") << false << false;
    QTest::newRow("record kept, step complete") << true << true;
}

// The journal lies in the installation, so it is recovered even though the session directory it
// belonged to is gone, with or without a record naming that directory.
void TestUpdateEngineRecovery::temporaryDirectoryLostAtBootIsRecovered()
{
    QFETCH(bool, recordKept);
    QFETCH(bool, committed);
    const QMap<QString, QString> before = installedTree();
    const QString previous = systemTemp + "/corvela_temp_7";
    interruptReplacement(previous, committed);
    if (recordKept)
        QVERIFY(UpdateIniData::modify(3, previous, "client_linux_amd64"));
    // The power cut: the boot empties the temporary directory.
    QVERIFY(QDir(previous).removeRecursively());

    const std::unique_ptr<EngineRun> run = startForVersion3();
    QVERIFY(run);
    QVERIFY(!QFileInfo::exists(ReplaceJournal::installationPath()));
    if (committed) {
        QCOMPARE(run->messages().first(), QString("Interrupted file update completed: 1 set-aside file(s) removed"));
        QCOMPARE(TestFiles::readFile(installed("readme.txt")), QByteArray("readme 2"));
        QVERIFY(!QFileInfo::exists(installed("_old_readme.txt")));
    } else {
        QCOMPARE(run->messages().first(), QString("Interrupted file update rolled back: 4 change(s) undone"));
        QCOMPARE(installedTree(), before);
    }
}

// A release for version 3 is served by nginx. The run first rolls back the interrupted step, then
// downloads and installs everything. The expected tree is built from the release's installed files
// (MD5 of each) plus the two directories, marked "dir". After a finished run, the old session
// directory no longer exists.
void TestUpdateEngineRecovery::runAfterRecoveryInstallsTheRelease()
{
    QTemporaryDir mirrorRoot;
    ReleaseBuilder release(mirrorRoot.path(), 3);
    release.addFile("client", "readme.txt", "readme 2");
    release.addFile("client", "plugins/new.so", "new");
    release.addCompressed("client", "lib/libvoice.so.gz", QByteArray(100000, 'v'), "lib/libvoice.so");
    QVERIFY(release.write());
    NginxServer nginx;
    QVERIFY2(nginx.start(mirrorRoot.path()), qPrintable(nginx.errorLog()));
    QVERIFY(MirrorsIni::writeHttp(install + "/mirrors.ini", { nginx.url(0) }));

    const QString previous = systemTemp + "/corvela_temp_7";
    interruptReplacement(previous);
    UpdateIniData::modify(3, previous, "client_linux_amd64");

    const std::unique_ptr<EngineRun> run = startForVersion3();
    QVERIFY(run);
    QVERIFY(run->startUpdate());
    QVERIFY(run->waitForEnd(30000));
    QVERIFY2(run->finished(), qPrintable(run->log()));
    QCOMPARE(run->messages().first(), QString("Interrupted file update rolled back: 4 change(s) undone"));

    QMap<QString, QString> expected;
    expected.insert("lib", "dir");
    expected.insert("plugins", "dir");
    const QMap<QString, QByteArray> files = release.installedFiles();
    for (auto it = files.begin(); it != files.end(); ++it)
        expected.insert(it.key(), TestFiles::md5Hex(it.value()));
    QCOMPARE(installedTree(), expected);
    QVERIFY(!QFileInfo::exists(previous));
}

void TestUpdateEngineRecovery::unwritableInstallationStopsAtOnce_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("expected"); // %I: the installation
    QTest::newRow("update.ini is a directory: no session record can be saved")
        << "record" << "Cannot write the session record %I/update.ini: Is a directory; nothing was downloaded";
    QTest::newRow("installation on a read-only mount")
        << "read-only" << "Cannot write in the installation %I: Read-only file system; nothing was downloaded";
}

// Two faults are tested: update.ini as a directory, and a read-only mount of the installation. The
// read-only case is skipped where ScratchMount cannot mount.
void TestUpdateEngineRecovery::unwritableInstallationStopsAtOnce()
{
    // Found out at the start, not once the whole release has been fetched; and no temporary
    // directory is left behind by any number of attempts.
    QFETCH(QString, fault);
    QFETCH(QString, expected);
    ScratchMount mount;
    if (fault == "record") {
        QVERIFY(QDir(install).mkdir("update.ini"));
    } else {
        if (!ScratchMount::unavailableReason().isEmpty())
            QSKIP(qPrintable(ScratchMount::unavailableReason()));
        QVERIFY2(mount.mountReadOnly(install), qPrintable(mount.errors()));
    }
    const QMap<QString, QString> before = installedTree();

    // A second attempt shows that a failed initialize leaves nothing behind for the next one to
    // pile onto.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EngineRun run(3);
        QVERIFY(!run.initialize());
        QVERIFY2(run.events().contains("fatal:" + QString(expected).replace("%I", install)), qPrintable(run.log()));
        QCOMPARE(installedTree(), before);
        // No entry matching corvela_temp_*, hidden ones included, may exist in the system
        // temporary directory, so the check fails before any session directory is created.
        QCOMPARE(QDir(systemTemp).entryList({ "corvela_temp_*" }, QDir::AllEntries | QDir::Hidden), QStringList());
    }
    QVERIFY(mount.unmount());
}

void TestUpdateEngineRecovery::setAsideUpdaterWaitsForTheRollback()
{
    // Killed after the updater itself was set aside and before its replacement was complete: the
    // set-aside copy is the only one, and the start must not delete it before the rollback.
    QVERIFY(TestFiles::writeFile(installed("update"), "updater 1"));
    const QString previous = systemTemp + "/corvela_temp_7";
    QVERIFY(QDir().mkpath(previous));
    {
        // This journal is announced to directly, not through RollbackDataList, and it is never
        // committed. The block ends with the updater renamed aside and its replacement
        // half-written as "upd".
        ReplaceJournal journal;
        QVERIFY(journal.begin(ReplaceJournal::installationPath()));
        QVERIFY(journal.announce(RollbackData(RollbackData::Rename, installed("update"), installed("_old_update"))));
        QVERIFY(QFile::rename(installed("update"), installed("_old_update")));
        QVERIFY(journal.announce(RollbackData(RollbackData::CreateFile, installed("update"))));
        QVERIFY(TestFiles::writeFile(installed("update"), "upd"));
    }
    UpdateIniData::modify(3, previous, "client_linux_amd64");

    // With an uncommitted journal naming _old_update, removeOldFiles must keep that file, because
    // it is the only full copy of the updater.
    UpdateEngine::removeOldFiles(install);
    QCOMPARE(TestFiles::readFile(installed("_old_update")), QByteArray("updater 1"));

    const std::unique_ptr<EngineRun> run = startForVersion3();
    QVERIFY(run);
    // Recovery renames _old_update back, so the updater's old content is in place and no set-aside
    // copy remains.
    QCOMPARE(TestFiles::readFile(installed("update")), QByteArray("updater 1"));
    QVERIFY(!QFileInfo::exists(installed("_old_update")));

    // After a completed step the set-aside copy is garbage again, and goes.
    QVERIFY(TestFiles::writeFile(installed("_old_update"), "updater 0"));
    {
        ReplaceJournal journal;
        // A journal that is begun and committed at once, with no entries, is enough for
        // removeOldFiles to treat _old_update as garbage again.
        QVERIFY(journal.begin(ReplaceJournal::installationPath()));
        QVERIFY(journal.commit());
    }
    UpdateEngine::removeOldFiles(install);
    QVERIFY(!QFileInfo::exists(installed("_old_update")));
}

void TestUpdateEngineRecovery::recoveryAtStartNeedsNoRun_data()
{
    QTest::addColumn<bool>("committed");
    QTest::newRow("step interrupted") << false;
    QTest::newRow("step complete") << true;
}

void TestUpdateEngineRecovery::recoveryAtStartNeedsNoRun()
{
    // The program's start, before any run is initialised: the installation is whole at once, and
    // the set-aside copies of an earlier completed run, which the journal does not name, go after
    // the recovery instead of waiting for the next start.
    QFETCH(bool, committed);
    const QMap<QString, QString> before = installedTree();
    const QString previous = systemTemp + "/corvela_temp_7";
    interruptReplacement(previous, committed);
    QVERIFY(UpdateIniData::modify(3, previous, "client_linux_amd64"));
    // The stale file sits under a prefix-named path that no journal entry names. It must still be
    // removed once recovery is done.
    QVERIFY(TestFiles::writeFile(installed("accessible/_old_libqtaccessiblewidgets.so"), "stale"));

    Configuration config;
    EngineRun::configureClient(config, 3);
    // The engine is built directly from a client configuration, with no EngineRun and no
    // initialize(), to exercise the program-start path alone.
    UpdateEngine engine(config, nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    engine.recoverAtStart();

    // Recovery alone does not move the engine out of Idle.
    QCOMPARE(engine.engineState(), UpdateEngine::Idle);
    QVERIFY(!QFileInfo::exists(ReplaceJournal::installationPath()));
    QVERIFY(!QFileInfo::exists(installed("accessible/_old_libqtaccessiblewidgets.so")));
    QVERIFY(!QFileInfo::exists(installed("_old_readme.txt")));
    QCOMPARE(messages.count(), 1);
    if (committed) {
        QCOMPARE(messages.at(0).at(0).toString(), QString("Interrupted file update completed: 1 set-aside file(s) removed"));
        QCOMPARE(TestFiles::readFile(installed("readme.txt")), QByteArray("readme 2"));
    } else {
        QCOMPARE(messages.at(0).at(0).toString(), QString("Interrupted file update rolled back: 4 change(s) undone"));
        QMap<QString, QString> whole = installedTree();
        // The accessible directory was created by this test after before was taken. Only its stale
        // file is expected to go, so it is dropped from the comparison.
        whole.remove("accessible");
        QCOMPARE(whole, before);
    }
    // The session stays for the run to resume.
    QVERIFY(QFileInfo::exists(previous));
    int version = 0;
    // The session record still names version 3, so the later run can resume the session.
    QVERIFY(UpdateIniData::get(&version, nullptr, nullptr));
    QCOMPARE(version, 3);

    // A second start finds nothing left to do.
    messages.clear();
    // The journal is gone after the first call, so a second call emits no message.
    engine.recoverAtStart();
    QCOMPARE(messages.count(), 0);
}

QTEST_GUILESS_MAIN(TestUpdateEngineRecovery)
#include "tst_updateenginerecovery.moc"
