#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "app/stallprobe.h"

class TestStallProbe : public QObject
{
    Q_OBJECT
private slots:
    void recordsABlockedEventLoop();
    void quietLoopShowsOnlyShortGaps();
    void onlyCreatedWhenAsked();

private:
    static QByteArray valueOf(const QByteArray& report, const QByteArray& key);
    static void blockFor(int ms);
};

QByteArray TestStallProbe::valueOf(const QByteArray& report, const QByteArray& key)
{
    for (const QByteArray& line : report.split('\n')) {
        if (line.startsWith(key + ' '))
            return line.mid(key.size() + 1).split(' ').first();
    }
    return QByteArray();
}

void TestStallProbe::blockFor(int ms)
{
    // A busy GUI thread, as a long computation in a slot would make it.
    QElapsedTimer busy;
    busy.start();
    while (busy.elapsed() < ms) {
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
    QVERIFY(probe.longestGapMs() < 1000);

    // The report is already on disk while the process runs.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray report = file.readAll();
    QVERIFY(valueOf(report, "longest_gap_ms").toDouble() >= 150);
    QVERIFY(valueOf(report, "gap_ms").toDouble() >= 150);
    QVERIFY(valueOf(report, "ticks").toLongLong() >= 2);
}

void TestStallProbe::quietLoopShowsOnlyShortGaps()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("probe.txt"));
    {
        StallProbe probe(path);
        QTest::qWait(100);
        // A loop that only waits turns far more often than a long stall would allow.
        QVERIFY(probe.longestGapMs() < 100);
    }
    // Destroying the probe writes its figures.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray report = file.readAll();
    QCOMPARE(valueOf(report, "interval_ms"), QByteArray::number(StallProbe::intervalMs));
    QVERIFY(valueOf(report, "ticks").toLongLong() >= 5);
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
