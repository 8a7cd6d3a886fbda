// How large a binary patch between two versions of a big file is, how long making and applying it
// takes, and how much private memory applying needs:
//   patchmem-bench [SIZE_MB] [DIR]
// makes an old file of SIZE_MB (default 200) random megabytes in a temporary directory below DIR
// (default the system's temporary directory), a new one with about 1 % of its bytes changed in
// eight places (overwritten, inserted and removed runs), makes the patch with ZstdPatch::make,
// applies it with ZstdPatch::apply as the updater does (hashing the result as it is written, no
// flush), checks the result's MD5 and prints one line:
//   patchmem size_mb=200 patch_bytes=... make_s=... apply_s=... rss_anon_peak_kb=... make_rss_anon_peak_kb=...
//
// Memory: making and applying each run in a forked child, and this process polls the child's
// RssAnon in /proc/<pid>/status every millisecond while it runs, keeping the highest value.
// VmHWM would be a true high-water mark but counts file pages too, and the old file is mapped,
// so its pages (shared, file-backed page cache) would count as if they were the apply's own;
// RssAnon counts only private memory. The apply holds one segment buffer per thread (three at
// most) for its whole run, so the plateau lasts far longer than a poll. The parent keeps no large buffers of its own when it forks,
// so the child inherits no private pages worth counting. Exit status 3 when the apply's peak
// reaches 100 MB, 1 when anything fails.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "fileops/delta/zstdpatch.h"
#include "plan/filemd5.h"

namespace {

constexpr qint64 chunk = 1024 * 1024;
constexpr int editPlaces = 8;

class Random
{
public:
    explicit Random(quint64 seed)
        : state(seed)
    {
    }
    void fill(QByteArray& buffer)
    {
        auto* words = reinterpret_cast<quint64*>(buffer.data());
        for (qsizetype i = 0; i < buffer.size() / 8; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            words[i] = state;
        }
    }

private:
    quint64 state;
};

bool writeRandom(QFile& out, Random& random, qint64 bytes)
{
    QByteArray buffer(chunk, Qt::Uninitialized);
    while (bytes > 0) {
        random.fill(buffer);
        const qint64 n = qMin(bytes, chunk);
        if (out.write(buffer.constData(), n) != n)
            return false;
        bytes -= n;
    }
    return true;
}

bool copyRange(QFile& in, QFile& out, qint64 from, qint64 to)
{
    QByteArray buffer(chunk, Qt::Uninitialized);
    if (!in.seek(from))
        return false;
    for (qint64 left = to - from; left > 0;) {
        const qint64 n = in.read(buffer.data(), qMin(left, chunk));
        if (n <= 0 || out.write(buffer.constData(), n) != n)
            return false;
        left -= n;
    }
    return true;
}

// The old file, and the new one: at each of the places a run of size/800 bytes overwritten,
// inserted or removed in turn, about 1 % of the file in all.
bool makeFiles(const QString& oldPath, const QString& newPath, qint64 size)
{
    QFile oldFile(oldPath);
    Random random(0x9e3779b97f4a7c15ull);
    if (!oldFile.open(QIODevice::WriteOnly) || !writeRandom(oldFile, random, size))
        return false;
    oldFile.close();
    QFile in(oldPath);
    QFile out(newPath);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return false;
    const qint64 run = qMax<qint64>(1, size / (100 * editPlaces));
    qint64 position = 0;
    for (int i = 0; i < editPlaces; ++i) {
        const qint64 at = size / editPlaces * i + size / (2 * editPlaces);
        if (!copyRange(in, out, position, at))
            return false;
        switch (i % 3) {
        case 0: // overwritten
            position = at + run;
            if (!writeRandom(out, random, run))
                return false;
            break;
        case 1: // inserted
            position = at;
            if (!writeRandom(out, random, run))
                return false;
            break;
        default: // removed
            position = at + run;
            break;
        }
    }
    return copyRange(in, out, position, size);
}

qint64 rssAnonKb(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("RssAnon:"))
            return line.mid(8).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Runs work in a child; its seconds and peak RssAnon, false when it failed.
bool measure(const std::function<QString()>& work, double& seconds, qint64& peakKb)
{
    std::fflush(nullptr);
    QElapsedTimer timer;
    timer.start();
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        const QString error = work();
        if (!error.isNull())
            std::fprintf(stderr, "patchmem-bench: %s\n", qPrintable(error));
        std::fflush(nullptr);
        ::_exit(error.isNull() ? 0 : 1);
    }
    peakKb = 0;
    int status = 0;
    for (;;) {
        peakKb = qMax(peakKb, rssAnonKb(pid)); // read before reaping, while /proc/<pid> exists
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0)
            return false;
        ::usleep(1000);
    }
    seconds = double(timer.nsecsElapsed()) / 1e9;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}

// As the updater rebuilds a file: the result hashed while it is written, not flushed (the install
// step flushes its copy). The child reports a wrong MD5 as a failure.
QString applyAsTheUpdater(const QString& oldPath, const QString& patchPath, const QString& outPath)
{
    QString md5;
    QString error = ZstdPatch::apply(oldPath, patchPath, outPath, &md5, false);
    if (error.isNull() && md5 != FileMd5::hexDigest(outPath))
        error = QStringLiteral("the MD5 taken while writing differs from the file's");
    return error;
}

int main(int argc, char** argv)
{
    const int sizeMb = argc > 1 ? std::atoi(argv[1]) : 200;
    const QString base = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();
    if (argc > 3 || sizeMb < 1) {
        std::fprintf(stderr, "Usage: patchmem-bench [SIZE_MB] [DIR]\n");
        return 2;
    }
    QTemporaryDir dir(base + QStringLiteral("/patchmem-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "patchmem-bench: cannot make a directory in %s\n", qPrintable(base));
        return 1;
    }
    const QString oldPath = dir.filePath(QStringLiteral("old"));
    const QString newPath = dir.filePath(QStringLiteral("new"));
    const QString patchPath = dir.filePath(QStringLiteral("patch.zst"));
    const QString outPath = dir.filePath(QStringLiteral("out"));
    if (!makeFiles(oldPath, newPath, qint64(sizeMb) * 1024 * 1024)) {
        std::fprintf(stderr, "patchmem-bench: cannot write the test files in %s\n", qPrintable(dir.path()));
        return 1;
    }

    double makeSeconds = 0;
    double applySeconds = 0;
    qint64 makePeak = 0;
    qint64 applyPeak = 0;
    if (!measure([&] { return ZstdPatch::make(oldPath, newPath, patchPath); }, makeSeconds, makePeak)
        || !measure([&] { return applyAsTheUpdater(oldPath, patchPath, outPath); }, applySeconds, applyPeak))
        return 1;
    if (FileMd5::hexDigest(outPath) != FileMd5::hexDigest(newPath)) {
        std::fprintf(stderr, "patchmem-bench: the applied patch does not give the new file\n");
        return 1;
    }
    std::printf("patchmem size_mb=%d patch_bytes=%lld make_s=%.2f apply_s=%.2f rss_anon_peak_kb=%lld "
                "make_rss_anon_peak_kb=%lld\n",
                sizeMb, static_cast<long long>(QFileInfo(patchPath).size()), makeSeconds, applySeconds,
                static_cast<long long>(applyPeak), static_cast<long long>(makePeak));
    return applyPeak < 100 * 1024 ? 0 : 3;
}
