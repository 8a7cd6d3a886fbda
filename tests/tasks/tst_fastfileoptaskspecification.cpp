#include "fileops/durable/durablequeue.h"
#include "fileops/journal/rollbackdata.h"
#include "fileops/journal/rollbackdatalist.h"
#include "support/durablequeuegate.h"
#include "support/testfiles.h"
#include "tasks/fastfileoptaskspecification.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

namespace {

// Creates the target directory and journals it; fails when the name is taken.
class MakeDirOp : public FastFileOpTaskSpecification
{
public:
    using FastFileOpTaskSpecification::FastFileOpTaskSpecification;

    bool doOp() override
    {
        ++ops;
        onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        if (!QDir().mkdir(targetPath)) {
            report(QStringLiteral("Could not create %1").arg(targetPath));
            return false;
        }
        addRollbackOp(RollbackData(RollbackData::CreateDir, targetPath));
        return true;
    }
    int ops = 0;
    bool onGuiThread = true;
};

}

class TestFastFileOpTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void successEndsAfterTheQueue_data();
    void successEndsAfterTheQueue();
    void failureReportsThenCancels();
    void operationsRunInTheOrderStarted();
    void resetJournalsAnOperationInFlight();
    void lateResultOfAnEarlierExecutionIsIgnored();
};

void TestFastFileOpTaskSpecification::successEndsAfterTheQueue_data()
{
    QTest::addColumn<bool>("withJournal");
    QTest::newRow("with journal") << true;
    QTest::newRow("null journal") << false;
}

void TestFastFileOpTaskSpecification::successEndsAfterTheQueue()
{
    QFETCH(bool, withJournal);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath("new");
    RollbackDataList journal;
    MakeDirOp task(target, withJournal ? &journal : nullptr, nullptr, 0.3);
    QCOMPARE(task.getTargetPath(), target);
    QStringList order;
    connect(&task, &TaskSpecification::updateProgress, this,
            [&](qreal v) { order << QStringLiteral("progress %1").arg(v); });
    connect(&task, &TaskSpecification::finished, this, [&] { order << "finished"; });
    connect(&task, &TaskSpecification::canceled, this, [&] { order << "canceled"; });
    task.execute();
    // The disk is not waited for on this thread: the task ends from the event loop.
    QCOMPARE(task.getState(), TaskSpecification::Running);
    QTRY_COMPARE(order, QStringList({"progress 0.3", "finished"}));
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    QCOMPARE(task.ops, 1);
    QVERIFY(!task.onGuiThread);
    QVERIFY(QFileInfo(target).isDir());
    if (withJournal) {
        QCOMPARE(journal.size(), 1);
        QCOMPARE(journal.entries().at(0).getOperation(), RollbackData::CreateDir);
        QCOMPARE(journal.entries().at(0).getFileName(), target);
    } else {
        QVERIFY(journal.isEmpty());
    }
}

void TestFastFileOpTaskSpecification::failureReportsThenCancels()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath("taken");
    QVERIFY(TestFiles::writeFile(target, "x")); // a file where the directory must go
    RollbackDataList journal;
    MakeDirOp task(target, &journal, nullptr, 0.3);
    QStringList order;
    connect(&task, &TaskSpecification::message, this, [&](const QString& t) { order << t; });
    connect(&task, &TaskSpecification::finished, this, [&] { order << "finished"; });
    connect(&task, &TaskSpecification::canceled, this, [&] { order << "canceled"; });
    QSignalSpy progressSpy(&task, &TaskSpecification::updateProgress);
    task.execute();
    QTRY_COMPARE(order, QStringList({"Could not create " + target, "canceled"}));
    QCOMPARE(task.getState(), TaskSpecification::ErrorCanceled);
    QCOMPARE(progressSpy.count(), 0);
    QVERIFY(journal.isEmpty());
}

void TestFastFileOpTaskSpecification::operationsRunInTheOrderStarted()
{
    // Started together, the inner directory is made after the outer one: the changes keep the
    // order of their journal records.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    RollbackDataList journal;
    MakeDirOp outer(dir.filePath("a"), &journal, nullptr, 0.5);
    MakeDirOp inner(dir.filePath("a/b"), &journal, nullptr, 0.5);
    outer.execute();
    inner.execute();
    QTRY_VERIFY(inner.getState() != TaskSpecification::Running);
    QCOMPARE(outer.getState(), TaskSpecification::Finished);
    QCOMPARE(inner.getState(), TaskSpecification::Finished);
    QCOMPARE(journal.size(), 2);
    QVERIFY(journal.rollback(nullptr));
    QVERIFY(!QFileInfo::exists(dir.filePath("a")));
}

void TestFastFileOpTaskSpecification::resetJournalsAnOperationInFlight()
{
    // Reset before the result arrived: the change was made all the same, so it must be in the
    // list that the rollback after a reset goes by, and the late result must not end the task.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    RollbackDataList journal;
    MakeDirOp task(dir.filePath("a"), &journal, nullptr, 1.0);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    task.reset();
    QCOMPARE(journal.size(), 1);
    QCOMPARE(task.getState(), TaskSpecification::Idle);
    // Results come back in order: once a later job's has arrived, the task's would have too.
    bool drained = false;
    DurableQueue::instance()->post(this, [] {}, [&drained] { drained = true; });
    QTRY_VERIFY(drained);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(journal.size(), 1);
    QVERIFY(journal.rollback(nullptr));
    QVERIFY(!QFileInfo::exists(dir.filePath("a")));
}

void TestFastFileOpTaskSpecification::lateResultOfAnEarlierExecutionIsIgnored()
{
    // The first execution succeeds; the second, with the directory there now, must fail by its
    // own result although the first one's success arrives while it runs.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    RollbackDataList journal;
    MakeDirOp task(dir.filePath("a"), &journal, nullptr, 1.0);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    task.reset();
    DurableQueueGate gate;
    task.execute();

    QVERIFY(gate.waitReached());
    QCOMPARE(task.getState(), TaskSpecification::Running);
    QCOMPARE(finished.count(), 0);

    gate.open();
    QTRY_COMPARE(canceled.count(), 1);
    QCOMPARE(task.getState(), TaskSpecification::ErrorCanceled);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(task.ops, 2);
}

QTEST_GUILESS_MAIN(TestFastFileOpTaskSpecification)
#include "tst_fastfileoptaskspecification.moc"

