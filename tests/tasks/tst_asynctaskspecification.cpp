#include "tasks/asyncfunc.h"
#include "tasks/asynctaskspecification.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

// Lets a work object run on only when the test opens it. Standard primitives, so that the
// thread sanitizer sees the hand-over.
class Gate
{
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        condition.notify_all();
    }
    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool opened = false;
};

// Opens its gates when the test leaves, also through a failed check, so that no work object stays
// blocked in the pool.
class GateKeeper
{
public:
    std::shared_ptr<Gate> make()
    {
        gates << std::make_shared<Gate>();
        return gates.last();
    }
    ~GateKeeper()
    {
        for (const auto& gate : std::as_const(gates))
            gate->open();
        QThreadPool::globalInstance()->waitForDone();
    }

private:
    QList<std::shared_ptr<Gate>> gates;
};

// What one work object should do; read on the pool thread, written before the work is started.
struct Script
{
    bool result = true;
    QList<qreal> progressValues;
    QString finalMessage;
    QString finalError;
    std::shared_ptr<Gate> gate; // null: run straight through
};

// Observations written on the pool thread.
struct Record
{
    std::atomic<int> runsCompleted{0};
    std::atomic<int> alive{0};
    std::atomic<QThread*> deletedOnThread{nullptr};
    std::atomic<QThread*> affinityAtDeletion{nullptr};
};

class ScriptedFunc : public ASyncFunc
{
public:
    ScriptedFunc(const Script& script, Record* record)
        : script(script),
          record(record)
    {
        ++record->alive;
    }
    ~ScriptedFunc() override
    {
        record->deletedOnThread = QThread::currentThread();
        record->affinityAtDeletion = thread();
        --record->alive;
    }

    bool run() override
    {
        if (script.gate)
            script.gate->pass();
        for (qreal value : std::as_const(script.progressValues))
            emit progress(value);
        if (!script.finalError.isEmpty())
            emit error(script.finalError);
        if (!script.finalMessage.isEmpty())
            emit message(script.finalMessage);
        ++record->runsCompleted;
        return script.result;
    }

private:
    const Script script;
    Record* record; // not owned; outlives the pool's work
};

class ScriptedTask : public ASyncTaskSpecification
{
public:
    ScriptedTask(double range, Record* record)
        : ASyncTaskSpecification(nullptr, range),
          record(record)
    {
    }

    ASyncFunc* createFunction() override { return new ScriptedFunc(script, record); }

    Script script; // for the next execution

private:
    Record* record;
};

// Records the order of everything a task reports, and the thread it is reported on.
class Observer : public QObject
{
public:
    explicit Observer(TaskSpecification* task)
    {
        connect(task, &TaskSpecification::updateProgress, this, [this](qreal value) {
            note(QStringLiteral("progress %1").arg(value));
        });
        connect(task, &TaskSpecification::message, this,
                [this](const QString& text) { note(QStringLiteral("message ") + text); });
        connect(task, &TaskSpecification::error, this,
                [this](const QString& text) { note(QStringLiteral("error ") + text); });
        connect(task, &TaskSpecification::finished, this, [this] { note("finished"); });
        connect(task, &TaskSpecification::canceled, this, [this] { note("canceled"); });
    }

    QStringList events;
    bool allOnGuiThread = true;

private:
    void note(const QString& event)
    {
        events << event;
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            allOnGuiThread = false;
    }
};

bool ended(const TaskSpecification& task)
{
    return task.getState() == TaskSpecification::Finished
        || task.getState() == TaskSpecification::ErrorCanceled;
}

}

class TestASyncTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void endsByResult_data();
    void endsByResult();
    void progressIsScaledByRange();
    void messageJustBeforeReturnArrivesBeforeEnd();
    void resultComesLast();
    void lateResultAfterResetIsDropped_data();
    void lateResultAfterResetIsDropped();
    void resetWaitsForRunningWork();
    void resultOfAnEarlierExecutionDoesNotEndTheNext();
    void userCancelDoesNotShortenWork_data();
    void userCancelDoesNotShortenWork();
    void workObjectIsDeletedOnPoolThread();
};

void TestASyncTaskSpecification::cleanup()
{
    QThreadPool::globalInstance()->waitForDone();
}

void TestASyncTaskSpecification::endsByResult_data()
{
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("expectedState");
    QTest::newRow("success") << true << int(TaskSpecification::Finished);
    QTest::newRow("failure") << false << int(TaskSpecification::ErrorCanceled);
}

void TestASyncTaskSpecification::endsByResult()
{
    QFETCH(bool, result);
    QFETCH(int, expectedState);
    Record record;
    ScriptedTask task(0.5, &record);
    task.script.result = result;
    Observer observer(&task);
    task.execute();
    QCOMPARE(task.getState(), TaskSpecification::Running);
    QVERIFY(observer.events.isEmpty()); // the result comes through the event loop
    QTRY_VERIFY(ended(task));
    QCOMPARE(int(task.getState()), expectedState);
    QCOMPARE(observer.events, QStringList(result ? QStringList{"progress 0.5", "finished"}
                                                 : QStringList{"canceled"}));
    QVERIFY(observer.allOnGuiThread);
}

void TestASyncTaskSpecification::progressIsScaledByRange()
{
    Record record;
    GateKeeper keeper; // declared after the record: the work may use it until the keeper is gone
    ScriptedTask task(0.4, &record);
    task.script.progressValues = {0.5};
    auto gate = keeper.make();
    task.script.gate = gate;
    Observer observer(&task);
    task.execute();
    gate->open();
    QTRY_VERIFY(ended(task));
    QCOMPARE(observer.events.value(0), QStringLiteral("progress 0.2"));
    QVERIFY(observer.allOnGuiThread);
}

void TestASyncTaskSpecification::messageJustBeforeReturnArrivesBeforeEnd()
{
    Record record;
    ScriptedTask task(1.0, &record);
    task.script.result = false;
    task.script.finalMessage = QStringLiteral("checksum mismatch");
    Observer observer(&task);
    task.execute();
    QTRY_VERIFY(ended(task));
    QCOMPARE(observer.events, QStringList({"message checksum mismatch", "canceled"}));
}

void TestASyncTaskSpecification::resultComesLast()
{
    Record record;
    ScriptedTask task(1.0, &record);
    task.script.progressValues = {0.25, 0.75};
    task.script.finalError = QStringLiteral("e");
    task.script.finalMessage = QStringLiteral("m");
    Observer observer(&task);
    task.execute();
    QTRY_VERIFY(ended(task));
    QCOMPARE(observer.events, QStringList({"progress 0.25", "progress 0.75", "error e", "message m",
                                           "progress 1", "finished"}));
}

void TestASyncTaskSpecification::lateResultAfterResetIsDropped_data()
{
    QTest::addColumn<bool>("executeAgain");
    QTest::newRow("reset only") << false;
    QTest::newRow("executed again right after reset") << true;
}

void TestASyncTaskSpecification::lateResultAfterResetIsDropped()
{
    QFETCH(bool, executeAgain);
    Record record;
    GateKeeper keeper; // declared after the record: the work may use it until the keeper is gone
    ScriptedTask task(1.0, &record);
    auto firstGate = keeper.make();
    task.script.result = false;
    task.script.progressValues = {0.9};
    task.script.finalMessage = QStringLiteral("old work");
    task.script.gate = firstGate;
    Observer observer(&task);
    task.execute();
    firstGate->open();
    task.reset(); // the old work has ended now; its signals are posted but not yet delivered
    QCOMPARE(record.runsCompleted.load(), 1);
    QCOMPARE(task.getState(), TaskSpecification::Idle);

    auto secondGate = keeper.make();
    if (executeAgain) {
        task.script.result = true;
        task.script.progressValues = {};
        task.script.finalMessage = QString();
        task.script.gate = secondGate;
        task.execute();
    }
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(observer.events, QStringList({"progress 0"})); // from reset() only
    QCOMPARE(task.getProgress(), 0.0);
    if (!executeAgain) {
        QCOMPARE(task.getState(), TaskSpecification::Idle);
        return;
    }
    QCOMPARE(task.getState(), TaskSpecification::Running);
    secondGate->open();
    QTRY_COMPARE(task.getState(), TaskSpecification::Finished);
    QCOMPARE(observer.events, QStringList({"progress 0", "progress 1", "finished"}));
}

void TestASyncTaskSpecification::resetWaitsForRunningWork()
{
    Record record;
    GateKeeper keeper; // declared after the record: the work may use it until the keeper is gone
    ScriptedTask task(1.0, &record);
    auto gate = keeper.make();
    task.script.gate = gate;
    task.execute();
    QThread* opener = QThread::create([gate] { gate->open(); });
    opener->start();
    task.reset(); // returns only when the work has run to its end
    QCOMPARE(record.runsCompleted.load(), 1);
    opener->wait();
    delete opener;
}

void TestASyncTaskSpecification::userCancelDoesNotShortenWork_data()
{
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("expectedState");
    QTest::newRow("work succeeds") << true << int(TaskSpecification::Finished);
    QTest::newRow("work fails") << false << int(TaskSpecification::ErrorCanceled);
}

void TestASyncTaskSpecification::userCancelDoesNotShortenWork()
{
    QFETCH(bool, result);
    QFETCH(int, expectedState);
    Record record;
    GateKeeper keeper; // declared after the record: the work may use it until the keeper is gone
    ScriptedTask task(1.0, &record);
    auto gate = keeper.make();
    task.script.gate = gate;
    task.script.result = result;
    task.execute();
    task.userCanceled();
    QCoreApplication::processEvents();
    QVERIFY(task.isCancelRequested());
    QCOMPARE(task.getState(), TaskSpecification::Running);
    gate->open();
    QTRY_VERIFY(ended(task));
    QCOMPARE(int(task.getState()), expectedState);
    QCOMPARE(record.runsCompleted.load(), 1);
}

void TestASyncTaskSpecification::workObjectIsDeletedOnPoolThread()
{
    Record record;
    ScriptedTask task(1.0, &record);
    task.execute();
    QTRY_VERIFY(ended(task));
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(record.alive.load(), 0);
    QVERIFY(record.deletedOnThread.load() != nullptr);
    QVERIFY(record.deletedOnThread.load() != QCoreApplication::instance()->thread());
    // Not bound to the GUI thread while another thread deletes it.
    QCOMPARE(record.affinityAtDeletion.load(), nullptr);
}

void TestASyncTaskSpecification::resultOfAnEarlierExecutionDoesNotEndTheNext()
{
    // Begun again without a reset, the task must end by the new work's result, not by the one
    // of the work its first execution started.
    Record record;
    GateKeeper keeper;
    ScriptedTask task(1.0, &record);
    Observer observer(&task);
    task.script.result = false;
    task.execute();
    QThreadPool::globalInstance()->waitForDone(); // its result now waits in the event queue
    auto gate = keeper.make();
    task.script.result = true;
    task.script.gate = gate;
    task.execute();
    QCoreApplication::sendPostedEvents(&task, QEvent::MetaCall);
    QCOMPARE(task.getState(), TaskSpecification::Running);
    QVERIFY(observer.events.isEmpty());
    gate->open();
    QTRY_VERIFY(ended(task));
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    QCOMPARE(observer.events, QStringList({"progress 1", "finished"}));
    QCOMPARE(record.runsCompleted.load(), 2);
}

QTEST_GUILESS_MAIN(TestASyncTaskSpecification)
#include "tst_asynctaskspecification.moc"
