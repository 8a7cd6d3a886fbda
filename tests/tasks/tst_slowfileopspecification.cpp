/*
 * Drives PlainCopyTask through execute() and checks what it leaves behind: its final state, its
 * message and progress signals, the copied bytes and the entries it adds to a RollbackDataList
 * journal. The work finishes asynchronously, so every test waits with QTRY_VERIFY until ended()
 * reports a final state. The last test uses WatchedCopyTask and DurableQueueGate to hold the
 * journal's queue at chosen points. That way a result from an earlier execution reaches the task
 * after reset() and must be ignored.
 */
#include "fileops/journal/rollbackdata.h"
#include "fileops/journal/rollbackdatalist.h"
#include "fileops/durable/durablequeue.h"
#include "support/durablequeuegate.h"
#include "support/plaincopyop.h"
#include "support/testfiles.h"
#include "support/treesnapshot.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <functional>
#include <optional>

namespace {

// Tells the test when the work's result has come back, before the task acts on it.
class WatchedCopyTask : public PlainCopyTask
{
public:
    using PlainCopyTask::PlainCopyTask;
    // The hook runs before the base class handles the result, and the counter rises only after, so
    // a test that sees results == 1 knows the base handling is done.
    void runDone(bool result) override
    {
        if (beforeResult)
            beforeResult();
        PlainCopyTask::runDone(result);
        ++results;
    }
    // Set by a test to act at the moment a result arrives; cleared again so a later execution does
    // not run it.
    std::function<void()> beforeResult;
    int results = 0;
};

// True for both final states this suite waits for; UserCanceled does not count as ended here.
bool ended(const TaskSpecification& task)
{
    return task.getState() == TaskSpecification::Finished
        || task.getState() == TaskSpecification::ErrorCanceled;
}

}

class TestSlowFileOpSpecification : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void constructorKeepsArguments();
    void successJournalsCreatedFile_data();
    void successJournalsCreatedFile();
    void failureLogsMessageAndJournalsNothing_data();
    void failureLogsMessageAndJournalsNothing();
    void undoingTheJournalRemovesTheCopy();
    void lateJournalResultOfAnEarlierExecutionIsIgnored_data();
    void lateJournalResultOfAnEarlierExecutionIsIgnored();
};

void TestSlowFileOpSpecification::cleanup()
{
    // Lets work left on the global pool finish before the next test, so none of it outlives its
    // test's temporary directory or task.
    QThreadPool::globalInstance()->waitForDone();
}

void TestSlowFileOpSpecification::constructorKeepsArguments()
{
    QObject owner;
    // Arguments in order: journal, source, destination, parent, and the share of the parent's
    // progress this task covers.
    PlainCopyTask task(nullptr, "/src/a", "/dst/a", &owner, 0.7);
    QCOMPARE(task.getSourcePath(), QStringLiteral("/src/a"));
    QCOMPARE(task.getDestinationPath(), QStringLiteral("/dst/a"));
    QCOMPARE(task.parent(), &owner);
    QCOMPARE(task.getParentProgressRange(), 0.7);
    QCOMPARE(task.getState(), TaskSpecification::Idle);
}

void TestSlowFileOpSpecification::successJournalsCreatedFile_data()
{
    QTest::addColumn<bool>("withJournal");
    QTest::newRow("with journal") << true;
    QTest::newRow("null journal") << false;
}

void TestSlowFileOpSpecification::successJournalsCreatedFile()
{
    QFETCH(bool, withJournal);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath("source.bin");
    const QString destination = dir.filePath("destination.bin");
    QVERIFY(TestFiles::writeFile(source, QByteArray(100000, 'q')));
    RollbackDataList journal;
    // The journal already holds one entry, so a size of 2 afterwards means the task appended
    // exactly one, and a size of 1 means a null journal added nothing.
    journal.add(RollbackData(RollbackData::CreateDir, dir.filePath("earlier")));
    PlainCopyTask task(withJournal ? &journal : nullptr, source, destination, nullptr, 0.4);
    QSignalSpy messages(&task, &TaskSpecification::message);
    QSignalSpy progress(&task, &TaskSpecification::updateProgress);
    task.execute();
    QTRY_VERIFY(ended(task));
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    QCOMPARE(TestFiles::readFile(destination), QByteArray(100000, 'q'));
    QCOMPARE(messages.count(), 0);
    // Two progress updates are expected; only the first is checked: half of the 0.4 range, 0.2.
    QCOMPARE(progress.count(), 2);
    QVERIFY(qFuzzyCompare(progress.at(0).at(0).toDouble(), 0.2));
    QCOMPARE(journal.size(), withJournal ? 2 : 1);
    if (withJournal) {
        const RollbackData& entry = journal.entries().last();
        QCOMPARE(entry.getOperation(), RollbackData::CreateFile);
        QCOMPARE(entry.getFileName(), destination);
        // A created file has no old name to restore, so the entry's old file name stays null.
        QVERIFY(entry.getOldFileName().isNull());
    }
}

void TestSlowFileOpSpecification::failureLogsMessageAndJournalsNothing_data()
{
    QTest::addColumn<bool>("sourceMissing");
    QTest::newRow("missing source") << true;
    QTest::newRow("destination name taken") << false;
}

void TestSlowFileOpSpecification::failureLogsMessageAndJournalsNothing()
{
    QFETCH(bool, sourceMissing);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath("source.bin");
    const QString destination = dir.filePath("destination.bin");
    // Without a source file the copy cannot start; with a directory under the destination name it
    // cannot write the file.
    if (!sourceMissing) {
        QVERIFY(TestFiles::writeFile(source, "new"));
        QVERIFY(QDir().mkdir(destination)); // a directory where the file must go
    }
    const auto before = TreeSnapshot::of(dir.path());
    RollbackDataList journal;
    PlainCopyTask task(&journal, source, destination, nullptr, 1.0);
    QStringList order;
    // Recording every signal in one list checks their order as well as their count: first the
    // message, then canceled, and never finished.
    connect(&task, &TaskSpecification::message, this, [&](const QString& t) { order << t; });
    connect(&task, &TaskSpecification::finished, this, [&] { order << "finished"; });
    connect(&task, &TaskSpecification::canceled, this, [&] { order << "canceled"; });
    task.execute();
    QTRY_VERIFY(ended(task));
    QCOMPARE(task.getState(), TaskSpecification::ErrorCanceled);
    QCOMPARE(order, QStringList({QStringLiteral("Could not copy '%1' to '%2'").arg(source, destination),
                                 "canceled"}));
    QVERIFY(journal.isEmpty());
    // A failed copy leaves the directory tree exactly as it was, so no partial destination file
    // remains.
    QCOMPARE(TreeSnapshot::of(dir.path()), before);
}

void TestSlowFileOpSpecification::undoingTheJournalRemovesTheCopy()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath("source.bin");
    QVERIFY(TestFiles::writeFile(source, "payload"));
    const auto before = TreeSnapshot::of(dir.path());
    RollbackDataList journal;
    PlainCopyTask task(&journal, source, dir.filePath("copy.bin"), nullptr, 1.0);
    task.execute();
    QTRY_VERIFY(ended(task));
    QVERIFY(QFileInfo::exists(dir.filePath("copy.bin")));
    // Rolling back with the task as argument must succeed and delete the copy, so the tree matches
    // the snapshot taken before the copy.
    QVERIFY(journal.rollback(&task));
    QCOMPARE(TreeSnapshot::of(dir.path()), before);
}

void TestSlowFileOpSpecification::lateJournalResultOfAnEarlierExecutionIsIgnored_data()
{
    QTest::addColumn<bool>("firstFails");
    // The first execution's record of the destination, which would start the copy.
    QTest::newRow("record announced") << false;
    // The first execution's copy failed; withdrawing its record would fail the task.
    QTest::newRow("record withdrawn") << true;
}

void TestSlowFileOpSpecification::lateJournalResultOfAnEarlierExecutionIsIgnored()
{
    QFETCH(bool, firstFails);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath("source.bin");
    const QString destination = dir.filePath("destination.bin");
    RollbackDataList journal;
    WatchedCopyTask task(&journal, source, destination, nullptr, 1.0);
    QStringList order;
    connect(&task, &TaskSpecification::message, this, [&](const QString& t) { order << t; });
    connect(&task, &TaskSpecification::finished, this, [&] { order << "finished"; });
    connect(&task, &TaskSpecification::canceled, this, [&] { order << "canceled"; });

    std::optional<DurableQueueGate> first;
    if (firstFails) {
        // The source is missing; the withdrawal is held until the task has been reset.
        task.beforeResult = [&first] { first.emplace(); };
        task.execute();
        // Waits until the base class has handled the first result; only then is the hook cleared
        // so the second execution runs without it.
        QTRY_COMPARE(task.results, 1);
        task.beforeResult = nullptr;
        // Opening the gate and waiting for the queue to go idle lets the first execution's journal
        // work finish before the task is reset.
        first->open();
        DurableQueue::instance()->waitForIdle();
    } else {
        QVERIFY(TestFiles::writeFile(source, "payload"));
        // Here the first execution's record is queued without any gate, and the reset follows at
        // once, so its result can only arrive after the reset.
        task.execute();
    }
    task.reset();
    QVERIFY(TestFiles::writeFile(source, "payload"));
    // Holds the queue before the second execution so its record cannot be announced until the gate
    // opens.
    DurableQueueGate second;
    task.execute();

    // The first execution's result has arrived; the second one's record is held.
    QVERIFY(second.waitReached());
    QThreadPool::globalInstance()->waitForDone();
    // Delivers the queued calls to the task now, so the late result of the first execution is
    // handled while the second is still held.
    QCoreApplication::sendPostedEvents(&task, QEvent::MetaCall);
    QCOMPARE(task.getState(), TaskSpecification::Running);
    QVERIFY(order.isEmpty());
    // The late result neither ended the task, emitted any signal nor started a copy.
    QVERIFY(!QFileInfo::exists(destination)); // no copy started before its record

    second.open();
    QTRY_VERIFY(ended(task));
    // After the second record is released the task finishes once, copies the source, and the
    // journal holds a single entry.
    QCOMPARE(order, QStringList({"finished"}));
    QCOMPARE(TestFiles::readFile(destination), QByteArray("payload"));
    QCOMPARE(journal.size(), 1);
}

QTEST_GUILESS_MAIN(TestSlowFileOpSpecification)
#include "tst_slowfileopspecification.moc"
