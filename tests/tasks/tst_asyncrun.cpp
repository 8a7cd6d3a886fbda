/*
 * Checks ASyncRun, the runnable that carries one ASyncFunc. Its run() executes the work and passes
 * on the result through runResult. Destroying the runnable deletes the work, and a null work is
 * tolerated. In the global thread pool the work runs on a pool thread and is gone once the pool is
 * done. CountingFunc counts its own deletions through an atomic counter the test owns, and records
 * the thread its run() ran on.
 */
#include "tasks/asyncfunc.h"
#include "tasks/asyncrun.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <atomic>

namespace {

class CountingFunc : public ASyncFunc
{
public:
    explicit CountingFunc(std::atomic<int>* deletions)
        : deletions(deletions)
    {
    }
    ~CountingFunc() override { ++*deletions; }
    bool run() override
    {
        ranOn = QThread::currentThread();
        return true;
    }
    // Atomic because it is written on a pool thread and read on the test's thread in
    // poolRunsAndDeletes.
    std::atomic<QThread*> ranOn{nullptr};

private:
    std::atomic<int>* deletions; // not owned
};

}

class TestASyncRun : public QObject
{
    Q_OBJECT
private slots:
    void runExecutesTheWork();
    void deletesTheWorkWithItself();
    void toleratesNoWork();
    void poolRunsAndDeletes();
};

void TestASyncRun::runExecutesTheWork()
{
    std::atomic<int> deletions{0};
    auto* func = new CountingFunc(&deletions);
    QSignalSpy resultSpy(func, &ASyncFunc::runResult);
    ASyncRun runnable(func);
    QVERIFY(runnable.autoDelete()); // the pool deletes it after run()
    runnable.run();
    QCOMPARE(resultSpy.count(), 1);
    QCOMPARE(resultSpy.at(0).at(0).toBool(), true);
    // run() itself leaves the work alive; it is deleted only when the runnable on the stack goes
    // out of scope, after this check.
    QCOMPARE(deletions.load(), 0);
}

void TestASyncRun::deletesTheWorkWithItself()
{
    std::atomic<int> deletions{0};
    {
        // The runnable goes out of scope at once, and its destructor must delete the work it was
        // given.
        ASyncRun runnable(new CountingFunc(&deletions));
    }
    QCOMPARE(deletions.load(), 1);
}

void TestASyncRun::toleratesNoWork()
{
    ASyncRun runnable(nullptr);
    // Passes if run() returns without crashing on a null work.
    runnable.run();
}

void TestASyncRun::poolRunsAndDeletes()
{
    std::atomic<int> deletions{0};
    auto* func = new CountingFunc(&deletions);
    // Drops the work's thread affinity, so that it is not bound to the test's thread while a pool
    // thread runs and deletes it.
    func->moveToThread(nullptr);
    std::atomic<bool> result{false};
    std::atomic<QThread*> ranOn{nullptr};
    // Direct, so the lambda runs on the pool thread inside the emit, while func is still alive and
    // before the pool deletes it; reading func later would touch a deleted object.
    connect(func, &ASyncFunc::runResult, func, [&, func](bool r) {
        ranOn = func->ranOn.load();
        result = r;
    }, Qt::DirectConnection);
    // The pool takes ownership of the runnable (autoDelete); priority 0.
    QThreadPool::globalInstance()->start(new ASyncRun(func), 0);
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(deletions.load(), 1);
    QVERIFY(result.load());
    // A non-null thread proves run() executed, and it must not be the test's own thread.
    QVERIFY(ranOn.load() != nullptr);
    QVERIFY(ranOn.load() != QThread::currentThread());
}

QTEST_GUILESS_MAIN(TestASyncRun)
#include "tst_asyncrun.moc"
