/*
 * Reports the progress of a long step to a stream, in one of two ways. The constructor decides
 * whether anything is shown at all, from the size thresholds or the always flag, and whether the
 * stream is a terminal. update() redraws in place at most every 200 ms on a terminal; elsewhere it
 * writes one line each time another tenth of the bytes is done. finish() prints the final full
 * line, and print() formats each line.
 */
#include "progressmeter.h"

#include <unistd.h>

namespace {

// Below this a build takes about a second: a progress display would only flicker.
constexpr quint64 largeTreeBytes = 64ull * 1024 * 1024;
constexpr int largeTreeFiles = 2000;

// One decimal place: 1572864 bytes gives "1.5".
QString megabytes(quint64 bytes)
{
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1);
}

}

ProgressMeter::ProgressMeter(const QString& what, quint64 totalBytes, int totalFiles, bool always, std::FILE* out)
    : what(what)
    , totalBytes(totalBytes)
    , totalFiles(totalFiles)
    , out(out)
    , terminal(::isatty(::fileno(out)) == 1)
    , enabled(always || totalBytes >= largeTreeBytes || totalFiles >= largeTreeFiles)
{
    sinceDraw.start();
    sinceStart.start();
}

void ProgressMeter::update(quint64 bytesDone, int filesDone)
{
    if (!enabled)
        return;
    if (terminal) {
        // Redraws are throttled to one every 200 ms; updates in between are dropped.
        if (sinceDraw.elapsed() >= 200) {
            print(bytesDone, filesDone, false);
            sinceDraw.restart();
        }
        return;
    }
    // With 100 MB total and 35 MB done, tenth is 3. A zero total counts as done at once, so only
    // finish() prints then.
    const int tenth = totalBytes ? int(bytesDone * 10 / totalBytes) : 10;
    // A line is printed only when the tenth rises, and the tenth of 10 is left to finish(), so a
    // complete line appears only once.
    if (tenth > lastTenth && tenth < 10) {
        lastTenth = tenth;
        print(bytesDone, filesDone, true);
    }
}

void ProgressMeter::finish()
{
    if (enabled)
        print(totalBytes, totalFiles, true);
}

void ProgressMeter::print(quint64 bytesDone, int filesDone, bool newline)
{
    const int percent = totalBytes ? int(bytesDone * 100 / totalBytes) : 100;
    const double seconds = double(sinceStart.elapsed()) / 1000.0;
    // The average since construction, not the recent rate; it is 0 before the first millisecond
    // has passed.
    const double rate = seconds > 0 ? double(bytesDone) / (1024.0 * 1024.0) / seconds : 0.0;
    const QString line = QStringLiteral("%1: %2/%3 files, %4 of %5 MB (%6%), %7 MB/s")
                             .arg(what)
                             .arg(filesDone)
                             .arg(totalFiles)
                             .arg(megabytes(bytesDone), megabytes(totalBytes))
                             .arg(percent)
                             .arg(rate, 0, 'f', 1);
    // On a terminal, "\r" returns to the start of the line and the padding to 78 columns
    // overwrites a longer earlier line.
    std::fprintf(out, terminal ? "\r%-78s%s" : "%s%s", line.toLocal8Bit().constData(), newline ? "\n" : "");
    std::fflush(out);
}
