/*
 * Writes one append-only log file per start of the updater into a per-user state directory. The
 * first candidate is used that can be created, opened without following a link and is owned by the
 * current user. openIn removes older run files first and then takes the next free run number.
 * write stamps each line and stops the file for good once maxBytes would be passed, and append
 * gives the file up after any write error.
 */
#include "app/runlog.h"

#include "fileops/durable/newfile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QList>
#include <QPair>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Makes the missing directories of path, 0700 each, as XDG's state directory rules ask.
bool makePath(const QString& path, QString* failed, int* error)
{
    // The path is rebuilt from / onward, so it must be absolute, as candidateDirectories ensures;
    // /a/b tries /a, then /a/b, and EEXIST on either counts as success.
    const QStringList parts = QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString prefix;
    for (const QString& part : parts) {
        prefix += QLatin1Char('/') + part;
        if (::mkdir(QFile::encodeName(prefix).constData(), 0700) != 0 && errno != EEXIST) {
            *failed = prefix;
            *error = errno;
            return false;
        }
    }
    return true;
}
}

RunLog::RunLog(QObject* parent)
    : QObject(parent)
{
}

RunLog::~RunLog()
{
    if (fd >= 0)
        ::close(fd);
}

QStringList RunLog::candidateDirectories()
{
    QStringList directories;
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, and when it equals the HOME fallback that directory is
    // listed once.
    if (!state.isEmpty() && QDir::isAbsolutePath(state))
        directories << QDir::cleanPath(state + QLatin1String("/corvela-update"));
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty() && QDir::isAbsolutePath(home)) {
        const QString fallback = QDir::cleanPath(home + QLatin1String("/.local/state/corvela-update"));
        if (!directories.contains(fallback))
            directories << fallback;
    }
    return directories;
}

void RunLog::setLimits(int runs, qint64 bytes)
{
    // The values are clamped, so setLimits(0, 10) keeps 1 run and 256 bytes.
    keptRuns = qMax(1, runs);
    maxBytes = qMax<qint64>(256, bytes);
}

bool RunLog::open(const QStringList& directories)
{
    // A second open keeps the file already chosen instead of starting a new one.
    if (fd >= 0)
        return true;
    QStringList reasons;
    for (const QString& directory : directories) {
        QString why;
        if (openIn(directory, &why)) {
            reason.clear();
            return true;
        }
        reasons << why;
    }
    // Only an empty list of directories leaves no reason of its own.
    if (reasons.isEmpty())
        reasons << tr("neither XDG_STATE_HOME nor HOME names a directory");
    reason = tr("No log file is kept for this run: %1").arg(reasons.join(QLatin1String("; ")));
    return false;
}

bool RunLog::openIn(const QString& directory, QString* why)
{
    QString failed;
    int error = 0;
    if (!makePath(directory, &failed, &error)) {
        *why = tr("cannot create %1: %2").arg(failed, systemReason(error));
        return false;
    }
    // Only the directory itself is checked: the user may well keep ~/.local behind a link, but a
    // link or someone else's directory in place of ours would put the log where others decide.
    const int directoryFd = ::open(QFile::encodeName(directory).constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directoryFd < 0) {
        // errno is saved before lstat, which may overwrite it.
        const int openError = errno;
        struct stat link;
        const bool isLink = ::lstat(QFile::encodeName(directory).constData(), &link) == 0 && S_ISLNK(link.st_mode);
        *why = isLink ? tr("%1 is a symbolic link").arg(directory)
                      : tr("cannot open %1: %2").arg(directory, systemReason(openError));
        return false;
    }
    struct stat info;
    if (::fstat(directoryFd, &info) != 0 || info.st_uid != ::getuid()) {
        *why = tr("%1 belongs to another user").arg(directory);
        ::close(directoryFd);
        return false;
    }
    // Group and other bits are dropped from an existing directory of ours.
    if ((info.st_mode & 077) != 0)
        ::fchmod(directoryFd, 0700);

    qint64 highest = 0;
    removeOldRuns(directoryFd, &highest);
    int openError = EEXIST;
    // Another installation's updater of the same user may take a number at the same moment.
    for (qint64 number = highest + 1; number <= highest + 100 && openError == EEXIST; ++number) {
        const QString name = QStringLiteral("run-%1.log").arg(number, 6, 10, QLatin1Char('0'));
        fd = NewFile::createForAppending(directoryFd, name, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            filePath = directory + QLatin1Char('/') + name;
            written = 0;
            full = false;
            break;
        }
        openError = errno;
    }
    ::close(directoryFd);
    if (fd < 0) {
        *why = tr("cannot create a file in %1: %2").arg(directory, systemReason(openError));
        return false;
    }
    return true;
}

// Leaves room for this run's file among the kept ones; highest receives the largest number in use.
void RunLog::removeOldRuns(int directoryFd, qint64* highest)
{
    // At most 15 digits keeps toLongLong within range.
    static const QRegularExpression runName(QStringLiteral("^run-(\\d{1,15})\\.log$"));
    QList<QPair<qint64, QByteArray>> runs;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // listed and directoryFd stays open for the caller.
    const int listFd = ::dup(directoryFd);
    DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!listing) {
        if (listFd >= 0)
            ::close(listFd);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const QRegularExpressionMatch match = runName.match(QFile::decodeName(entry->d_name));
        if (match.hasMatch())
            runs.append({ match.captured(1).toLongLong(), QByteArray(entry->d_name) });
    }
    ::closedir(listing);
    // Sorted by number, oldest first: with keptRuns 5 and seven old files, the three lowest go,
    // leaving four beside the new one; highest still counts the removed ones.
    std::sort(runs.begin(), runs.end());
    *highest = runs.isEmpty() ? 0 : runs.last().first;
    // unlinkat removes a link planted under such a name, never what it points to.
    for (int i = 0; i < runs.size() - (keptRuns - 1); ++i)
        ::unlinkat(directoryFd, runs.at(i).second.constData(), 0);
}

void RunLog::write(const QString& text)
{
    if (fd < 0 || full)
        return;
    const QDateTime now = QDateTime::currentDateTime();
    // Converting to a fixed offset makes the ISO text carry that offset, such as +02:00, not just
    // the local time.
    const QByteArray stamp = now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs).toUtf8();
    QByteArray bytes;
    // Every line gets its own stamp, and a trailing newline yields one empty stamped line.
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : lines)
        bytes += stamp + ' ' + line.toUtf8() + '\n';

    const QByteArray end = stamp + ' '
                           + tr("The log of this run ends here: it reached its limit of %1 bytes.")
                                 .arg(maxBytes)
                                 .toUtf8()
                           + '\n';
    // With maxBytes 256, written 200, a 40-byte entry and a 60-byte end line, 300 exceeds the
    // limit: full is set, and the end line is dropped too because 260 does not fit.
    if (written + bytes.size() + end.size() > maxBytes) {
        full = true;
        if (written + end.size() <= maxBytes)
            append(end);
        return;
    }
    append(bytes);
}

bool RunLog::append(const QByteArray& bytes)
{
    // Loops because write may take only part of the bytes; EINTR retries, and written counts only
    // the bytes that reached the file.
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A full disk or a vanished file: the run goes on without its log.
            ::close(fd);
            fd = -1;
            return false;
        }
        done += n;
        written += n;
    }
    return true;
}
