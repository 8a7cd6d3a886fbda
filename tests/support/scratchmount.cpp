/*
 * Runs mount and umount as child processes to hold at most one mount at a time, remembered in
 * mountPoint so that unmount() and the destructor can undo it. Each failed command appends its
 * text to errorText, which accumulates across calls and is never cleared.
 */
#include "support/scratchmount.h"

#include <QProcess>
#include <QStringList>
#include <QTest>

#include <unistd.h>

ScratchMount::~ScratchMount()
{
    unmount();
}

QString ScratchMount::unavailableReason()
{
    // Only the effective user id is checked.
    if (::geteuid() != 0)
        return QStringLiteral("mounting needs root");
    return QString();
}

void ScratchMount::addFullOrReadOnlyRows()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");
    // The fault strings are the ones mountFault() tells apart; the reasons are the system's error
    // texts.
    QTest::newRow("installation full") << "full" << "No space left on device";
    QTest::newRow("installation read-only") << "readonly" << "Read-only file system";
}

bool ScratchMount::run(const QStringList& arguments)
{
    QProcess process;
    process.start(arguments.first(), arguments.mid(1));
    // Waits 20 seconds; the error text joins the command line, its stderr and QProcess's own error
    // string.
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        errorText += arguments.join(QLatin1Char(' ')) + QStringLiteral(": ")
                     + QString::fromLocal8Bit(process.readAllStandardError()) + process.errorString();
        return false;
    }
    return true;
}

bool ScratchMount::mountTmpfs(const QString& dir, quint64 sizeBytes)
{
    // A second mount is refused while one is held. The size is given in bytes, and mode 1777 lets
    // every user write with the sticky bit set.
    if (!mountPoint.isEmpty() || !run({ QStringLiteral("mount"), QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                        QStringLiteral("-o"), QStringLiteral("size=%1,mode=1777").arg(sizeBytes),
                                        QStringLiteral("tmpfs"), dir }))
        return false;
    mountPoint = dir;
    return true;
}

bool ScratchMount::mountReadOnly(const QString& dir)
{
    if (!mountPoint.isEmpty() || !run({ QStringLiteral("mount"), QStringLiteral("--bind"), dir, dir }))
        return false;
    // Set after the bind succeeds, so a failed remount still leaves the bind recorded for
    // unmount() to remove.
    mountPoint = dir;
    return run({ QStringLiteral("mount"), QStringLiteral("-o"), QStringLiteral("remount,ro,bind"), dir });
}

bool ScratchMount::mountFault(const QString& fault, const QString& dir, quint64 fullSizeBytes)
{
    // Any fault other than "full" gives a read-only mount.
    return fault == QLatin1String("full") ? mountTmpfs(dir, fullSizeBytes) : mountReadOnly(dir);
}

bool ScratchMount::unmount()
{
    if (mountPoint.isEmpty())
        return true;
    // Lazily, should a test have left something open there: the mount must not outlive the test.
    if (!run({ QStringLiteral("umount"), mountPoint }) && !run({ QStringLiteral("umount"), QStringLiteral("-l"), mountPoint }))
        return false;
    mountPoint.clear();
    return true;
}
