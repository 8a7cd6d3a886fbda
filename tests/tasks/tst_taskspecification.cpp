/*
 * Checks the TaskSpecification base class through PlainTask, a subclass whose execute() only moves
 * the task to Running. The tests cover the state machine (Idle, Running, then Finished,
 * ErrorCanceled or UserCanceled) and reset() back to Idle. They also cover progress, which
 * setProgress() scales by the parent progress range before reporting it through updateProgress.
 * The cancel calls differ: userCancel() and errorCancel() end the task, while userCanceled() only
 * records a request.
 */
#include "tasks/taskspecification.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// The base leaves execute() to its subclasses; this one only starts.
class PlainTask : public TaskSpecification
{
public:
    using TaskSpecification::TaskSpecification;
    // Sets the protected state directly, which is all that finish(), the cancels and reset() need
    // to be tested from Running.
    void execute() override { state = Running; }
};

}

class TestTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void constructorStartsIdle();
    void finishEmitsFullRangeThenFinished();
    void endsLeaveProgress_data();
    void endsLeaveProgress();
    void setProgressScalesByRange_data();
    void setProgressScalesByRange();
    void resetEmitsZeroAndClearsRequest();
    void userCanceledOnlyRecordsRequest();
    void baseTimeTickWritesZeros();
};

void TestTaskSpecification::constructorStartsIdle()
{
    QObject owner;
    PlainTask task(&owner, 0.25);
    QCOMPARE(task.parent(), &owner);
    QCOMPARE(task.getState(), TaskSpecification::Idle);
    QCOMPARE(task.getProgress(), 0.0);
    QCOMPARE(task.getParentProgressRange(), 0.25);
    QVERIFY(!task.isCancelRequested());
    // Pins the enum's numeric values, from Idle at 0 to UserCanceled at 4.
    QCOMPARE(int(TaskSpecification::Idle), 0);
    QCOMPARE(int(TaskSpecification::Running), 1);
    QCOMPARE(int(TaskSpecification::Finished), 2);
    QCOMPARE(int(TaskSpecification::ErrorCanceled), 3);
    QCOMPARE(int(TaskSpecification::UserCanceled), 4);
}

void TestTaskSpecification::finishEmitsFullRangeThenFinished()
{
    PlainTask task(nullptr, 0.4);
    QStringList order;
    connect(&task, &TaskSpecification::updateProgress, this,
            [&](qreal value) { order << QStringLiteral("progress %1").arg(value); });
    connect(&task, &TaskSpecification::finished, this, [&](TaskSpecification* sender) {
        QCOMPARE(sender, &task);
        // By the time finished is emitted the state is already Finished, and the sender argument
        // is the task itself.
        QCOMPARE(task.getState(), TaskSpecification::Finished);
        order << QStringLiteral("finished");
    });
    task.execute();
    task.finish();
    // finish() reports the whole range, 0.4, before emitting finished, and getProgress() keeps
    // that scaled value.
    QCOMPARE(order, QStringList({"progress 0.4", "finished"}));
    QCOMPARE(task.getProgress(), 0.4);
}

void TestTaskSpecification::endsLeaveProgress_data()
{
    QTest::addColumn<bool>("byUser");
    QTest::addColumn<int>("expectedState");
    QTest::newRow("errorCancel") << false << int(TaskSpecification::ErrorCanceled);
    QTest::newRow("userCancel") << true << int(TaskSpecification::UserCanceled);
}

void TestTaskSpecification::endsLeaveProgress()
{
    QFETCH(bool, byUser);
    QFETCH(int, expectedState);
    PlainTask task(nullptr, 0.5);
    task.execute();
    // With range 0.5, a fraction of 0.5 leaves progress at 0.25, the value both cancels must keep.
    task.setProgress(0.5);
    QSignalSpy progressSpy(&task, &TaskSpecification::updateProgress);
    QSignalSpy canceledSpy(&task, &TaskSpecification::canceled);
    QSignalSpy finishedSpy(&task, &TaskSpecification::finished);
    if (byUser)
        task.userCancel();
    else
        task.errorCancel();
    QCOMPARE(int(task.getState()), expectedState);
    QCOMPARE(canceledSpy.count(), 1);
    QCOMPARE(canceledSpy.at(0).at(0).value<TaskSpecification*>(), &task);
    QCOMPARE(finishedSpy.count(), 0);
    // Neither cancel emits a progress update or finished; each emits canceled once with the task
    // as its argument.
    QCOMPARE(progressSpy.count(), 0);
    QCOMPARE(task.getProgress(), 0.25);
}

void TestTaskSpecification::setProgressScalesByRange_data()
{
    QTest::addColumn<double>("range");
    QTest::addColumn<double>("fraction");
    QTest::addColumn<double>("expected");
    QTest::newRow("half of 0.4") << 0.4 << 0.5 << 0.2;
    QTest::newRow("all of 1.0") << 1.0 << 1.0 << 1.0;
    QTest::newRow("none of 0.3") << 0.3 << 0.0 << 0.0;
    // Scaled progress is fraction times range, e.g. 0.25 of 0.8 is 0.2.
    QTest::newRow("quarter of 0.8") << 0.8 << 0.25 << 0.2;
}

void TestTaskSpecification::setProgressScalesByRange()
{
    QFETCH(double, range);
    QFETCH(double, fraction);
    QFETCH(double, expected);
    PlainTask task(nullptr, 1.0);
    task.setParentProgressRange(range);
    QSignalSpy spy(&task, &TaskSpecification::updateProgress);
    task.setProgress(fraction);
    QCOMPARE(spy.count(), 1);
    // qFuzzyCompare cannot compare against 0.0, so both sides are shifted by 1.0 to cover the row
    // that expects zero.
    QVERIFY(qFuzzyCompare(1.0 + spy.at(0).at(0).toDouble(), 1.0 + expected));
    QVERIFY(qFuzzyCompare(1.0 + task.getProgress(), 1.0 + expected));
}

void TestTaskSpecification::resetEmitsZeroAndClearsRequest()
{
    PlainTask task(nullptr, 0.6);
    task.execute();
    // Records a cancel request so reset() can be seen clearing it.
    task.userCanceled();
    task.finish();
    QSignalSpy spy(&task, &TaskSpecification::updateProgress);
    task.reset();
    QCOMPARE(spy.count(), 1);
    // reset() emits exactly one update, 0.0, returns the task to Idle and clears the cancel
    // request.
    QCOMPARE(spy.at(0).at(0).toDouble(), 0.0);
    QCOMPARE(task.getState(), TaskSpecification::Idle);
    QCOMPARE(task.getProgress(), 0.0);
    QVERIFY(!task.isCancelRequested());
}

void TestTaskSpecification::userCanceledOnlyRecordsRequest()
{
    PlainTask task(nullptr, 1.0);
    task.execute();
    QSignalSpy canceledSpy(&task, &TaskSpecification::canceled);
    QSignalSpy progressSpy(&task, &TaskSpecification::updateProgress);
    // Unlike userCancel(), this only records the request: the task keeps running and emits neither
    // canceled nor progress.
    task.userCanceled();
    QVERIFY(task.isCancelRequested());
    QCOMPARE(task.getState(), TaskSpecification::Running);
    QCOMPARE(canceledSpy.count(), 0);
    QCOMPARE(progressSpy.count(), 0);
}

void TestTaskSpecification::baseTimeTickWritesZeros()
{
    PlainTask task(nullptr, 1.0);
    quint64 done = 11;
    quint64 total = 22;
    quint64 speed = 33;
    bool downloading = true;
    // The base implementation writes zeros and false into all four out-parameters, replacing the
    // nonzero values they held.
    task.timeTick(done, total, speed, downloading);
    QCOMPARE(done, quint64(0));
    QCOMPARE(total, quint64(0));
    QCOMPARE(speed, quint64(0));
    QVERIFY(!downloading);
}

QTEST_GUILESS_MAIN(TestTaskSpecification)
#include "tst_taskspecification.moc"
