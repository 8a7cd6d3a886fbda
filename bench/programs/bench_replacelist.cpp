// What the flushes to disk cost a replace list of many small files.
//
//   bench_replacelist [--files N] [--runs N] [--workdir DIR]
//
// Each run builds an installation of N small files (1 to 32 KiB, in 10 directories) and a
// download directory with a new version of each, then replaces them all with
// FileReplaceListTaskSpecification, once with the flushes and once with fsync() turned into a
// no-op. Figures are medians; both modes take turns, and dirty pages are written back before
// each run.

#include "app/configuration.h"
#include "fileops/filereplacelisttaskspecification.h"
#include "fsyncswitch.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

// Takes its copy by value, so sorting leaves the caller's samples alone. With an even count it
// averages the middle two: {1,4,2,3} sorts to 1,2,3,4 and gives 2.5. main pushes at least one
// sample per mode, so the vector is never empty here.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Fills the file with size copies of one byte. Returns true only when the whole block was written.
bool writeFile(const QString& path, int size, char fill)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(QByteArray(size, fill)) == size;
}

// Figures of one run: wall seconds, FsyncSwitch's call count, and the seconds spent in those calls
// in total and on the main thread.
struct Result {
    double wall = 0;
    long calls = 0;
    double fsyncSeconds = 0;
    double mainThreadFsyncSeconds = 0;
};

// Starts from an emptied work directory on each call, so one run's leftovers cannot reach the
// next. Returns false when a file cannot be made, or when the task does not end Finished with one
// set-aside copy per file.
bool runOnce(const QString& dir, int files, bool flush, Result& result)
{
    QDir(dir).removeRecursively();
    const QString install = dir + QStringLiteral("/install");
    Configuration configuration;
    configuration.tempDir = dir + QStringLiteral("/tmp");
    // As after a run's start: the replacement refuses to change anything before the session
    // record is on disk.
    configuration.sessionRecordDurable = true;
    QList<FileReplaceSpecification> replaceList;
    QList<QString> deleteList;
    for (int i = 0; i < files; ++i) {
        // Files go round-robin into dir0 to dir9 by i mod 10. The same relative path is written
        // under the installation with 'o' bytes and under tempDir with 'n' bytes.
        const QString rel = QStringLiteral("dir%1/file%2.dat").arg(i % 10).arg(i);
        // Sizes spread from 1 KiB to just under 32 KiB. For example, i=1 gives 1024+7919=8943
        // bytes and i=2 gives 1024+15838=16862 bytes.
        const int size = 1024 + (i * 7919) % (31 * 1024);
        QDir().mkpath(QFileInfo(install + QLatin1Char('/') + rel).path());
        QDir().mkpath(QFileInfo(configuration.tempDir + QLatin1Char('/') + rel).path());
        if (!writeFile(install + QLatin1Char('/') + rel, size, 'o')
            || !writeFile(configuration.tempDir + QLatin1Char('/') + rel, size, 'n'))
            return false;
        FileReplaceSpecification entry;
        entry.fileName = rel;
        replaceList.append(entry);
    }
    ::sync();

    // The list holds relative names only, and the installation they refer to is given through the
    // application root. That root is set before the task is built.
    Configuration::setAppRootPath(install);
    FileReplaceListTaskSpecification task(&replaceList, &deleteList, &configuration, nullptr, 1.0);
    QEventLoop loop;
    QObject::connect(&task, &TaskSpecification::finished, &loop, &QEventLoop::quit);
    QObject::connect(&task, &TaskSpecification::canceled, &loop, &QEventLoop::quit);
    // The log of the run, shown if it fails.
    QStringList log;
    QObject::connect(&task, &TaskSpecification::message, [&log](const QString& text) { log.append(text); });
    // The switch stays off only while the task runs. It is turned back on right after the figures
    // are read and before the outcome is checked, so a failed run leaves flushes enabled.
    FsyncSwitch::enabled = flush;
    FsyncSwitch::resetCounters();
    QElapsedTimer timer;
    timer.start();
    task.execute();
    // execute() may already have ended the task. The loop is entered only while the task is still
    // Running, since otherwise it would wait for a signal that was already sent.
    if (task.getState() == TaskSpecification::Running)
        loop.exec();
    result.wall = timer.nsecsElapsed() / 1e9;
    result.calls = FsyncSwitch::calls;
    result.fsyncSeconds = FsyncSwitch::nanoseconds / 1e9;
    result.mainThreadFsyncSeconds = FsyncSwitch::mainThreadNanoseconds / 1e9;
    FsyncSwitch::enabled = true;
    // Each replaced file should leave one set-aside copy in deleteList, so its size has to equal
    // files.
    if (task.getState() != TaskSpecification::Finished || deleteList.size() != files) {
        std::fprintf(stderr, "%s\nstate %d, %lld set-aside copies for %d files\n", qPrintable(log.join('\n')),
                     int(task.getState()), qlonglong(deleteList.size()), files);
        return false;
    }
    return true;
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("files"), QStringLiteral("files in the list"),
                       QStringLiteral("n"), QStringLiteral("500") });
    parser.addOption({ QStringLiteral("runs"), QStringLiteral("runs per mode"), QStringLiteral("n"),
                       QStringLiteral("5") });
    parser.addOption({ QStringLiteral("workdir"), QStringLiteral("scratch directory"),
                       QStringLiteral("dir"), QStringLiteral("bench_data/replacelist") });
    parser.process(app);
    // Non-numbers and values below 1 both become 1.
    const int files = qMax(1, parser.value(QStringLiteral("files")).toInt());
    const int runs = qMax(1, parser.value(QStringLiteral("runs")).toInt());
    const QString dir = QFileInfo(parser.value(QStringLiteral("workdir"))).absoluteFilePath();

    std::vector<double> wall[2], fsyncTime[2], mainFsync[2];
    long calls[2] = { 0, 0 };
    for (int r = 0; r < runs; ++r) {
        for (int k = 0; k < 2; ++k) {
            // The order alternates: run 0 goes with flushes first, then skipped; run 1 does the
            // reverse. Neither mode always runs first after the work directory is rebuilt.
            const bool flush = (k + r) % 2 == 0;
            Result result;
            if (!runOnce(dir, files, flush, result)) {
                std::fprintf(stderr, "the replace list failed\n");
                return 1;
            }
            // The flush flag is used as the index: 1 means with flushes, 0 means flushes skipped.
            wall[flush].push_back(result.wall);
            fsyncTime[flush].push_back(result.fsyncSeconds);
            mainFsync[flush].push_back(result.mainThreadFsyncSeconds);
            // Only the last run's call count is kept, not a median.
            calls[flush] = result.calls;
        }
    }
    QDir(dir).removeRecursively();

    std::printf("replace list of %d small files (1-32 KiB, each replacing an installed one), "
                "median of %d runs\n\n",
                files, runs);
    std::printf("%-22s %10s %12s %14s %18s\n", "mode", "wall s", "fsync calls", "in fsync s",
                "main thread fsync s");
    for (int flush = 1; flush >= 0; --flush)
        std::printf("%-22s %10.3f %12ld %14.3f %18.3f\n",
                    flush ? "with flushes" : "flushes skipped", median(wall[flush]), calls[flush],
                    median(fsyncTime[flush]), median(mainFsync[flush]));
    // The cost is the difference of the two wall medians, also shown per file: 0.5 s over 500
    // files prints 1.00 ms.
    const double extra = median(wall[1]) - median(wall[0]);
    std::printf("\ncost of the flushes: %.3f s for the list, %.2f ms per file\n", extra,
                extra * 1000 / files);
    return 0;
}
