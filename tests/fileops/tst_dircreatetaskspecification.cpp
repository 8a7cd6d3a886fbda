/*
 * Tests DirCreateTaskSpecification, which creates a directory together with any missing ancestors
 * and records each one it creates as a CreateDir entry in an optional journal. It emits finished,
 * or canceled plus one message, and the test checks the end state and the journal. Each test
 * builds a tree in a QTemporaryDir, runs execute(), and waits until the state leaves Running. It
 * then checks the state, the message texts, the journal and the tree. The failure cases cover a
 * file in the way, a relative name with no existing top, a read-only mount and a failing fsync of
 * the parent directory; in each, nothing may be journalled that the task did not leave behind.
 */
#include <QtTest>

#include "fileops/dircreatetaskspecification.h"
#include "fileops/journal/rollbackdatalist.h"
#include "support/fsyncfaults.h"
#include "support/scratchmount.h"
#include "support/spytexts.h"
#include "support/testfiles.h"
#include "support/treesnapshot.h"

#include <sys/stat.h>
#include <unistd.h>

class TestDirCreateTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void createsMissingAncestorsOutermostFirst();
    void existingDirectoryIsNotJournalled();
    void fileInTheWay_data();
    void fileInTheWay();
    void nameWithoutDirectoryPart_data();
    void nameWithoutDirectoryPart();
    void trailingSeparator();
    void withoutJournal();
    void othersMayNotWriteWhateverTheUmask_data();
    void othersMayNotWriteWhateverTheUmask();
    void readOnlyInstallationSaysWhy();
    void unflushableParentFailsTheStep();
};

void TestDirCreateTaskSpecification::createsMissingAncestorsOutermostFirst()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkdir(QStringLiteral("a")));
    const QString target = root.filePath(QStringLiteral("a/b/c/d"));

    RollbackDataList journal;
    DirCreateTaskSpecification task(target, &journal, nullptr, 0.1);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    // QTRY_VERIFY polls with the event loop running, so a task that completes later through queued
    // work can reach an end state before the checks.
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);

    // Completes once the durable queue has made it.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    QCOMPARE(messages.count(), 0);
    QVERIFY(QFileInfo(target).isDir());

    // Only a/ existed, so the task makes three levels: b, then c, then d. It journals them in that
    // order, and a/ is absent from the list because it was already there.
    const QStringList expected { root.filePath(QStringLiteral("a/b")),
                                 root.filePath(QStringLiteral("a/b/c")),
                                 root.filePath(QStringLiteral("a/b/c/d")) };
    QStringList journalled;
    for (const RollbackData& entry : journal.entries()) {
        QCOMPARE(entry.getOperation(), RollbackData::CreateDir);
        journalled.append(entry.getFileName());
    }
    QCOMPARE(journalled, expected);

    // Undone newest first, innermost first: everything it made is gone, a/ stays.
    QVERIFY(journal.rollback(nullptr));
    QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("a/b"))));
    QVERIFY(QFileInfo(root.filePath(QStringLiteral("a"))).isDir());
}

void TestDirCreateTaskSpecification::existingDirectoryIsNotJournalled()
{
    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("x/y")));
    RollbackDataList journal;
    DirCreateTaskSpecification task(root.filePath(QStringLiteral("x/y")), &journal, nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    // A target that already exists gets no entry, so a later rollback leaves it in place.
    QVERIFY(journal.isEmpty());
    QCOMPARE(messages.count(), 0);
}

void TestDirCreateTaskSpecification::fileInTheWay_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("file");

    QTest::newRow("the target is a file") << "lib/plugins" << "lib/plugins";
    // In the second row the task would have to create plugins/codec/x below a regular file. The
    // message names that file, not the target.
    QTest::newRow("an ancestor is a file") << "lib/plugins/codec/x" << "lib/plugins";
}

void TestDirCreateTaskSpecification::fileInTheWay()
{
    QFETCH(QString, target);
    QFETCH(QString, file);
    QTemporaryDir root;
    QVERIFY(TestFiles::writeFile(root.filePath(file), "not a directory"));
    // The tree must equal this snapshot afterwards, so the failed task may not leave a partial
    // directory behind.
    const auto before = TreeSnapshot::of(root.path());

    RollbackDataList journal;
    DirCreateTaskSpecification task(root.filePath(target), &journal, nullptr, 1.0);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);

    QCOMPARE(canceled.count(), 1);
    QCOMPARE(task.getState(), TaskSpecification::ErrorCanceled);
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(),
             QStringLiteral("Could not create dir '%1' because it already exists and is not a dir")
                 .arg(root.filePath(file)));
    QVERIFY(journal.isEmpty());
    QCOMPARE(TreeSnapshot::of(root.path()), before);
}

void TestDirCreateTaskSpecification::nameWithoutDirectoryPart_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("bare name") << "corvela_newdir_7f3a";
    QTest::newRow("relative path whose top is missing") << "corvela_newdir_7f3a/sub";
}

void TestDirCreateTaskSpecification::nameWithoutDirectoryPart()
{
    QFETCH(QString, target);
    // Relative names resolve against the working directory; there must be nothing to find there.
    QTemporaryDir cwd;
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(cwd.path()));

    RollbackDataList journal;
    DirCreateTaskSpecification task(target, &journal, nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);
    // The working directory is process-wide. It is restored before the comparisons so that a
    // failing one does not leave the rest of the run inside the temporary directory.
    QDir::setCurrent(previous);

    QCOMPARE(task.getState(), TaskSpecification::ErrorCanceled);
    QCOMPARE(messages.count(), 1);
    // Names the task's own target, also when a higher level gave up.
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Could not create dir %1").arg(target));
    QVERIFY(journal.isEmpty());
    // An empty working directory shows that not even the top level of a relative target was
    // created.
    QVERIFY(QDir(cwd.path()).isEmpty());
}

void TestDirCreateTaskSpecification::trailingSeparator()
{
    QTemporaryDir root;
    RollbackDataList journal;
    DirCreateTaskSpecification task(root.filePath(QStringLiteral("n/m/")), &journal, nullptr, 1.0);
    task.execute();
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    QVERIFY(QFileInfo(root.filePath(QStringLiteral("n/m"))).isDir());
    QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("n/m/m"))));
    // Two entries, n and n/m. The trailing separator does not add a level, and the check above it
    // rules out a repeated n/m/m.
    QCOMPARE(journal.size(), 2);
}

void TestDirCreateTaskSpecification::withoutJournal()
{
    QTemporaryDir root;
    // A null journal only skips the recording; the directories are still made.
    DirCreateTaskSpecification task(root.filePath(QStringLiteral("p/q")), nullptr, nullptr, 1.0);
    task.execute();
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    QVERIFY(QFileInfo(root.filePath(QStringLiteral("p/q"))).isDir());
}

void TestDirCreateTaskSpecification::othersMayNotWriteWhateverTheUmask_data()
{
    QTest::addColumn<int>("umask");
    QTest::addColumn<int>("mode");
    // The first two rows both give 0755, so the task removes write for group and others whatever
    // the umask allows. The last row shows the umask still narrows further: 0755 & ~077 = 0700.
    QTest::newRow("permissive umask") << 0 << 0755;
    QTest::newRow("group-writable umask") << 002 << 0755;
    QTest::newRow("private umask") << 077 << 0700;
}

// A directory of the installation that others may write to lets them add or swap its files.
void TestDirCreateTaskSpecification::othersMayNotWriteWhateverTheUmask()
{
    QFETCH(int, umask);
    QFETCH(int, mode);
    QTemporaryDir root;
    DirCreateTaskSpecification task(root.filePath(QStringLiteral("p/q")), nullptr, nullptr, 1.0);
    // The umask is set after construction and restored after the wait, so only the directories
    // made during execute() see it.
    const mode_t previous = ::umask(mode_t(umask));
    task.execute();
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);
    ::umask(previous);
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    for (const QString& made : { root.filePath(QStringLiteral("p")), root.filePath(QStringLiteral("p/q")) }) {
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(made).constData(), &st), 0);
        // Masking with 07777 drops the file-type bits, which leaves the permission bits together
        // with setuid, setgid and sticky.
        QCOMPARE(int(st.st_mode & 07777), mode);
    }
}

void TestDirCreateTaskSpecification::readOnlyInstallationSaysWhy()
{
    // An empty reason means scratch mounts can be made here; otherwise the test is skipped with
    // that reason.
    const QString unavailable = ScratchMount::unavailableReason();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    QTemporaryDir root;
    const QString target = root.filePath(QStringLiteral("plugins"));
    ScratchMount mount;
    // With root read-only, creating plugins fails. The text after the colon in the expected
    // message is the system's error text for EROFS.
    QVERIFY(mount.mountReadOnly(root.path()));

    RollbackDataList journal;
    DirCreateTaskSpecification task(target, &journal, nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);
    // Unmounted before the comparisons, so a failing one does not return with the mount still in
    // place.
    QVERIFY(mount.unmount());

    QCOMPARE(task.getState(), TaskSpecification::ErrorCanceled);
    QCOMPARE(texts(messages), QStringList { QStringLiteral("unable to create dir %1: Read-only file system").arg(target) });
    QVERIFY(journal.isEmpty());
}

void TestDirCreateTaskSpecification::unflushableParentFailsTheStep()
{
    QTemporaryDir root;
    // The canonical path is used both to arm the fault and in the expected message, so the two
    // match the parent the task flushes.
    const QString parent = QFileInfo(root.path()).canonicalFilePath();
    const QString target = parent + QStringLiteral("/plugins");
    // Arms an fsync failure for the parent directory. After the wait the fault is disarmed, and
    // failures() > 0 shows it was actually hit, so the task failed for this reason and no other.
    FsyncFaults::failDirectory(parent);
    RollbackDataList journal;
    DirCreateTaskSpecification task(target, &journal, nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);
    FsyncFaults::disarm();
    QVERIFY(FsyncFaults::failures() > 0);

    // Nothing may be installed into a directory whose name a power cut could take away; the
    // directory stays journalled, so that a rollback removes it.
    QCOMPARE(task.getState(), TaskSpecification::ErrorCanceled);
    QCOMPARE(texts(messages), QStringList { QStringLiteral("Could not flush '%1': Input/output error").arg(parent) });
    // Exactly one entry: plugins was created before the flush of its parent failed.
    QCOMPARE(journal.size(), 1);
    QCOMPARE(journal.entries().first().getOperation(), RollbackData::CreateDir);
}

QTEST_GUILESS_MAIN(TestDirCreateTaskSpecification)
#include "tst_dircreatetaskspecification.moc"
