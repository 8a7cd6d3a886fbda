/*
 * Checks how ComposedTaskSpecification runs its subtasks, using ManualTask subtasks that the test
 * drives by hand. Starts and the final end go through the event loop, and the first constructor
 * argument limits how many subtasks run at once. The task's state is derived from its subtasks'
 * states and the cancel flags. Progress is the weighted sum of the subtasks' progress, scaled by
 * the task's range, and timeTick sums their counters. Several tests call reset, execute or
 * endEarly from inside the task's own signals, to check that queued starts from an earlier
 * execution are dropped and that each execution reports its end once.
 */
#include "support/manualtask.h"
#include "tasks/composedtaskspecification.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <utility>

using State = TaskSpecification::TaskState;
// Lets QList<int> serve as a test data column, as in stateFromSubTasks and timeTickSumsSubTasks.
Q_DECLARE_METATYPE(QList<int>)

namespace {

// A composed task whose subtasks the test adds; it counts how often it was told that all are done.
class TestComposed : public ComposedTaskSpecification
{
public:
    using ComposedTaskSpecification::ComposedTaskSpecification;

    // Does nothing but start the subtasks already added, so each test controls what runs.
    void execute() override { executeSubTasks(); }
    void subtasksDone() override
    {
        // Counted before the base call. Tests expect exactly one call per execution that ends
        // through its subtasks, and none when endEarly ended the task first.
        ++doneCalls;
        ComposedTaskSpecification::subtasksDone();
    }

    // Each subtask is a child of this task and writes its starts into log. With the default
    // StayRunning it keeps running until the test ends it.
    ManualTask* add(const QString& name, double weight,
                    ManualTask::Behaviour behaviour = ManualTask::StayRunning)
    {
        auto* task = new ManualTask(name, weight, this, behaviour);
        task->setLog(&log);
        addSubTask(task);
        return task;
    }

    // Sets the flag that getStateFromSubTasks weighs, without running anything.
    void markSubTaskCanceled() { subTaskCanceled = true; }
    // Exposes the protected endEarly to tests that end the task from inside signals.
    void end(State how) { endEarly(how); }
    qsizetype pendingCount() const { return pendingSubTasks.size(); }
    qsizetype runningCount() const { return runningSubTasks.size(); }
    const QList<TaskSpecification*>& done() const { return doneSubTasks; }

    int doneCalls = 0;
    QStringList log; // starts of the subtasks, in order
};

// Builds its subtasks afresh on every execution and discards them on reset, the way the concrete
// composed tasks do.
class RebuildingComposed : public ComposedTaskSpecification
{
public:
    // At most two subtasks at once and a range of 1.0.
    RebuildingComposed()
        : ComposedTaskSpecification(2, 1.0, nullptr)
    {
    }

    // Every execution adds a fresh set of three subtasks, numbered by builds.
    void execute() override { makeSubtasksAndStart(); }
    // Only discards the subtasks; the next execute builds new ones.
    void reset() override { discardSubTasks(); }

    bool firstFails = true;
    int builds = 0;
    QStringList log;

private:
    void makeSubtasksAndStart()
    {
        ++builds;
        for (int i = 0; i < 3; ++i) {
            // Names are build.index, so "2.1" is the second subtask of the second build. While
            // firstFails is set, subtask 0 of a build fails inside its own start.
            auto* task = new ManualTask(QStringLiteral("%1.%2").arg(builds).arg(i), 1.0 / 3, this,
                                        i == 0 && firstFails ? ManualTask::FailAtOnce
                                                             : ManualTask::FinishAtOnce);
            task->setLog(&log);
            addSubTask(task);
        }
        executeSubTasks();
    }
};

// Delivers everything that is queued, including what the delivered events queue in turn.
void drainEvents()
{
    // Ten rounds, because an event delivered in one round may post more events that only a later
    // round delivers.
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
}

bool near(double a, double b)
{
    // Tolerance for sums of weights such as 1.0 / 3 that do not add up exactly in binary.
    return qAbs(a - b) < 1e-9;
}

}

class TestComposedTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void emptyFinishesInsideExecuteSubTasks();
    void sequenceStartsNextOnlyFromEventLoop();
    void twoParallelOfFive();
    void firstOfThreeFailingStopsTheRest_data();
    void firstOfThreeFailingStopsTheRest();
    void parallelCancelDoesNotStopSibling_data();
    void parallelCancelDoesNotStopSibling();
    void stateFromSubTasks_data();
    void stateFromSubTasks();
    void userCancelOfRunningSequence_data();
    void userCancelOfRunningSequence();
    void userCancelOfIdleTaskOnlyRecords();
    void resetInsideUserCancelLeavesSubTasksClean();
    void timeTickSumsSubTasks_data();
    void timeTickSumsSubTasks();
    void progressAfterTwoOfFour();
    void nestedProgressReachesRoot();
    void incrementalProgressMatchesExactSum();
    void relaysMessagesAndErrors();
    void resetMakesTaskRunnableAgain();
    void resetInsideCancelDropsStaleStarts_data();
    void resetInsideCancelDropsStaleStarts();
    void rebuildingTaskRunsAgainAfterReset_data();
    void rebuildingTaskRunsAgainAfterReset();
    void endEarlyFromSubTaskSignalReportsOnce_data();
    void endEarlyFromSubTaskSignalReportsOnce();
    void clearSubTasksDisconnectsAndDeletes();
    void destructorDeletesSubTasks();
    void deepSequence();
};

void TestComposedTaskSpecification::emptyFinishesInsideExecuteSubTasks()
{
    // One subtask at a time, range 0.3, and no subtasks at all.
    TestComposed task(1, 0.3, nullptr);
    QSignalSpy finishedSpy(&task, &TaskSpecification::finished);
    QSignalSpy progressSpy(&task, &TaskSpecification::updateProgress);
    task.execute();
    // No event loop ran: the end happened inside the call.
    QCOMPARE(finishedSpy.count(), 1);
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    // Progress on finishing equals the range, 0.3, not 1.0.
    QCOMPARE(task.getProgress(), 0.3);
    QCOMPARE(progressSpy.last().at(0).toDouble(), 0.3);
    QCOMPARE(task.doneCalls, 1);
    drainEvents();
    // Draining the queue must not trigger a second subtasksDone.
    QCOMPARE(task.doneCalls, 1);
}

void TestComposedTaskSpecification::sequenceStartsNextOnlyFromEventLoop()
{
    TestComposed task(1, 1.0, nullptr);
    ManualTask* a = task.add("a", 0.5);
    ManualTask* b = task.add("b", 0.25);
    ManualTask* c = task.add("c", 0.25);
    QSignalSpy finishedSpy(&task, &TaskSpecification::finished);

    task.execute();
    QCOMPARE(task.getState(), TaskSpecification::Running);
    // execute only queues the first start; nothing runs inside the call.
    QCOMPARE(a->executeCount, 0); // the start is queued
    QTRY_COMPARE(a->executeCount, 1);
    drainEvents();
    QCOMPARE(b->executeCount, 0);

    int bStartsSeenInsideFinished = -1;
    // Reads b's start count inside a's finished signal, to prove b is not started from within it.
    connect(a, &TaskSpecification::finished, this,
            [&] { bStartsSeenInsideFinished = b->executeCount; });
    a->finish();
    QCOMPARE(bStartsSeenInsideFinished, 0);
    QCOMPARE(b->executeCount, 0); // not inside a's call chain either
    // a leaves the running set at once when it finishes, even though b's start is still queued.
    QCOMPARE(task.runningCount(), 0);
    QTRY_COMPARE(b->executeCount, 1);
    QCOMPARE(c->executeCount, 0);

    b->finish();
    QCOMPARE(c->executeCount, 0);
    QTRY_COMPARE(c->executeCount, 1);
    c->finish();
    // Even after the last subtask finishes, the task's own finished signal waits for the event
    // loop.
    QCOMPARE(finishedSpy.count(), 0); // the end is decided from the event loop too
    QTRY_COMPARE(finishedSpy.count(), 1);
    QCOMPARE(task.log, QStringList({"start a", "start b", "start c"}));
    // Done subtasks are kept in the order they ended.
    QCOMPARE(task.done(), QList<TaskSpecification*>({a, b, c}));
    QCOMPARE(task.doneCalls, 1);
    QCOMPARE(task.getState(), TaskSpecification::Finished);
}

void TestComposedTaskSpecification::twoParallelOfFive()
{
    // Up to two of five subtasks at a time, each weighing 0.2.
    TestComposed task(2, 1.0, nullptr);
    QList<ManualTask*> subs;
    for (const char* name : {"a", "b", "c", "d", "e"})
        subs << task.add(name, 0.2);
    int mostRunning = 0;
    for (ManualTask* sub : subs) {
        // Samples the running count whenever a subtask reports progress, to catch a third subtask
        // running at once.
        connect(sub, &TaskSpecification::updateProgress, this, [&] {
            mostRunning = std::max<int>(mostRunning, int(task.runningCount()));
        });
    }
    QSignalSpy finishedSpy(&task, &TaskSpecification::finished);

    task.execute();
    drainEvents();
    QCOMPARE(task.log, QStringList({"start a", "start b"}));
    QCOMPARE(task.runningCount(), 2);

    // Finishing b, the second, frees a slot that c takes; the order of ending does not matter.
    subs[1]->finish();
    drainEvents();
    QCOMPARE(task.log, QStringList({"start a", "start b", "start c"}));
    subs[0]->finish();
    drainEvents();
    // a finishing starts d, the fourth start, and two subtasks run again.
    QCOMPARE(task.log.size(), 4);
    QCOMPARE(task.runningCount(), 2);
    subs[2]->finish();
    drainEvents();
    // c finishing lets e start, so all five have started.
    QCOMPARE(task.log, QStringList({"start a", "start b", "start c", "start d", "start e"}));
    subs[4]->finish();
    drainEvents();
    QCOMPARE(finishedSpy.count(), 0); // d still runs
    subs[3]->finish();
    QTRY_COMPARE(finishedSpy.count(), 1);
    QVERIFY(mostRunning <= 2);
    QCOMPARE(task.doneCalls, 1);
    // Five weights of 0.2 sum to 1.0 only approximately, hence near().
    QVERIFY(near(task.getProgress(), 1.0));
}

void TestComposedTaskSpecification::firstOfThreeFailingStopsTheRest_data()
{
    QTest::addColumn<bool>("failInsideExecute");
    QTest::newRow("fails inside execute") << true;
    QTest::newRow("fails later") << false;
}

void TestComposedTaskSpecification::firstOfThreeFailingStopsTheRest()
{
    QFETCH(bool, failInsideExecute);
    TestComposed task(1, 1.0, nullptr);
    // With FailAtOnce, a fails inside its own start; otherwise the test fails it later by hand.
    ManualTask* a = task.add("a", 1.0 / 3, failInsideExecute ? ManualTask::FailAtOnce
                                                             : ManualTask::StayRunning);
    ManualTask* b = task.add("b", 1.0 / 3);
    ManualTask* c = task.add("c", 1.0 / 3);
    QSignalSpy canceledSpy(&task, &TaskSpecification::canceled);
    QSignalSpy finishedSpy(&task, &TaskSpecification::finished);

    task.execute();
    QTRY_COMPARE(a->executeCount, 1);
    if (!failInsideExecute) {
        QCOMPARE(canceledSpy.count(), 0);
        a->errorCancel();
    }
    // In both cases the cancel is emitted synchronously with a's failure, without waiting for the
    // event loop.
    QCOMPARE(canceledSpy.count(), 1); // a cancel ends the task at once
    drainEvents();
    QCOMPARE(b->executeCount, 0);
    QCOMPARE(c->executeCount, 0);
    QCOMPARE(canceledSpy.count(), 1);
    QCOMPARE(finishedSpy.count(), 0);
    QCOMPARE(task.doneCalls, 1);
    QCOMPARE(task.getState(), TaskSpecification::ErrorCanceled);
    // b and c stay in the pending list, never started.
    QCOMPARE(task.pendingCount(), 2);
}

void TestComposedTaskSpecification::parallelCancelDoesNotStopSibling_data()
{
    QTest::addColumn<bool>("siblingFinishes");
    QTest::newRow("sibling finishes") << true;
    QTest::newRow("sibling fails too") << false;
}

void TestComposedTaskSpecification::parallelCancelDoesNotStopSibling()
{
    QFETCH(bool, siblingFinishes);
    // Two at a time: a and b start together, and c waits.
    TestComposed task(2, 1.0, nullptr);
    ManualTask* a = task.add("a", 0.4);
    ManualTask* b = task.add("b", 0.4);
    ManualTask* c = task.add("c", 0.2);
    QSignalSpy canceledSpy(&task, &TaskSpecification::canceled);

    task.execute();
    drainEvents();
    a->errorCancel();
    drainEvents();
    // One failed subtask does not yet end the task while its sibling b still runs.
    QCOMPARE(canceledSpy.count(), 0);
    QCOMPARE(b->getState(), TaskSpecification::Running);
    // b is not asked to cancel, and c does not take a's slot.
    QCOMPARE(b->cancelRequestCount, 0);
    QCOMPARE(c->executeCount, 0);

    if (siblingFinishes)
        b->finish();
    else
        b->errorCancel();
    // Whether b finishes or fails, the task ends canceled once b is done, and c never starts.
    QTRY_COMPARE(canceledSpy.count(), 1);
    drainEvents();
    QCOMPARE(canceledSpy.count(), 1);
    QCOMPARE(c->executeCount, 0);
    QCOMPARE(task.getState(), TaskSpecification::ErrorCanceled);
    QCOMPARE(task.doneCalls, 1);
}

void TestComposedTaskSpecification::stateFromSubTasks_data()
{
    QTest::addColumn<QList<int>>("subStates");
    QTest::addColumn<bool>("cancelRequested");
    QTest::addColumn<bool>("subTaskCanceled");
    QTest::addColumn<int>("expected");
    // Plain ints, so they fit the QList<int> and int columns.
    const int idle = State::Idle;
    const int run = State::Running;
    const int fin = State::Finished;
    const int err = State::ErrorCanceled;
    const int usr = State::UserCanceled;

    // The rows show the rules getStateFromSubTasks keeps. With no subtasks, or all of them
    // finished, it is Finished even after a cancel request. Any ErrorCanceled subtask gives
    // ErrorCanceled. A UserCanceled subtask gives UserCanceled. Unstarted subtasks give
    // UserCanceled after a request, ErrorCanceled with only the subtask-canceled flag, and Running
    // otherwise.
    QTest::newRow("no subtasks") << QList<int>{} << false << false << fin;
    QTest::newRow("no subtasks, cancel requested") << QList<int>{} << true << true << fin;
    QTest::newRow("all finished") << QList<int>{fin, fin} << false << false << fin;
    QTest::newRow("all finished beats cancel request") << QList<int>{fin, fin} << true << false
                                                       << fin;
    QTest::newRow("error after user cancel") << QList<int>{usr, err} << false << false << err;
    QTest::newRow("error before user cancel") << QList<int>{err, usr} << false << false << err;
    QTest::newRow("error among finished") << QList<int>{fin, err, fin} << false << false << err;
    QTest::newRow("user cancel among finished") << QList<int>{fin, usr} << false << true << usr;
    QTest::newRow("user cancel with unstarted") << QList<int>{usr, idle} << false << true << usr;
    QTest::newRow("cancel request with unstarted") << QList<int>{fin, idle} << true << false
                                                   << usr;
    QTest::newRow("cancel request beats subtask canceled") << QList<int>{fin, idle} << true << true
                                                           << usr;
    QTest::newRow("subtask canceled with unstarted") << QList<int>{fin, idle} << false << true
                                                     << err;
    QTest::newRow("still running") << QList<int>{fin, run} << false << false << run;
    QTest::newRow("nothing started") << QList<int>{idle, idle} << false << false << run;
}

void TestComposedTaskSpecification::stateFromSubTasks()
{
    QFETCH(QList<int>, subStates);
    QFETCH(bool, cancelRequested);
    QFETCH(bool, subTaskCanceled);
    QFETCH(int, expected);
    TestComposed task(1, 1.0, nullptr);
    // Sets each subtask's state directly; none of them is executed.
    for (int s : subStates)
        task.add(QString::number(s), 1.0)->forceState(State(s));
    if (cancelRequested)
        task.userCanceled(); // not running: only records the request
    if (subTaskCanceled)
        task.markSubTaskCanceled();
    QCOMPARE(int(task.getStateFromSubTasks()), expected);
}

void TestComposedTaskSpecification::userCancelOfRunningSequence_data()
{
    QTest::addColumn<int>("subTaskCount");
    QTest::addColumn<int>("currentEnds"); // how the running subtask ends after the request
    QTest::addColumn<int>("expected");
    QTest::newRow("current stops at once") << 3 << int(State::UserCanceled)
                                           << int(State::UserCanceled);
    QTest::newRow("current runs to its end") << 3 << int(State::Finished)
                                             << int(State::UserCanceled);
    QTest::newRow("current fails") << 3 << int(State::ErrorCanceled) << int(State::ErrorCanceled);
    QTest::newRow("last one finishes anyway") << 1 << int(State::Finished)
                                              << int(State::Finished);
}

// One subtask at a time; only subs[0] is running when the cancel request comes.
void TestComposedTaskSpecification::userCancelOfRunningSequence()
{
    QFETCH(int, subTaskCount);
    QFETCH(int, currentEnds);
    QFETCH(int, expected);
    TestComposed task(1, 1.0, nullptr);
    QList<ManualTask*> subs;
    for (int i = 0; i < subTaskCount; ++i)
        subs << task.add(QString::number(i), 1.0 / subTaskCount);
    // subs[0] ends at once as UserCanceled on the request only in the first row; otherwise it
    // keeps running until the test ends it.
    subs[0]->setEndOnUserCancel(currentEnds == State::UserCanceled);
    QSignalSpy finishedSpy(&task, &TaskSpecification::finished);
    QSignalSpy canceledSpy(&task, &TaskSpecification::canceled);

    task.execute();
    QTRY_COMPARE(subs[0]->executeCount, 1);
    task.userCanceled();
    QVERIFY(task.isCancelRequested());
    for (ManualTask* sub : subs)
        QCOMPARE(sub->cancelRequestCount, 1); // pending ones are told as well
    if (currentEnds == State::Finished)
        subs[0]->finish();
    else if (currentEnds == State::ErrorCanceled)
        subs[0]->errorCancel();
    // Exactly one end signal of either kind, checked again after draining.
    QTRY_COMPARE(finishedSpy.count() + canceledSpy.count(), 1);
    drainEvents();
    QCOMPARE(finishedSpy.count() + canceledSpy.count(), 1);
    // After the request no later subtask is started, however the current one ends.
    for (int i = 1; i < subTaskCount; ++i)
        QCOMPARE(subs[i]->executeCount, 0);
    // A running subtask that still finishes gives UserCanceled while others remain unstarted. It
    // gives Finished when it was the only one, since all finished beats the request. A failure
    // gives ErrorCanceled.
    QCOMPARE(int(task.getState()), expected);
    QCOMPARE(task.doneCalls, 1);
}

void TestComposedTaskSpecification::userCancelOfIdleTaskOnlyRecords()
{
    TestComposed task(1, 1.0, nullptr);
    ManualTask* a = task.add("a", 1.0);
    task.userCanceled();
    QVERIFY(task.isCancelRequested());
    // An idle task only records the request and passes nothing on to its subtasks.
    QCOMPARE(a->cancelRequestCount, 0);
    QCOMPARE(task.getState(), TaskSpecification::Idle);
}

void TestComposedTaskSpecification::resetInsideUserCancelLeavesSubTasksClean()
{
    // The running subtask stops at once, which ends the task; its owner resets it from inside the
    // cancel signal. The later subtasks must not carry the old request into the next execution.
    TestComposed task(1, 1.0, nullptr);
    ManualTask* a = task.add("a", 0.5);
    ManualTask* b = task.add("b", 0.5, ManualTask::FinishAtOnce);
    a->setEndOnUserCancel(true);
    // Resets the task synchronously from inside its own cancel signal.
    connect(&task, &TaskSpecification::canceled, this, [&] { task.reset(); });
    task.execute();
    QTRY_COMPARE(a->executeCount, 1);
    task.userCanceled();
    // a ends inside userCanceled, the cancel signal fires and the reset runs, all before
    // userCanceled returns.
    QCOMPARE(task.getState(), TaskSpecification::Idle);
    QVERIFY(!a->isCancelRequested());
    QVERIFY(!b->isCancelRequested());
    QCOMPARE(b->cancelRequestCount, 0);

    // The second execution runs both subtasks to their end; b starting proves no leftover request
    // blocks it.
    a->setBehaviour(ManualTask::FinishAtOnce);
    QSignalSpy finishedSpy(&task, &TaskSpecification::finished);
    task.execute();
    QTRY_COMPARE(finishedSpy.count(), 1);
    QCOMPARE(b->executeCount, 1);
}

void TestComposedTaskSpecification::timeTickSumsSubTasks_data()
{
    // Per subtask: done, total, speed, downloading (0/1).
    QTest::addColumn<QList<int>>("counters");
    QTest::addColumn<quint64>("startDone");
    QTest::addColumn<bool>("startDownloading");
    QTest::addColumn<quint64>("expectedDone");
    QTest::addColumn<quint64>("expectedTotal");
    QTest::addColumn<quint64>("expectedSpeed");
    QTest::addColumn<bool>("expectedDownloading");

    // Sums: done 100 + 20 = 120, total 1000 + 200 = 1200, speed 10 + 3 = 13; downloading is true
    // because the first subtask downloads.
    QTest::newRow("known totals") << QList<int>{100, 1000, 10, 1, 20, 200, 3, 0} << quint64(0)
                                  << false << quint64(120) << quint64(1200) << quint64(13) << true;
    // The second subtask's total is 0, so its done of 50 is left out while its speed of 7 still
    // counts: done 100, total 1000, speed 10 + 7 = 17.
    QTest::newRow("unknown total adds speed only")
        << QList<int>{100, 1000, 10, 0, 50, 0, 7, 1} << quint64(0) << false << quint64(100)
        << quint64(1000) << quint64(17) << true;
    // The caller's done of 5 is kept and added to: 5 + 100 = 105.
    QTest::newRow("added to the caller's counters")
        << QList<int>{100, 1000, 10, 0} << quint64(5) << false << quint64(105) << quint64(1000)
        << quint64(10) << false;
    // downloading comes in true and leaves false, because no subtask downloads.
    QTest::newRow("downloading is cleared first") << QList<int>{0, 0, 0, 0} << quint64(0) << true
                                                  << quint64(0) << quint64(0) << quint64(0)
                                                  << false;
}

void TestComposedTaskSpecification::timeTickSumsSubTasks()
{
    QFETCH(QList<int>, counters);
    QFETCH(quint64, startDone);
    QFETCH(bool, startDownloading);
    TestComposed task(1, 1.0, nullptr);
    // Four ints per subtask; a trailing incomplete group would be ignored.
    for (int i = 0; i + 3 < counters.size(); i += 4) {
        task.add(QString::number(i), 0.5)
            ->setTickCounters(counters[i], counters[i + 1], counters[i + 2], counters[i + 3] != 0);
    }
    quint64 done = startDone;
    quint64 total = 0;
    quint64 speed = 0;
    bool downloading = startDownloading;
    // The counters are in-out: timeTick adds to what the caller passes.
    task.timeTick(done, total, speed, downloading);
    QTEST(done, "expectedDone");
    QTEST(total, "expectedTotal");
    QTEST(speed, "expectedSpeed");
    QTEST(downloading, "expectedDownloading");
}

void TestComposedTaskSpecification::progressAfterTwoOfFour()
{
    // Range 0.6 and four quarters, so two finished give 0.5 * 0.6 = 0.3.
    TestComposed task(1, 0.6, nullptr);
    QList<ManualTask*> subs;
    for (int i = 0; i < 4; ++i)
        subs << task.add(QString::number(i), 0.25);
    QSignalSpy progressSpy(&task, &TaskSpecification::updateProgress);
    task.execute();
    QTRY_COMPARE(subs[0]->executeCount, 1);
    subs[0]->finish();
    QTRY_COMPARE(subs[1]->executeCount, 1);
    subs[1]->finish();
    QVERIFY(near(task.getProgress(), 0.3));
    QVERIFY(near(progressSpy.last().at(0).toDouble(), 0.3));
}

void TestComposedTaskSpecification::nestedProgressReachesRoot()
{
    TestComposed root(1, 1.0, nullptr);
    // The inner task takes 0.4 of the root's progress and runs before outer, which takes 0.6.
    auto* inner = new TestComposed(1, 0.4, &root);
    root.addSubTask(inner);
    ManualTask* outer = root.add("outer", 0.6);
    ManualTask* leaf = new ManualTask("leaf", 1.0, inner);
    inner->addSubTask(leaf);
    QSignalSpy rootProgress(&root, &TaskSpecification::updateProgress);

    root.execute();
    QTRY_COMPARE(leaf->executeCount, 1);
    leaf->setProgress(0.5); // half of the inner task's 0.4
    // 0.5 of the leaf times the inner range of 0.4 gives 0.2 at the root.
    QVERIFY(near(root.getProgress(), 0.2));
    QVERIFY(near(rootProgress.last().at(0).toDouble(), 0.2));
    leaf->finish();
    QTRY_COMPARE(outer->executeCount, 1);
    // The finished leaf makes the inner task worth its full 0.4.
    QVERIFY(near(root.getProgress(), 0.4));
    outer->finish();
    QTRY_COMPARE(root.getState(), TaskSpecification::Finished);
    // 0.4 + 0.6 must come out as exactly 1.0 at the end.
    QCOMPARE(root.getProgress(), 1.0);
}

void TestComposedTaskSpecification::incrementalProgressMatchesExactSum()
{
    const int n = 50;
    // All fifty run at once, so every subtask can report progress; the range is 0.7.
    TestComposed task(n, 0.7, nullptr);
    QList<ManualTask*> subs;
    for (int i = 0; i < n; ++i)
        subs << task.add(QString::number(i), 1.0 / n);
    task.execute();
    drainEvents();
    // A fixed seed makes the sequence of updates repeatable.
    QRandomGenerator random(4711);
    for (int step = 0; step < 20 * n; ++step) {
        subs[random.bounded(n)]->setProgress(random.generateDouble());
        double exact = 0.0;
        for (const ManualTask* sub : std::as_const(subs))
            exact += sub->getProgress();
        // After every update the kept sum must match a full re-summation scaled by 0.7, so
        // incremental rounding must not drift.
        QVERIFY2(near(task.getProgress(), exact * 0.7), qPrintable(QString::number(step)));
    }
    // Amortised: one exact re-summation per n updates at most.
    QVERIFY(task.progressTermsRead() <= quint64(3 * n + 20 * n));
}

void TestComposedTaskSpecification::relaysMessagesAndErrors()
{
    TestComposed root(1, 1.0, nullptr);
    auto* inner = new TestComposed(1, 1.0, &root);
    root.addSubTask(inner);
    ManualTask* leaf = new ManualTask("leaf", 1.0, inner);
    inner->addSubTask(leaf);
    QSignalSpy messages(&root, &TaskSpecification::message);
    QSignalSpy errors(&root, &TaskSpecification::error);
    // Emitted directly without executing anything; the signals must still pass through inner to
    // root, synchronously.
    emit leaf->message("copying a");
    emit leaf->error("disk full");
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("copying a"));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("disk full"));
}

void TestComposedTaskSpecification::resetMakesTaskRunnableAgain()
{
    TestComposed task(1, 1.0, nullptr);
    // The first run ends canceled: a finishes and b then fails.
    ManualTask* a = task.add("a", 0.5, ManualTask::FinishAtOnce);
    ManualTask* b = task.add("b", 0.5, ManualTask::FailAtOnce);
    QSignalSpy finishedSpy(&task, &TaskSpecification::finished);
    QSignalSpy canceledSpy(&task, &TaskSpecification::canceled);

    task.execute();
    QTRY_COMPARE(canceledSpy.count(), 1);
    QCOMPARE(task.getState(), TaskSpecification::ErrorCanceled);

    // Created after the first run, so it sees only the progress that reset reports.
    QSignalSpy progressSpy(&task, &TaskSpecification::updateProgress);
    task.reset();
    QCOMPARE(task.getState(), TaskSpecification::Idle);
    QCOMPARE(a->resetCount, 1);
    QCOMPARE(b->resetCount, 1);
    QCOMPARE(task.getProgress(), 0.0);
    QCOMPARE(progressSpy.last().at(0).toDouble(), 0.0);
    // reset puts both subtasks back into the pending list and empties the done list.
    QCOMPARE(task.pendingCount(), 2);
    QVERIFY(task.done().isEmpty());

    b->setBehaviour(ManualTask::FinishAtOnce);
    task.execute();
    QTRY_COMPARE(finishedSpy.count(), 1);
    // The earlier cancel is not reported again by the second run.
    QCOMPARE(canceledSpy.count(), 1);
    QCOMPARE(a->executeCount, 2);
    QCOMPARE(b->executeCount, 2);
    // One subtasksDone per execution, two in all.
    QCOMPARE(task.doneCalls, 2);
    QCOMPARE(task.getProgress(), 1.0);
}

void TestComposedTaskSpecification::resetInsideCancelDropsStaleStarts_data()
{
    QTest::addColumn<bool>("executeAgain");
    QTest::newRow("reset only") << false;
    QTest::newRow("reset and execute again") << true;
}

void TestComposedTaskSpecification::resetInsideCancelDropsStaleStarts()
{
    // Two starts are queued; the first subtask fails inside its start, the owner resets the task
    // from inside the cancel signal, and the second start is still in the queue.
    QFETCH(bool, executeAgain);
    // Two at a time, so the starts of a and b are both queued when execute returns.
    TestComposed task(2, 1.0, nullptr);
    ManualTask* a = task.add("a", 0.4, ManualTask::FailAtOnce);
    ManualTask* b = task.add("b", 0.3);
    ManualTask* c = task.add("c", 0.3);
    int mostRunning = 0;
    for (ManualTask* sub : {a, b, c}) {
        connect(sub, &TaskSpecification::updateProgress, this, [&] {
            mostRunning = std::max<int>(mostRunning, int(task.runningCount()));
        });
    }
    int cancels = 0;
    connect(&task, &TaskSpecification::canceled, this, [&] {
        // Only the first cancel resets; a later one would only be counted.
        if (++cancels > 1)
            return;
        task.reset();
        // After the reset, a no longer fails, so a new execution keeps it running.
        a->setBehaviour(ManualTask::StayRunning);
        if (executeAgain)
            task.execute();
    });

    task.execute();
    QTRY_COMPARE(cancels, 1);
    drainEvents();
    if (executeAgain) {
        // The second start a and start b come from the new execution; the old queued start of b
        // was dropped.
        QCOMPARE(task.log, QStringList({"start a", "start a", "start b"}));
        QCOMPARE(task.runningCount(), 2);
        QCOMPARE(task.getState(), TaskSpecification::Running);
    } else {
        QCOMPARE(task.log, QStringList({"start a"}));
        QCOMPARE(task.getState(), TaskSpecification::Idle);
    }
    // c never starts in either case, and the limit of two is kept throughout.
    QCOMPARE(c->executeCount, 0);
    QCOMPARE(cancels, 1);
    QVERIFY(mostRunning <= 2);
}

void TestComposedTaskSpecification::rebuildingTaskRunsAgainAfterReset_data()
{
    QTest::addColumn<bool>("resetInsideCancel");
    QTest::newRow("reset later") << false;
    QTest::newRow("reset and executed again inside the cancel signal") << true;
}

void TestComposedTaskSpecification::rebuildingTaskRunsAgainAfterReset()
{
    QFETCH(bool, resetInsideCancel);
    RebuildingComposed task;
    QSignalSpy finishedSpy(&task, &TaskSpecification::finished);
    QSignalSpy canceledSpy(&task, &TaskSpecification::canceled);
    // Resets, lets the next build succeed and runs it again.
    const auto again = [&] {
        task.reset();
        task.firstFails = false;
        task.execute();
    };
    if (resetInsideCancel) {
        // The flag makes the handler act only on the first cancel.
        connect(&task, &TaskSpecification::canceled, this, [&, done = false]() mutable {
            if (!std::exchange(done, true))
                again();
        });
    }
    task.execute();
    QTRY_COMPARE(canceledSpy.count(), 1);
    if (!resetInsideCancel)
        again();
    QTRY_COMPARE(finishedSpy.count(), 1);
    drainEvents();
    QCOMPARE(canceledSpy.count(), 1);
    QCOMPARE(finishedSpy.count(), 1);
    // The first build's second subtask never started: its start event was dropped with it.
    QCOMPARE(task.log, QStringList({"start 1.0", "start 2.0", "start 2.1", "start 2.2"}));
    // The second build's three thirds sum to 1.0.
    QCOMPARE(task.getProgress(), 1.0);
}

void TestComposedTaskSpecification::endEarlyFromSubTaskSignalReportsOnce_data()
{
    QTest::addColumn<int>("subTaskEnds");
    QTest::addColumn<int>("endAs");
    // All nine pairs of how the subtask ends and how the owner ends the task.
    const QList<QPair<const char*, int>> states = {{"finished", State::Finished},
                                                   {"error", State::ErrorCanceled},
                                                   {"user cancel", State::UserCanceled}};
    for (const auto& sub : states) {
        for (const auto& end : states)
            QTest::addRow("subtask %s, ended as %s", sub.first, end.first) << sub.second << end.second;
    }
}

void TestComposedTaskSpecification::endEarlyFromSubTaskSignalReportsOnce()
{
    // The owner decides inside the subtask's own end signal, before the composed task hears of
    // that end: the task ends once, as the owner said, and starts nothing more.
    QFETCH(int, subTaskEnds);
    QFETCH(int, endAs);
    TestComposed task(1, 1.0, nullptr);
    auto* a = new ManualTask("a", 0.5, &task);
    a->setLog(&task.log);
    // Connected before addSubTask, so this handler runs before the composed task's own handler for
    // a's end, since Qt invokes direct slots in connection order.
    const auto decide = [&] { task.end(State(endAs)); };
    connect(a, &TaskSpecification::finished, this, decide);
    connect(a, &TaskSpecification::canceled, this, decide);
    task.addSubTask(a);
    ManualTask* b = task.add("b", 0.5);
    int ends = 0;
    const auto ended = [&] {
        ++ends;
        // A second decision, from inside the end signal itself, is too late.
        task.end(endAs == State::Finished ? State::ErrorCanceled : State::Finished);
    };
    connect(&task, &TaskSpecification::finished, this, ended);
    connect(&task, &TaskSpecification::canceled, this, ended);

    task.execute();
    QTRY_COMPARE(a->executeCount, 1);
    if (subTaskEnds == State::Finished)
        a->finish();
    else if (subTaskEnds == State::ErrorCanceled)
        a->errorCancel();
    else
        a->userCancel();
    // The task reports its end inside the subtask's end, synchronously and once.
    QCOMPARE(ends, 1);
    drainEvents();
    QCOMPARE(ends, 1);
    QCOMPARE(int(task.getState()), endAs);
    // Ending early skips subtasksDone, and b is never started.
    QCOMPARE(task.doneCalls, 0);
    QCOMPARE(b->executeCount, 0);

    // The next execution may end early again.
    task.reset();
    task.execute();
    QTRY_COMPARE(a->executeCount, 2);
    a->finish();
    // The early end works again after reset, on the second execution.
    QCOMPARE(ends, 2);
    drainEvents();
    QCOMPARE(ends, 2);
    QCOMPARE(b->executeCount, 0);
}

void TestComposedTaskSpecification::clearSubTasksDisconnectsAndDeletes()
{
    TestComposed task(1, 1.0, nullptr);
    QPointer<ManualTask> a = task.add("a", 0.5);
    QPointer<ManualTask> b = task.add("b", 0.5);
    QSignalSpy messages(&task, &TaskSpecification::message);
    // Drops all subtasks and disconnects them; the task keeps no reference to them.
    task.clearSubTasks();
    QVERIFY(task.getAllSubTasks().isEmpty());
    QCOMPARE(task.pendingCount(), 0);
    QVERIFY(a && b); // deleted later, not inside the call
    emit a->message("gone");
    a->finish();
    // The old subtasks' messages and end no longer reach the task, and progress stays 0.
    QCOMPARE(messages.count(), 0);
    QCOMPARE(task.getProgress(), 0.0);
    // Delivers the deferred deletions that clearSubTasks posted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!a && !b);
    // The task can take new subtasks and run them.
    ManualTask* c = task.add("c", 1.0, ManualTask::FinishAtOnce);
    QSignalSpy finishedSpy(&task, &TaskSpecification::finished);
    task.execute();
    QTRY_COMPARE(finishedSpy.count(), 1);
    QCOMPARE(c->executeCount, 1);
}

void TestComposedTaskSpecification::destructorDeletesSubTasks()
{
    auto* task = new TestComposed(1, 1.0, nullptr);
    QPointer<ManualTask> a = task->add("a", 0.5);
    QPointer<ManualTask> b = task->add("b", 0.5);
    task->clearSubTasks(); // b and a wait for the event loop ...
    QPointer<ManualTask> c = task->add("c", 1.0);
    // Deleting the task deletes every child, including those still waiting for deferred deletion.
    delete task; // ... but go with their parent, as does c
    QVERIFY(!a && !b && !c);
}

void TestComposedTaskSpecification::deepSequence()
{
    // Each subtask finishes inside its own start. Started through the queue, every start runs at
    // the same stack depth; a direct start would nest ten thousand calls deep.
    const int n = 10000;
    TestComposed task(1, 1.0, nullptr);
    QList<ManualTask*> subs;
    subs.reserve(n);
    for (int i = 0; i < n; ++i) {
        // Unnamed, each weighing 1/n, and finishing inside its own start.
        auto* sub = new ManualTask(QString(), 1.0 / n, &task, ManualTask::FinishAtOnce);
        task.addSubTask(sub);
        subs << sub;
    }
    QSignalSpy finishedSpy(&task, &TaskSpecification::finished);
    QElapsedTimer timer;
    timer.start();
    task.execute();
    // Allows up to two minutes for the ten thousand queued starts.
    QVERIFY(finishedSpy.count() == 1 || finishedSpy.wait(120000));
    const qint64 elapsed = timer.elapsed();
    qInfo("%d sequential subtasks ran in %lld ms; the progress sums read %llu subtask values", n,
          elapsed, static_cast<unsigned long long>(task.progressTermsRead()));

    quintptr lowest = subs.first()->stackMarker;
    quintptr highest = lowest;
    for (const ManualTask* sub : std::as_const(subs)) {
        // Every subtask started exactly once.
        QCOMPARE(sub->executeCount, 1);
        lowest = std::min(lowest, sub->stackMarker);
        highest = std::max(highest, sub->stackMarker);
    }
    // The stackMarker values of all starts must lie within 16 KiB of each other.
    QVERIFY2(highest - lowest < 16 * 1024, qPrintable(QString::number(highest - lowest)));
    QCOMPARE(task.doneCalls, 1);
    QCOMPARE(task.getProgress(), 1.0);
    // Each of the n progress updates reads a constant number of subtask values on average; a
    // full re-summation per update would read n * n.
    QVERIFY2(task.progressTermsRead() <= quint64(4 * n),
             qPrintable(QString::number(task.progressTermsRead())));
}

QTEST_GUILESS_MAIN(TestComposedTaskSpecification)
#include "tst_composedtaskspecification.moc"
