/*
 * Tests writability by acting. directoryProblem() has NewFile::probe make a file under a fresh
 * random name, and fileProblem() opens an existing file for writing before testing its directory.
 */
#include "fileops/writeprobe.h"

#include "app/configuration.h"
#include "fileops/durable/direntry.h"
#include "fileops/durable/newfile.h"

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
        if (NewFile::probe(name, 0600))
            return QString();
        // Only a name clash is worth another try, and any other error is the answer. Eight clashes
        // in a row report EEXIST's text.
        if (errno != EEXIST)
            return reason(errno);
    }
    return reason(EEXIST);
}

QString WriteProbe::fileProblem(const QString& path)
{
    const QFileInfo info(path);
    if (DirEntry::exists(path)) {
        // O_APPEND without O_TRUNC leaves the contents untouched. O_NOCTTY keeps a terminal device
        // from becoming the controlling terminal.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return reason(errno);
        ::close(fd);
    }
    return directoryProblem(info.absolutePath());
}
