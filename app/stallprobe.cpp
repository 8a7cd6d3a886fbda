#include "app/stallprobe.h"

#include <QFile>
#include <QTimer>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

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
    , lastTickWaitNs(0)
    , schedStatFd(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC))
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
    if (schedStatFd >= 0)
        ::close(schedStatFd);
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
    const qint64 waitNow = runQueueWaitNs();
    const qint64 cpu = cpuNow - lastTickCpuNs;
    const qint64 wait = waitNow - lastTickWaitNs;
    lastTickNs = now;
    lastTickCpuNs = cpuNow;
    lastTickWaitNs = waitNow;
    // The first firing only marks the start of the event loop; what came before is start-up.
    if (ticks++ == 0)
        return;
    longestNs = qMax(longestNs, gap);
    if (gap < notableGapNs)
        return;
    if (notableGaps.size() < keptGaps)
        notableGaps.append(Gap { gap, cpu, wait, now / 1000000 });
    // Written at once, so that a killed process leaves its figures behind; rare by nature.
    writeReport();
}

qint64 StallProbe::threadCpuNs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

qint64 StallProbe::runQueueWaitNs() const
{
    // "<on-cpu ns> <waiting ns> <slices>"
    char text[96];
    const ssize_t n = schedStatFd >= 0 ? ::pread(schedStatFd, text, sizeof text - 1, 0) : -1;
    if (n <= 0)
        return 0;
    text[n] = 0;
    const QList<QByteArray> fields = QByteArray(text).split(' ');
    return fields.size() >= 2 ? fields.at(1).toLongLong() : 0;
}

bool StallProbe::writeReport() const
{
    QFile file(reportPath);
    // Rewritten in place, not truncated: freeing the old blocks can wait for the disk (online
    // discard), and the probe would then measure its own stall. The report only grows.
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray text = "interval_ms " + QByteArray::number(intervalMs) + "\nticks " + QByteArray::number(ticks)
        + "\nlongest_gap_ms " + QByteArray::number(longestNs / 1e6, 'f', 1) + "\n";
    for (const Gap& gap : notableGaps)
        text += "gap_ms " + QByteArray::number(gap.ns / 1e6, 'f', 1) + " cpu_ms " + QByteArray::number(gap.cpuNs / 1e6, 'f', 1)
            + " wait_ms " + QByteArray::number(gap.waitNs / 1e6, 'f', 1)
            + " ended_at_ms " + QByteArray::number(gap.endMs) + "\n";
    return file.write(text) == text.size() && file.resize(text.size());
}
