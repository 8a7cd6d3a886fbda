/*
 * Tests the task that deletes a list of paths given relative to the configured application root:
 * one delete sub task per entry, each with an equal share of the parent progress range. Failed
 * deletions are silent, a cancel stops the remaining deletions, and a failed directory flush ends
 * the step with an error. A flush result from an earlier execution must not settle a later one.
 * The tests share two pieces of process-wide state, the application root and the injected fsync
 * faults, and cleanup resets both.
 */
#include <QtTest>

#include "app/configuration.h"
#include "fileops/filedeletelisttaskspecification.h"
#include "fileops/filedeletetaskspecification.h"
#include "support/durablequeuegate.h"
#include "support/fsyncfaults.h"
#include "support/spytexts.h"
#include "support/testfiles.h"

class TestFileDeleteListTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void emptyList();
    void deletesBelowTheRootAndIgnoresFailures();
    void cancelStopsFurtherDeletions();
    void failedDirectoryFlushFailsTheStep();
    void lateFlushResultOfAnEarlierExecutionIsIgnored();
};

void TestFileDeleteListTaskSpecification::cleanup()
{
    // QtTest calls cleanup after every test function, so a fault armed by one test cannot make a
    // later test's flush fail.
    FsyncFaults::disarm();
    Configuration::setAppRootPath(QString());
}

void TestFileDeleteListTaskSpecification::emptyList()
{
    QTemporaryDir root;
    Configuration::setAppRootPath(root.path());
    QList<QString> deleteList;
    // The list is empty, so the task's whole progress range of 0.05 is what getProgress must
    // report once it is done.
    FileDeleteListTaskSpecification task(&deleteList, nullptr, 0.05);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    // QTRY_VERIFY keeps processing events while it polls, which lets the asynchronous task run to
    // completion.
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Starting file deletes"));
    QCOMPARE(task.getProgress(), 0.05);
}

void TestFileDeleteListTaskSpecification::deletesBelowTheRootAndIgnoresFailures()
{
    QTemporaryDir root;
    Configuration::setAppRootPath(root.path());
    QVERIFY(TestFiles::writeFile(root.filePath(QStringLiteral("obsolete.txt")), "x"));
    QVERIFY(TestFiles::writeFile(root.filePath(QStringLiteral("plugins/_old_voice.so")), "x"));
    QVERIFY(TestFiles::writeFile(root.filePath(QStringLiteral("plugins/dir/inside")), "x"));
    QVERIFY(TestFiles::writeFile(root.filePath(QStringLiteral("keep.txt")), "x"));
    // Two entries cannot be deleted: missing.txt does not exist, and plugins/dir is a non-empty
    // directory. The test expects the step to finish anyway and to report neither failure.
    QList<QString> deleteList { QStringLiteral("obsolete.txt"), QStringLiteral("missing.txt"),
                                QStringLiteral("plugins/dir"),
                                QStringLiteral("plugins/_old_voice.so") };

    FileDeleteListTaskSpecification task(&deleteList, nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    QTRY_VERIFY(task.getState() != TaskSpecification::Running);

    const QList<TaskSpecification*>& subTasks = task.getAllSubTasks();
    QCOMPARE(subTasks.size(), 4);
    for (TaskSpecification* subTask : subTasks) {
        QVERIFY(qobject_cast<FileDeleteTaskSpecification*>(subTask));
        // A range of 1.0 split over four entries gives 1.0 / 4 = 0.25 per sub task.
        QCOMPARE(subTask->getParentProgressRange(), 0.25);
    }
    // Sub tasks keep the list order, so index 3 is the fourth entry. Its target is that entry
    // resolved against the root with QFileInfo(QDir, name).
    QCOMPARE(static_cast<FileDeleteTaskSpecification*>(subTasks.at(3))->getTargetPath(),
             QFileInfo(QDir(root.path()), QStringLiteral("plugins/_old_voice.so")).filePath());

    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    // Only the start message: failed deletions are silent.
    QCOMPARE(messages.count(), 1);
    QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("obsolete.txt"))));
    QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("plugins/_old_voice.so"))));
    QVERIFY(QFileInfo::exists(root.filePath(QStringLiteral("plugins/dir/inside"))));
    QVERIFY(QFileInfo::exists(root.filePath(QStringLiteral("keep.txt"))));
}

void TestFileDeleteListTaskSpecification::cancelStopsFurtherDeletions()
{
    QTemporaryDir root;
    Configuration::setAppRootPath(root.path());
    QList<QString> deleteList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") };
    for (const QString& name : deleteList)
        QVERIFY(TestFiles::writeFile(root.filePath(name), "x"));

    FileDeleteListTaskSpecification task(&deleteList, nullptr, 1.0);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    // The sub tasks already exist once execute() returns, since the first one is read here. When
    // it finishes, the whole task is canceled, so only "a" is deleted.
    connect(task.getAllSubTasks().first(), &TaskSpecification::finished, &task,
            &TaskSpecification::userCanceled);
    QTRY_COMPARE(canceled.count(), 1);

    QCOMPARE(task.getState(), TaskSpecification::UserCanceled);
    QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("a"))));
    QVERIFY(QFileInfo::exists(root.filePath(QStringLiteral("b"))));
    QVERIFY(QFileInfo::exists(root.filePath(QStringLiteral("c"))));
}

void TestFileDeleteListTaskSpecification::failedDirectoryFlushFailsTheStep()
{
    QTemporaryDir root;
    Configuration::setAppRootPath(root.path());
    QVERIFY(TestFiles::writeFile(root.filePath(QStringLiteral("obsolete.txt")), "x"));
    QVERIFY(TestFiles::writeFile(root.filePath(QStringLiteral("plugins/_old_voice.so")), "x"));
    // A directory that does not exist holds nothing to flush: no failure.
    QList<QString> deleteList { QStringLiteral("obsolete.txt"), QStringLiteral("plugins/_old_voice.so"),
                                QStringLiteral("gone/old.txt") };
    // canonicalFilePath resolves any symbolic links in the temporary path, so the fault names the
    // resolved directory. The expected message is built from the unresolved path instead.
    const QString plugins = QFileInfo(root.filePath(QStringLiteral("plugins"))).canonicalFilePath();
    FsyncFaults::failDirectory(plugins);

    FileDeleteListTaskSpecification task(&deleteList, nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    QTRY_COMPARE(canceled.count(), 1);

    // The removals happened, but they are not known to be durable: the step fails and says why.
    QCOMPARE(task.getState(), TaskSpecification::ErrorCanceled);
    QCOMPARE(texts(messages), (QStringList { QStringLiteral("Starting file deletes"),
                                             QStringLiteral("Could not flush '%1': Input/output error")
                                                 .arg(QFileInfo(root.filePath(QStringLiteral("plugins"))).filePath()) }));
    QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("obsolete.txt"))));
    QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("plugins/_old_voice.so"))));

    // This checks that the injected fault was actually hit, not merely armed.
    QVERIFY(FsyncFaults::failures() > 0);

    // Once the disk flushes again, a second run of the step succeeds.
    FsyncFaults::disarm();
    QSignalSpy finished(&task, &TaskSpecification::finished);
    // reset() is needed before a second execute(). The files are already gone, so this run only
    // has to flush, and missing entries do not fail it.
    task.reset();
    task.execute();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(task.getState(), TaskSpecification::Finished);
}

void TestFileDeleteListTaskSpecification::lateFlushResultOfAnEarlierExecutionIsIgnored()
{
    QTemporaryDir root;
    Configuration::setAppRootPath(root.path());
    QList<QString> deleteList;
    FileDeleteListTaskSpecification task(&deleteList, nullptr, 1.0);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    // Nothing to delete: the step goes straight to its flush, whose result comes back later.
    task.execute();
    // Even with nothing to delete, the task is still Running right after execute(), because the
    // flush result arrives later.
    QCOMPARE(task.getState(), TaskSpecification::Running);
    task.reset();
    // Per the comments here, the gate holds back the second execution's flush result, while the
    // first execution's result is left to arrive.
    DurableQueueGate gate;
    task.execute();

    // The first execution's flush result has arrived; the second execution's is held.
    QVERIFY(gate.waitReached());
    // The stale result from the first execution has been delivered, yet it neither finishes nor
    // cancels the task.
    QCOMPARE(task.getState(), TaskSpecification::Running);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(canceled.count(), 0);

    gate.open();
    // Opening the gate releases the current execution's result, which finishes the task exactly
    // once.
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(canceled.count(), 0);
    QCOMPARE(task.getState(), TaskSpecification::Finished);
}

QTEST_GUILESS_MAIN(TestFileDeleteListTaskSpecification)
#include "tst_filedeletelisttaskspecification.moc"
