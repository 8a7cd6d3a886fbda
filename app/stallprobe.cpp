#include "app/stallprobe.h"

#include <QFile>
#include <QTimer>

#include <time.h>

namespace {
// Enough for every notable gap of a long run; a loop that stalls more often than that has
// shown what it needed to.
const int keptGaps = 1000;
// Gaps shorter than this are the timer's own jitter, not worth the bookkeeping.
const qint64 notableGapNs = 20 * 1000 * 1000;
}

StallProbe::StallProbe(const QString& reportPath, QObject* parent)
    : QObject(parent)
    , reportPath(reportPath)
    , timer(new QTimer(this))
    , lastTickNs(0)
    , lastTickCpuNs(0)
    , longestNs(0)
    , ticks(0)
{
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(intervalMs);
    connect(timer, &QTimer::timeout, this, &StallProbe::onTick);
    clock.start();
    timer->start();
}

StallProbe::~StallProbe()
{
    writeReport();
}

StallProbe* StallProbe::fromEnvironment(QObject* parent)
{
    const QString path = qEnvironmentVariable("CORVELA_STALL_PROBE");
    return path.isEmpty() ? nullptr : new StallProbe(path, parent);
}

void StallProbe::onTick()
{
    const qint64 now = clock.nsecsElapsed();
    const qint64 cpuNow = threadCpuNs();
    const qint64 gap = now - lastTickNs;
    const qint64 cpu = cpuNow - lastTickCpuNs;
    lastTickNs = now;
    lastTickCpuNs = cpuNow;
    // The first firing only marks the start of the event loop; what came before is start-up.
    if (ticks++ == 0)
        return;
    const bool longest = gap > longestNs;
    if (longest)
        longestNs = gap;
    if (gap < notableGapNs)
        return;
    if (notableGaps.size() < keptGaps)
        notableGaps.append(Gap { gap, cpu, now / 1000000 });
    // Written at once, so that a killed process leaves its figure behind; rare by nature.
    if (longest)
        writeReport();
}

qint64 StallProbe::threadCpuNs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool StallProbe::writeReport() const
{
    QFile file(reportPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    QByteArray text = "interval_ms " + QByteArray::number(intervalMs) + "\nticks " + QByteArray::number(ticks)
        + "\nlongest_gap_ms " + QByteArray::number(longestNs / 1e6, 'f', 1) + "\n";
    for (const Gap& gap : notableGaps)
        text += "gap_ms " + QByteArray::number(gap.ns / 1e6, 'f', 1) + " cpu_ms " + QByteArray::number(gap.cpuNs / 1e6, 'f', 1)
            + " ended_at_ms " + QByteArray::number(gap.endMs) + "\n";
    return file.write(text) == text.size();
}
