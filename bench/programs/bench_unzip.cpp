// Unpacking speed of FileUnzipFunc against gzip -dc and pigz -dc on the same gzip file.
//
//   bench_unzip [--input FILE.gz] [--workdir DIR] [--runs N]
//
// Without --input it builds DIR/payload.gz once (384 MiB of the system's shared libraries,
// gzip -6) and reuses it later. All variants write their output to a file in DIR. Figures are
// medians over the runs; the variants take turns within each run, so that load from other
// processes on the machine spreads over all of them.

#include "fileops/fileunzipfunc.h"
#include "fsyncswitch.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sys/resource.h>
#include <vector>

namespace {

struct Sample {
    double wall;
    double cpu;
};

// Adds user and system time from getrusage. With RUSAGE_CHILDREN it counts only children that have
// ended and been waited for, which runShell's waitForFinished ensures before the second reading.
double cpuSeconds(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs the command through /bin/sh -c so the shell's redirection works, and waits without a time
// limit. Only a normal exit with code 0 counts as success, so a missing tool or a crash both give
// false.
bool runShell(const QString& command)
{
    QProcess process;
    process.start(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), command });
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

// Wraps the path in single quotes for the shell and turns each embedded quote into '\'' so the
// string can continue: a'b becomes 'a'\''b'.
QString quoted(const QString& path)
{
    QString escaped = path;
    escaped.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

// Concatenates the library files until the payload reaches the target, then gzips it with level 6
// and removes the uncompressed copy. The size is checked before each file, so the last file is
// written whole and the payload can run past the target. Files that cannot be opened are skipped.
bool buildInput(const QString& dir, const QString& gzPath)
{
    const QString payload = dir + QStringLiteral("/payload");
    std::printf("building %s from /usr/lib/x86_64-linux-gnu (once)...\n", qPrintable(gzPath));
    QStringList files;
    QDirIterator it(QStringLiteral("/usr/lib/x86_64-linux-gnu"), QDir::Files | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    // Sorting fixes the order, so the same directory contents always give the same payload.
    files.sort();
    QFile out(payload);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // 384 shifted left by 20 is 384 × 1048576 = 402653184 bytes.
    const qint64 target = qint64(384) << 20;
    for (const QString& name : std::as_const(files)) {
        if (out.size() >= target)
            break;
        QFile in(name);
        if (in.open(QIODevice::ReadOnly))
            out.write(in.readAll());
    }
    out.close();
    const bool ok = runShell(QStringLiteral("gzip -6 -c %1 > %2").arg(quoted(payload), quoted(gzPath)));
    QFile::remove(payload);
    return ok;
}

// Returns the hex MD5 of the whole file, read through the device, or an empty array when the file
// cannot be opened or read.
QByteArray md5Of(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    return hash.result().toHex();
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("input"), QStringLiteral("gzip file to unpack"),
                       QStringLiteral("file") });
    parser.addOption({ QStringLiteral("workdir"), QStringLiteral("directory for input and output"),
                       QStringLiteral("dir"), QStringLiteral("bench_data") });
    parser.addOption({ QStringLiteral("runs"), QStringLiteral("measured runs per variant"),
                       QStringLiteral("n"), QStringLiteral("5") });
    parser.process(app);

    const QString dir = QFileInfo(parser.value(QStringLiteral("workdir"))).absoluteFilePath();
    QDir().mkpath(dir);
    QString input = parser.value(QStringLiteral("input"));
    if (input.isEmpty()) {
        input = dir + QStringLiteral("/payload.gz");
        // An existing payload.gz is reused as it is; only a missing one is built.
        if (!QFileInfo::exists(input) && !buildInput(dir, input)) {
            std::fprintf(stderr, "could not build the input\n");
            return 1;
        }
    }
    input = QFileInfo(input).absoluteFilePath();
    const QString output = dir + QStringLiteral("/unpacked");
    const int runs = qMax(1, parser.value(QStringLiteral("runs")).toInt());

    // Each variant keeps its own samples. child selects whose CPU time getrusage reports for it.
    struct Variant {
        const char* name;
        std::function<bool()> run;
        bool child; // CPU time is the children's, not ours
        std::vector<double> wall, cpu;
    };
    // Each closure captures the flush mode by value and input and output by reference. It sets the
    // global switch only for one FileUnzipFunc run and restores it afterwards.
    const auto unzipFunc = [&](bool flush) {
        return [&, flush] {
            FsyncSwitch::enabled = flush;
            FileUnzipFunc func(input, output);
            const bool ok = func.run();
            FsyncSwitch::enabled = true;
            return ok;
        };
    };
    // The tool decompresses to its standard output, which the shell redirects into the output
    // file.
    const auto tool = [&](const char* name) {
        return [&, name] {
            return runShell(QStringLiteral("%1 -dc %2 > %3")
                                .arg(QLatin1String(name), quoted(input), quoted(output)));
        };
    };
    std::vector<Variant> variants {
        { "FileUnzipFunc (with its fsync)", unzipFunc(true), false, {}, {} },
        { "FileUnzipFunc (fsync skipped)", unzipFunc(false), false, {}, {} },
        { "gzip -dc > file", tool("gzip"), true, {}, {} },
        { "pigz -dc > file", tool("pigz"), true, {}, {} },
    };

    const qint64 packedSize = QFileInfo(input).size();
    std::printf("input %s: %.1f MB packed\n", qPrintable(input), packedSize / 1e6);

    // Warm-up: the input in the page cache, and a check that all variants agree.
    QByteArray reference;
    // Every variant runs once without being timed. The first output's MD5 becomes the reference,
    // and any later mismatch or failure ends the program with 1.
    for (Variant& v : variants) {
        QFile::remove(output);
        if (!v.run()) {
            std::fprintf(stderr, "%s failed\n", v.name);
            return 1;
        }
        const QByteArray md5 = md5Of(output);
        if (reference.isEmpty())
            reference = md5;
        else if (md5 != reference) {
            std::fprintf(stderr, "%s produced different output\n", v.name);
            return 1;
        }
    }
    // Taken from the last warm-up output; since all MD5s matched, any variant's output has this
    // size.
    const qint64 unpackedSize = QFileInfo(output).size();
    std::printf("output %.1f MB unpacked, md5 %s (all variants agree)\n", unpackedSize / 1e6,
                reference.constData());

    for (int r = 0; r < runs; ++r) {
        for (size_t k = 0; k < variants.size(); ++k) {
            // The start position rotates each run. With four variants, run 0 goes 0,1,2,3, run 1
            // goes 1,2,3,0 and run 2 goes 2,3,0,1, so each variant takes every position in turn.
            Variant& v = variants[(k + size_t(r)) % variants.size()];
            QFile::remove(output);
            // Writeback of the previous output must not land on this variant's time.
            runShell(QStringLiteral("sync"));
            // For the shell tools the children's time also includes /bin/sh itself, not only the
            // tool.
            const int who = v.child ? RUSAGE_CHILDREN : RUSAGE_SELF;
            const double cpu0 = cpuSeconds(who);
            QElapsedTimer timer;
            timer.start();
            // A variant that fails during timing ends the program with 1 and prints no message.
            if (!v.run())
                return 1;
            v.wall.push_back(timer.nsecsElapsed() / 1e9);
            v.cpu.push_back(cpuSeconds(who) - cpu0);
        }
    }
    QFile::remove(output);

    std::printf("\n%-32s %10s %10s %12s\n", "variant", "wall s", "cpu s", "MB/s (wall)");
    // MB/s is the unpacked size over the median wall time: 1000 MB in 2.5 s prints 400.0.
    for (const Variant& v : variants)
        std::printf("%-32s %10.3f %10.3f %12.1f\n", v.name, median(v.wall), median(v.cpu),
                    unpackedSize / 1e6 / median(v.wall));
    // The ratio is the other tool's median wall time over FileUnzipFunc's, so values above 1 mean
    // FileUnzipFunc was faster: gzip at 4 s against 2 s gives 2.00. The indexes rely on the list's
    // order: 0 is FileUnzipFunc with fsync, 2 is gzip and 3 is pigz.
    const double ours = median(variants[0].wall);
    std::printf("\nspeed of FileUnzipFunc (with fsync) relative to gzip -dc: %.2f, to pigz -dc: %.2f"
                " (wall, median of %d)\n",
                median(variants[2].wall) / ours, median(variants[3].wall) / ours, runs);
    // Same ratio built from median CPU seconds. The tools' figures include the shell that ran
    // them.
    std::printf("same by CPU time: to gzip -dc %.2f, to pigz -dc %.2f\n",
                median(variants[2].cpu) / median(variants[0].cpu),
                median(variants[3].cpu) / median(variants[0].cpu));
    return 0;
}
