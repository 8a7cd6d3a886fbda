#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <time.h>

#include "app/stallprobe.h"

class TestStallProbe : public QObject
{
    Q_OBJECT
private slots:
    void recordsABlockedEventLoop();
    void quietLoopWritesItsFiguresAtTheEnd();
    void onlyCreatedWhenAsked();

private:
    static QByteArray valueOf(const QByteArray& report, const QByteArray& key);
    static void blockFor(int ms);
};

QByteArray TestStallProbe::valueOf(const QByteArray& report, const QByteArray& key)
{
    // Lines are "key value" pairs, several on a line; the first occurrence counts.
    for (const QByteArray& line : report.split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        for (int i = 0; i + 1 < words.size(); i += 2) {
            if (words.at(i) == key)
                return words.at(i + 1);
        }
    }
    return QByteArray();
}

void TestStallProbe::blockFor(int ms)
{
    // A busy GUI thread, as a long computation in a slot would make it. Counted in processor
    // time, so that a loaded machine lengthens the gap but cannot shorten the work.
    timespec start {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (;;) {
        timespec now {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        const qint64 spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= ms)
            return;
    }
}

void TestStallProbe::recordsABlockedEventLoop()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("probe.txt"));
    StallProbe probe(path);
    // Let the loop turn a few times, then hold it.
    QTest::qWait(30);
    blockFor(150);
    QTest::qWait(30);
    QVERIFY(probe.longestGapMs() >= 150);

    // The report is already on disk while the process runs.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray report = file.readAll();
    QVERIFY(valueOf(report, "longest_gap_ms").toDouble() >= 150);
    QVERIFY(valueOf(report, "gap_ms").toDouble() >= 150);
    // The loop was busy, not waiting: the thread used the processor throughout the gap.
    QVERIFY(valueOf(report, "cpu_ms").toDouble() >= 150);
    // Time spent waiting for a processor is reported apart (zero or more; never missing).
    QVERIFY(valueOf(report, "wait_ms").toDouble() >= 0);
    QVERIFY(!valueOf(report, "wait_ms").isNull());
    QVERIFY(valueOf(report, "ticks").toLongLong() >= 2);
}

void TestStallProbe::quietLoopWritesItsFiguresAtTheEnd()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("probe.txt"));
    double longest = 0;
    {
        StallProbe probe(path);
        QTest::qWait(100);
        longest = probe.longestGapMs();
        QVERIFY(longest > 0);
    }
    // Destroying the probe writes its figures.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray report = file.readAll();
    QCOMPARE(valueOf(report, "interval_ms"), QByteArray::number(StallProbe::intervalMs));
    QVERIFY(valueOf(report, "ticks").toLongLong() >= 5);
    QCOMPARE(valueOf(report, "longest_gap_ms"), QByteArray::number(longest, 'f', 1));
    // An idle loop does not work between its turns, however late the machine lets it run.
    const QByteArray cpu = valueOf(report, "cpu_ms");
    QVERIFY(cpu.isNull() || cpu.toDouble() < 20);
}

void TestStallProbe::onlyCreatedWhenAsked()
{
    QTemporaryDir dir;
    qunsetenv("CORVELA_STALL_PROBE");
    QCOMPARE(StallProbe::fromEnvironment(this), nullptr);

    const QString path = dir.filePath(QStringLiteral("env.txt"));
    qputenv("CORVELA_STALL_PROBE", QFile::encodeName(path));
    StallProbe* probe = StallProbe::fromEnvironment(this);
    qunsetenv("CORVELA_STALL_PROBE");
    QVERIFY(probe);
    QCOMPARE(probe->parent(), this);
    delete probe;
    QVERIFY(QFile::exists(path));
}

QTEST_MAIN(TestStallProbe)
#include "tst_stallprobe.moc"
