/*
 * Checks ASyncFunc through a subclass whose run() emits one progress, one message and one error
 * and then returns a chosen result. execute() must call run() exactly once and emit runResult
 * carrying that result, after every signal run() emitted. Both a true and a false result are
 * tried.
 */
#include "tasks/asyncfunc.h"

#include <QSignalSpy>
#include <QTest>

namespace {

class ReportingFunc : public ASyncFunc
{
public:
    explicit ReportingFunc(bool result)
        : result(result)
    {
    }
    bool run() override
    {
        // Counted so the test can tell that execute() called run() once and not more.
        ++runs;
        emit progress(0.5);
        emit message(QStringLiteral("working"));
        emit error(QStringLiteral("trouble"));
        // The return value is what runResult must carry.
        return result;
    }
    int runs = 0;

private:
    bool result;
};

}

class TestASyncFunc : public QObject
{
    Q_OBJECT
private slots:
    void createdWithoutParent();
    void executeRunsOnceAndReportsResultLast_data();
    void executeRunsOnceAndReportsResultLast();
};

void TestASyncFunc::createdWithoutParent()
{
    ReportingFunc func(true);
    QCOMPARE(func.parent(), nullptr);
}

void TestASyncFunc::executeRunsOnceAndReportsResultLast_data()
{
    QTest::addColumn<bool>("result");
    QTest::newRow("success") << true;
    QTest::newRow("failure") << false;
}

void TestASyncFunc::executeRunsOnceAndReportsResultLast()
{
    QFETCH(bool, result);
    ReportingFunc func(result);
    QStringList order;
    // func and the test live on the same thread, so these connections are direct and append to
    // order as each signal is emitted.
    connect(&func, &ASyncFunc::progress, this, [&](qreal v) { order << QString::number(v); });
    connect(&func, &ASyncFunc::message, this, [&](const QString& t) { order << t; });
    connect(&func, &ASyncFunc::error, this, [&](const QString& t) { order << t; });
    connect(&func, &ASyncFunc::runResult, this,
            [&](bool r) { order << (r ? QStringLiteral("true") : QStringLiteral("false")); });
    func.execute();
    QCOMPARE(func.runs, 1);
    // runResult must come last, after everything run() reported.
    QCOMPARE(order, QStringList({"0.5", "working", "trouble", result ? "true" : "false"}));
}

QTEST_GUILESS_MAIN(TestASyncFunc)
#include "tst_asyncfunc.moc"
