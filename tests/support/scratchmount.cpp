#include "support/scratchmount.h"

#include <QFile>

#include <sys/mount.h>
#include <unistd.h>

ScratchMount::~ScratchMount()
{
    unmount();
}

QString ScratchMount::unavailableReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("mounting a full or read-only directory needs root");
    return QString();
}

bool ScratchMount::mountTmpfs(const QString& dir, qint64 bytes)
{
    if (!mounted.isEmpty())
        return false;
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=1777";
    if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0)
        return false;
    mounted = dir;
    return true;
}

bool ScratchMount::makeReadOnly(const QString& dir)
{
    if (!mounted.isEmpty())
        return false;
    const QByteArray path = QFile::encodeName(dir);
    if (::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0)
        return false;
    mounted = dir;
    return ::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

bool ScratchMount::unmount()
{
    if (mounted.isEmpty())
        return true;
    // Lazily: a file a failed test left open must not keep the mount for the rest of the suite.
    const bool ok = ::umount2(QFile::encodeName(mounted).constData(), MNT_DETACH) == 0;
    mounted.clear();
    return ok;
}
