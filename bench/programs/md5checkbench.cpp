// Runs the MD5 check of CheckSigFunc over the files of a list in md5sum's format
// ("<digest>  <path>" per line) and reports bytes, time, throughput and peak memory.
// Driven by bench/drivers/md5check.sh, which runs md5sum -c on the same list for comparison.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <sys/resource.h>

#include <cstdio>

#include "crypto/checksigfunc.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "Usage: md5check-bench LIST\n  LIST: lines of \"<md5>  <path>\" as md5sum writes them\n");
        return 2;
    }
    QFile list(QString::fromLocal8Bit(argv[1]));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "md5check-bench: cannot read %s\n", argv[1]);
        return 2;
    }
    struct Entry
    {
        QString md5;
        QString path;
    };
    QList<Entry> entries;
    QTextStream in(&list);
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (line.size() > 34)
            entries.append({line.left(32), line.mid(34)});
    }

    qint64 bytes = 0;
    int failed = 0;
    QElapsedTimer timer;
    timer.start();
    for (const Entry& entry : entries) {
        CheckSigFunc check(entry.path, entry.md5);
        if (!check.run()) {
            std::fprintf(stderr, "md5check-bench: check failed for %s\n", qPrintable(entry.path));
            ++failed;
        }
        bytes += QFileInfo(entry.path).size();
    }
    const double seconds = timer.nsecsElapsed() / 1e9;

    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    std::printf("files %lld bytes %lld seconds %.3f MB/s %.1f peak-rss-kB %ld\n", static_cast<long long>(entries.size()),
                static_cast<long long>(bytes), seconds, seconds > 0 ? bytes / 1e6 / seconds : 0.0, usage.ru_maxrss);
    return failed ? 1 : 0;
}
