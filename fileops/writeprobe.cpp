#include "fileops/writeprobe.h"

#include "app/configuration.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

QString reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

}

QString WriteProbe::directoryProblem(const QString& dir)
{
    // A name nobody else uses: an existing file of that name is someone's, never ours to remove.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString name = dir + QLatin1Char('/') + Configuration::getStagingPrefix()
                             + QStringLiteral("probe_%1_%2").arg(::getpid()).arg(QRandomGenerator::global()->generate());
        const QByteArray path = QFile::encodeName(name);
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return reason(errno);
        }
        ::close(fd);
        if (::unlink(path.constData()) != 0)
            return reason(errno);
        return QString();
    }
    return reason(EEXIST);
}

QString WriteProbe::fileProblem(const QString& path)
{
    const QFileInfo info(path);
    if (info.exists() || info.isSymLink()) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return reason(errno);
        ::close(fd);
    }
    return directoryProblem(info.absolutePath());
}
