#ifndef STALLPROBE_H
#define STALLPROBE_H

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QVector>

class QTimer;

// Measures how long the GUI thread's event loop goes without turning: a short timer fires over and
// over, and the longest gap between two firings is written to a file. Only the benchmarks ask for
// it (environment variable CORVELA_STALL_PROBE=<file>); without it nothing is created.
class StallProbe : public QObject
{
    Q_OBJECT
public:
    static constexpr int intervalMs = 5;

    StallProbe(const QString& reportPath, QObject* parent = nullptr);
    ~StallProbe() override;

    // A probe writing to the file that CORVELA_STALL_PROBE names, or null when it is not set.
    static StallProbe* fromEnvironment(QObject* parent);

    double longestGapMs() const { return longestNs / 1e6; }
    // Writes the longest gap and every gap of 20 ms or more with the time it ended (milliseconds
    // after the probe started) and the processor time the GUI thread used within it: on a loaded
    // machine a gap with little of it was spent waiting for a processor, not working. Also done whenever a new longest gap appears, so that a killed
    // process leaves its figure behind.
    bool writeReport() const;

private slots:
    void onTick();

private:
    struct Gap
    {
        qint64 ns;
        qint64 cpuNs;  // the GUI thread's own processor time within the gap
        qint64 waitNs; // its time ready to run but waiting for a processor
        qint64 endMs;
    };
    static qint64 threadCpuNs();
    qint64 runQueueWaitNs() const;

    QString reportPath;
    QTimer* timer; // child
    QElapsedTimer clock;
    qint64 lastTickNs;
    qint64 lastTickCpuNs;
    qint64 lastTickWaitNs;
    int schedStatFd; // the GUI thread's scheduler statistics, -1 where the kernel has none
    qint64 longestNs;
    qint64 ticks;
    QVector<Gap> notableGaps; // in the order they happened
};

#endif
