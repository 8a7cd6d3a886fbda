/*
 * Fills a VolumeInfo from statvfs (free space for ordinary users, block size) and from statx where
 * the headers provide it, or else stat, for the device and mount id. sameAs() and occupied() then
 * work only on these values.
 */
#include "fileops/volumeinfo.h"

#include <QFile>
#include <QLocale>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

VolumeInfo VolumeInfo::of(const QString& path)
{
    VolumeInfo info;
    const QByteArray name = QFile::encodeName(path);
    struct statvfs space;
    if (::statvfs(name.constData(), &space) != 0) {
        info.error = QString::fromLocal8Bit(std::strerror(errno));
        return info;
    }
    // f_frsize is the unit of f_bavail. When it is reported as 0, f_bsize is used, and 4096 when
    // both are 0.
    const quint64 unit = space.f_frsize ? space.f_frsize : space.f_bsize;
    info.available = quint64(space.f_bavail) * unit;
    info.blockSize = unit ? unit : 4096;
#ifdef STATX_MNT_ID
    struct statx extended;
    if (::statx(AT_FDCWD, name.constData(), 0, STATX_MNT_ID, &extended) == 0) {
        // Major in the upper 32 bits, minor in the lower, so device 8:1 becomes
        // 0x0000000800000001.
        info.device = (quint64(extended.stx_dev_major) << 32) | extended.stx_dev_minor;
        if (extended.stx_mask & STATX_MNT_ID)
            info.mountId = extended.stx_mnt_id;
        return info;
    }
#endif
    struct stat status;
    if (::stat(name.constData(), &status) != 0) {
        info.error = QString::fromLocal8Bit(std::strerror(errno));
        return info;
    }
    info.device = quint64(status.st_dev);
    return info;
}

bool VolumeInfo::sameAs(const VolumeInfo& other) const
{
    if (!valid() || !other.valid() || device != other.device)
        return false;
    // An unknown mount id on either side cannot tell the mounts apart, so the device alone
    // decides.
    return mountId == 0 || other.mountId == 0 || mountId == other.mountId;
}

quint64 VolumeInfo::occupied(quint64 size) const
{
    const quint64 block = blockSize ? blockSize : 1;
    // Rounds up to whole blocks: with 4096, 1 byte gives 4096, 4097 gives 8192 and 0 gives 0.
    return (size + block - 1) / block * block;
}

QString VolumeInfo::sizeText(quint64 bytes)
{
    // Clamped to LLONG_MAX, since formattedDataSize takes a signed size.
    return QLocale().formattedDataSize(qint64(qMin<quint64>(bytes, quint64(LLONG_MAX))), 1,
                                       QLocale::DataSizeTraditionalFormat);
}
