/*
 * Runs the power-cut file system program as a child process on a mount point and talks to it
 * through its control file. mount() starts the program with the directories to empty at boot, the
 * log path, the state directory and the mount point. It then waits until the program prints
 * "mounted" and the mount table lists the mount point. unmount() detaches the mount with
 * fusermount3 and waits for the program to exit, which is when it puts the durable state in place.
 * The status queries re-read the control file on every call, while the durable-point log is read
 * from the state directory, outside the mount.
 */
#include "support/powercutmount.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "support/testpaths.h"


namespace {
// Appended directly to the mount point, so it carries its own leading slash; the file system
// serves this same path as its control file.
const char* const controlName = "/.powercut";

// Success needs a normal exit with code 0 within ten seconds; a timeout or a crash counts as
// failure.
bool runFusermount(const QStringList& args)
{
    QProcess fusermount;
    fusermount.start(QStringLiteral("fusermount3"), args);
    return fusermount.waitForFinished(10000) && fusermount.exitStatus() == QProcess::NormalExit
           && fusermount.exitCode() == 0;
}

// From the mount table: after a cut the mount point itself answers nothing but EIO.
bool mountedOn(const QString& path)
{
    QFile mounts(QStringLiteral("/proc/self/mounts"));
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    // Made absolute and cleaned so it can equal the second field of a mounts line byte for byte; a
    // relative "mnt/" becomes "<current dir>/mnt".
    const QByteArray wanted = QFile::encodeName(QDir::cleanPath(QDir().absoluteFilePath(path)));
    for (const QByteArray& line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // More than two fields skips the empty last line and any short line.
        if (fields.size() > 2 && fields.at(1) == wanted)
            return true;
    }
    return false;
}
}

PowerCutMount::PowerCutMount(const QString& stateDir, const QString& mountPoint, const QStringList& emptiedAtBoot)
    : stateDir(stateDir)
    , mountPoint(mountPoint)
    , emptied(emptiedAtBoot)
{
    // Standard output carries the "mounted" banner that mount() waits for; standard error is kept
    // apart for errorText.
    process.setProcessChannelMode(QProcess::SeparateChannels);
}

PowerCutMount::~PowerCutMount()
{
    unmount();
}

bool PowerCutMount::available(QString* why)
{
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse"))) {
        *why = QStringLiteral("/dev/fuse is missing: FUSE cannot be used on this machine");
        return false;
    }
    return true;
}

bool PowerCutMount::mount()
{
    // A running program counts as mounted, so a second call leaves the mount and its log alone.
    if (isMounted())
        return true;
    errorText.clear();
    QDir().mkpath(stateDir);
    QDir().mkpath(mountPoint);
    QStringList args;
    for (const QString& dir : std::as_const(emptied))
        args << QStringLiteral("--empty-at-boot") << dir;
    args << QStringLiteral("--log") << stateDir + QStringLiteral("/durable-points.log") << stateDir << mountPoint;
    // Removed so the log holds only this mount's points, numbered from this mount on.
    QFile::remove(stateDir + QStringLiteral("/durable-points.log"));
    process.start(TestPaths::powerCutFsBinary(), args);
    if (!process.waitForStarted(5000)) {
        errorText = process.errorString();
        return false;
    }
    // The loop ends when "mounted" appears, the program exits, or ten seconds pass, polling every
    // 100 ms.
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && process.state() == QProcess::Running
           && !process.readAllStandardOutput().contains("mounted"))
        process.waitForReadyRead(100);
    // A program still running but absent from the mount table counts as a failure too; unmount()
    // then stops it and appends its standard error.
    if (process.state() != QProcess::Running || !mountedOn(mountPoint)) {
        errorText = QString::fromLocal8Bit(process.readAllStandardError());
        unmount();
        return false;
    }
    return true;
}

bool PowerCutMount::unmount()
{
    // When the program has already ended, the result is its last exit.
    if (process.state() == QProcess::NotRunning)
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    // Lazily when a process still holds something open: the mount goes once it lets go.
    if (mountedOn(mountPoint) && !runFusermount({ QStringLiteral("-u"), mountPoint }))
        runFusermount({ QStringLiteral("-u"), QStringLiteral("-z"), mountPoint });
    // The program writes the durable state back as it ends, so it gets 30 seconds; if it is still
    // running it is killed and the call fails.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        errorText += QStringLiteral("the file system did not end after the unmount\n");
        return false;
    }
    errorText += QString::fromLocal8Bit(process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool PowerCutMount::command(const QByteArray& text)
{
    QFile control(mountPoint + QLatin1String(controlName));
    // Unbuffered, so the command reaches the file system as one write; success needs every byte
    // accepted.
    return control.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && control.write(text) == text.size();
}

QByteArray PowerCutMount::status() const
{
    QFile control(mountPoint + QLatin1String(controlName));
    if (!control.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QByteArray();
    return control.readAll();
}

bool PowerCutMount::cutAfter(qint64 n)
{
    return command("cut-after " + QByteArray::number(n));
}

bool PowerCutMount::cutNow()
{
    return command("cut");
}

qint64 PowerCutMount::durablePoints() const
{
    // From "points 12\npower on\n" this gives 12, mid(7) skipping "points "; -1 when no such line
    // was read.
    for (const QByteArray& line : status().split('\n'))
        if (line.startsWith("points "))
            return line.mid(7).toLongLong();
    return -1;
}

bool PowerCutMount::powerOn() const
{
    return status().contains("power on");
}

bool PowerCutMount::powerCut() const
{
    return status().contains("power off");
}

QStringList PowerCutMount::durableLog() const
{
    QFile log(stateDir + QStringLiteral("/durable-points.log"));
    if (!log.open(QIODevice::ReadOnly))
        return QStringList();
    // Empty lines are skipped, so the trailing newline adds no empty entry.
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
