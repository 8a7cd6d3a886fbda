/*
 * Checks TaskExecution, which ties work posted to a queue thread to one execution of an owner
 * object. begin() starts an execution and hands out a ticket. end() or a new begin() makes earlier
 * tickets stale. The owner's running predicate, passed to the constructor, decides whether the
 * owner still counts as running. A continuation posted with post() runs only if its Guard still
 * holds when the work's result returns. Tests hold the queue with DurableQueueGate so they can
 * change the owner or the execution between posting and continuing.
 */
#include "support/durablequeuegate.h"
#include "tasks/taskexecution.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

class TestTaskExecution : public QObject
{
    Q_OBJECT
private slots:
    void continuationIsGuarded_data();
    void continuationIsGuarded();
    void workWithoutResultContinues();
    void ticketOfAnEarlierExecutionIsNotCurrent();
};

void TestTaskExecution::continuationIsGuarded_data()
{
    QTest::addColumn<int>("guard");
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<bool>("continues");

    // The guards are stored as int because the data table carries int columns; the test converts
    // them back with TaskExecution::Guard.
    const int whileRunning = TaskExecution::WhileRunning;
    const int inAnyState = TaskExecution::InAnyState;
    const int everyResult = TaskExecution::EveryResult;
    // Per the rows: WhileRunning needs the same execution and a running owner; InAnyState accepts
    // a stopped owner but not a new execution; EveryResult accepts even a new execution; a deleted
    // owner stops every guard.
    QTest::newRow("while running: still running") << whileRunning << "nothing" << true;
    QTest::newRow("while running: owner ended") << whileRunning << "ended" << false;
    QTest::newRow("while running: execution ended") << whileRunning << "reset" << false;
    QTest::newRow("while running: begun again and running") << whileRunning << "begun again" << false;
    QTest::newRow("while running: owner deleted") << whileRunning << "deleted" << false;
    QTest::newRow("in any state: owner ended") << inAnyState << "ended" << true;
    QTest::newRow("in any state: begun again and running") << inAnyState << "begun again" << false;
    QTest::newRow("in any state: owner deleted") << inAnyState << "deleted" << false;
    QTest::newRow("every result: begun again and running") << everyResult << "begun again" << true;
    QTest::newRow("every result: owner deleted") << everyResult << "deleted" << false;
}

void TestTaskExecution::continuationIsGuarded()
{
    QFETCH(int, guard);
    QFETCH(QString, meanwhile);
    QFETCH(bool, continues);

    auto owner = std::make_unique<QObject>();
    bool running = true;
    TaskExecution execution(owner.get(), [&running] { return running; });
    execution.begin();
    // Atomic because the work sets it on the queue thread while the test thread reads it.
    std::atomic<bool> workOnQueueThread{false};
    int received = 0;
    {
        // While this gate exists the queue is held, so the changes below happen before the result
        // can come back; the gate opens when the block ends.
        DurableQueueGate held; // the continuation cannot come before the test has acted
        execution.post(
            [&workOnQueueThread] {
                workOnQueueThread = QThread::currentThread() != QCoreApplication::instance()->thread();
                return 42;
            },
            [&received](int result) { received = result; }, TaskExecution::Guard(guard));
        if (meanwhile == QLatin1String("ended")) {
            running = false;
        } else if (meanwhile == QLatin1String("reset")) {
            running = false;
            execution.end();
        } else if (meanwhile == QLatin1String("begun again")) {
            // end() followed by begin() starts a new execution, so the posted continuation belongs
            // to a stale ticket while the owner is running again.
            execution.end();
            execution.begin();
        } else if (meanwhile == QLatin1String("deleted")) {
            owner.reset();
        }
    }
    DurableQueueGate after;
    // Once a second gate is reached, the posted work and its result have gone through the queue,
    // so received shows whether the continuation ran.
    QVERIFY(after.waitReached());
    QVERIFY(workOnQueueThread);
    QCOMPARE(received, continues ? 42 : 0);
}

void TestTaskExecution::workWithoutResultContinues()
{
    QObject owner;
    TaskExecution execution(&owner, [] { return true; });
    execution.begin();
    std::atomic<int> worked{0};
    int continued = 0;
    // Work that returns nothing takes a continuation without arguments; copying worked into
    // continued shows the work ran before its continuation.
    execution.post([&worked] { ++worked; }, [&continued, &worked] { continued = worked; });
    QTRY_COMPARE(continued, 1);
}

void TestTaskExecution::ticketOfAnEarlierExecutionIsNotCurrent()
{
    QObject owner;
    bool running = true;
    TaskExecution execution(&owner, [&running] { return running; });
    execution.begin();
    const quint64 earlier = execution.ticket();
    QVERIFY(execution.isCurrent(earlier));
    // With the owner stopped, the default guard no longer accepts the ticket, while InAnyState
    // still does because the execution has not changed.
    running = false;
    QVERIFY(!execution.isCurrent(earlier));
    QVERIFY(execution.isCurrent(earlier, TaskExecution::InAnyState));
    // A new begin() makes the earlier ticket stale under every guard, even with the owner running
    // again; only the new ticket is current.
    execution.begin();
    running = true;
    QVERIFY(!execution.isCurrent(earlier));
    QVERIFY(!execution.isCurrent(earlier, TaskExecution::InAnyState));
    QVERIFY(execution.isCurrent(execution.ticket()));
}

QTEST_GUILESS_MAIN(TestTaskExecution)
#include "tst_taskexecution.moc"
