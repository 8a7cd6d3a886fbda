/*
 * Checks PlainCopyFunc, the copy function object that runs on a thread pool. It must keep its own
 * copies of the source and destination paths and start without a parent. Wrapped in an ASyncRun
 * and started on the global pool, it must copy the file and report success through runResult.
 */
#include "support/plaincopyop.h"
#include "tasks/asyncrun.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

class TestSlowFileOpFunc : public QObject
{
    Q_OBJECT
private slots:
    void keepsItsOwnCopiesOfThePaths();
    void runsOnThePoolWithItsPaths();
};

void TestSlowFileOpFunc::keepsItsOwnCopiesOfThePaths()
{
    QString source = QStringLiteral("/a/source");
    QString destination = QStringLiteral("/b/destination");
    PlainCopyFunc func(source, destination);
    // Changing the caller's strings after construction must not reach the paths the function
    // stored.
    source.append("-changed");
    destination.clear();
    QCOMPARE(func.getSourcePath(), QStringLiteral("/a/source"));
    QCOMPARE(func.getDestinationPath(), QStringLiteral("/b/destination"));
    QCOMPARE(func.parent(), nullptr);
}

void TestSlowFileOpFunc::runsOnThePoolWithItsPaths()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    {
        QFile file(dir.filePath("in"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("data");
    }
    auto* func = new PlainCopyFunc(dir.filePath("in"), dir.filePath("out"));
    QObject receiver;
    bool result = false;
    connect(func, &ASyncFunc::runResult, &receiver, [&](bool r) { result = r; },
            Qt::QueuedConnection);
    // Detaches func from the test thread so it is not bound to it while the pool runs it; the
    // queued connection still delivers runResult to receiver here.
    func->moveToThread(nullptr);
    QThreadPool::globalInstance()->start(new ASyncRun(func), 0);
    // Spins the event loop until the queued runResult has set result to true, so the copy is
    // complete before the output is read.
    QTRY_VERIFY(result);
    QFile out(dir.filePath("out"));
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.readAll(), QByteArray("data"));
}

QTEST_GUILESS_MAIN(TestSlowFileOpFunc)
#include "tst_slowfileopfunc.moc"
