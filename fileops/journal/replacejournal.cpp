#include "fileops/journal/replacejournal.h"

#include "app/configuration.h"
#include "fileops/durable/filerename.h"
#include "fileops/durable/filesync.h"
#include "plan/filemd5.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

const QByteArray header = QByteArrayLiteral("corvela replace journal 1\n");
// Two encoded paths of the longest length Linux allows, with room to spare.
const qint64 maxLineLength = 64 * 1024;

QByteArray crcHex(const QByteArray& body)
{
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()));
    return QByteArray::number(quint32(crc), 16).rightJustified(8, '0');
}

QByteArray encodePath(const QString& path)
{
    return QFile::encodeName(path).toPercentEncoding("/");
}

QString decodePath(const QByteArray& encoded)
{
    return QFile::decodeName(QByteArray::fromPercentEncoding(encoded));
}

const char* operationName(RollbackData::Operation operation)
{
    switch (operation) {
    case RollbackData::Rename:
        return "rename";
    case RollbackData::CreateFile:
        return "file";
    case RollbackData::CreateDir:
        return "dir";
    case RollbackData::Swap:
        return "swap";
    }
    return nullptr;
}

// Parses the body of one record into contents; false when it is no valid record.
bool applyRecord(const QByteArray& body, ReplaceJournal::Contents& contents)
{
    const QList<QByteArray> parts = body.split(' ');
    if (parts.size() == 1 && parts[0] == "commit") {
        contents.committed = true;
        return true;
    }
    if (parts.size() == 2 && parts[0] == "delete" && !parts[1].isEmpty()) {
        contents.deletions.append(decodePath(parts[1]));
        return true;
    }
    if (parts.size() < 2)
        return false;
    bool ok = false;
    const quint32 id = parts[1].toUInt(&ok);
    if (!ok || id == 0)
        return false;
    if (parts[0] == "-" && parts.size() == 2) {
        for (qsizetype i = contents.pending.size() - 1; i >= 0; --i) {
            if (contents.pending[i].getJournalId() == id) {
                contents.pending.removeAt(i);
                break;
            }
        }
        return true;
    }
    if (parts[0] != "+" || parts.size() < 4)
        return false;
    for (qsizetype i = 3; i < parts.size(); ++i)
        if (parts[i].isEmpty())
            return false;
    const QByteArray& kind = parts[2];
    RollbackData entry(RollbackData::CreateFile, QString());
    if (kind == "rename" && parts.size() == 5)
        entry = RollbackData(RollbackData::Rename, decodePath(parts[3]), decodePath(parts[4]));
    else if (kind == "file" && parts.size() == 4)
        entry = RollbackData(RollbackData::CreateFile, decodePath(parts[3]));
    else if (kind == "dir" && parts.size() == 4)
        entry = RollbackData(RollbackData::CreateDir, decodePath(parts[3]));
    else if (kind == "swap" && parts.size() == 6) {
        entry = RollbackData(RollbackData::Swap, decodePath(parts[3]), decodePath(parts[4]));
        entry.setChecksum(QString::fromLatin1(parts[5]));
    } else
        return false;
    entry.setJournalId(id);
    contents.pending.append(entry);
    return true;
}

bool lexists(const QString& path, struct stat* info = nullptr)
{
    struct stat local;
    return ::lstat(QFile::encodeName(path).constData(), info ? info : &local) == 0;
}

// Two names of one file: what a rename that fell back to link and unlink leaves when it is cut
// short between the two.
bool sameFile(const QString& a, const QString& b)
{
    struct stat sa;
    struct stat sb;
    return lexists(a, &sa) && lexists(b, &sb) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The installation and where it really is; a journal may only ever touch what lies below it.
class InstallRoot
{
public:
    explicit InstallRoot(const QString& root)
        : clean(QDir::cleanPath(root)),
          canonical(QFileInfo(root).canonicalFilePath())
    {
    }

    // The path to act on, or an empty string when the path leads outside the installation,
    // textually or through a symbolic link on the way.
    QString inside(const QString& path) const
    {
        if (clean.isEmpty() || canonical.isEmpty() || !QDir::isAbsolutePath(path))
            return QString();
        const QString cleanPath = QDir::cleanPath(path);
        if (!below(cleanPath, clean) && !below(cleanPath, canonical))
            return QString();
        const QString parent = QFileInfo(cleanPath).path();
        const QString realParent = QFileInfo(parent).canonicalFilePath();
        // A parent that does not exist holds nothing to undo; acting fails harmlessly.
        if (!realParent.isEmpty() && realParent != canonical && !below(realParent, canonical))
            return QString();
        return cleanPath;
    }

private:
    static bool below(const QString& path, const QString& directory)
    {
        return path.size() > directory.size() + 1 && path.startsWith(directory)
               && path.at(directory.size()) == QLatin1Char('/');
    }

    QString clean;
    QString canonical;
};

}

ReplaceJournal::ReplaceJournal()
    : lastId(0)
{
}

ReplaceJournal::~ReplaceJournal() = default;

QString ReplaceJournal::fileName()
{
    return Configuration::getJournalFileName();
}

QString ReplaceJournal::pathIn(const QString& directory)
{
    return QDir(directory).filePath(fileName());
}

QString ReplaceJournal::installationPath()
{
    return pathIn(Configuration::getAppRootPath());
}

bool ReplaceJournal::isActive() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return file.isOpen();
}

QString ReplaceJournal::path() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return file.fileName();
}

QString ReplaceJournal::errorString() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lastError;
}

QString ReplaceJournal::errorSuffix() const
{
    const QString reason = errorString();
    return reason.isEmpty() ? reason : QLatin1String(": ") + reason;
}

bool ReplaceJournal::begin(const QString& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    file.close();
    file.setFileName(path);
    lastId = 0;
    lastError.clear();
    // Unbuffered: each record reaches the file in one write, so a kill tears at most the last.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        lastError = file.errorString();
        return false;
    }
    if (file.write(header) != header.size() || !FileSync::syncFile(file)
        || !FileSync::syncPath(QFileInfo(path).path())) {
        lastError = qt_error_string(errno);
        file.close();
        return false;
    }
    return true;
}

bool ReplaceJournal::appendRecord(const QByteArray& body)
{
    if (!file.isOpen()) {
        lastError = QObject::tr("the journal is not open");
        return false;
    }
    const QByteArray line = crcHex(body) + ' ' + body + '\n';
    if (file.write(line) == line.size() && FileSync::syncFile(file))
        return true;
    lastError = qt_error_string(errno);
    return false;
}

quint32 ReplaceJournal::announce(const RollbackData& entry)
{
    const char* kind = operationName(entry.getOperation());
    const bool twoNames = entry.getOperation() == RollbackData::Rename || entry.getOperation() == RollbackData::Swap;
    const QByteArray checksum = entry.getChecksum().toLatin1();
    if (!kind || entry.getFileName().isEmpty() || (twoNames && entry.getOldFileName().isEmpty())
        || (entry.getOperation() == RollbackData::Swap
            && (checksum.isEmpty() || checksum.contains(' ') || checksum.contains('\n'))))
        return 0;
    std::lock_guard<std::mutex> lock(mutex);
    const quint32 id = lastId + 1;
    QByteArray body = "+ " + QByteArray::number(id) + ' ' + kind;
    if (twoNames)
        body += ' ' + encodePath(entry.getOldFileName());
    body += ' ' + encodePath(entry.getFileName());
    if (entry.getOperation() == RollbackData::Swap)
        body += ' ' + checksum;
    if (!appendRecord(body))
        return 0;
    lastId = id;
    return id;
}

bool ReplaceJournal::withdraw(quint32 id)
{
    std::lock_guard<std::mutex> lock(mutex);
    return id != 0 && appendRecord("- " + QByteArray::number(id));
}

bool ReplaceJournal::recordDeletion(const QString& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    return !path.isEmpty() && appendRecord("delete " + encodePath(path));
}

bool ReplaceJournal::commit()
{
    // Left open when the record fails: the rollback that follows records its undos here.
    std::lock_guard<std::mutex> lock(mutex);
    const bool written = appendRecord("commit");
    if (written)
        file.close();
    return written;
}

void ReplaceJournal::close()
{
    std::lock_guard<std::mutex> lock(mutex);
    file.close();
}

void ReplaceJournal::discard()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (file.fileName().isEmpty())
        return;
    file.close();
    if (QFile::remove(file.fileName()))
        FileSync::syncPath(QFileInfo(file.fileName()).path());
}

ReplaceJournal::Contents ReplaceJournal::read(const QString& path)
{
    Contents contents;
    // Only a plain file of sensible size: a link or a device could stand for anything.
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile() || info.size() > maxJournalSize)
        return contents;
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly) || in.readLine(header.size() + 1) != header)
        return contents;
    contents.readable = true;

    while (!in.atEnd()) {
        const QByteArray line = in.readLine(maxLineLength);
        bool valid = line.endsWith('\n') && line.size() > 10 && line.at(8) == ' ';
        if (valid) {
            const QByteArray body = line.mid(9, line.size() - 10);
            valid = crcHex(body) == line.left(8) && applyRecord(body, contents);
        }
        if (!valid) {
            // Records are flushed one by one, so a crash tears only the last; whatever follows a
            // damaged line cannot be trusted either.
            const QByteArray rest = in.readAll();
            contents.ignoredLines = 1 + int(rest.count('\n')) + (rest.isEmpty() || rest.endsWith('\n') ? 0 : 1);
            break;
        }
    }
    return contents;
}

ReplaceJournal::Recovery ReplaceJournal::recover(const QString& path, const QString& installRoot,
                                                 QObject* messageTarget)
{
    Recovery recovery;
    if (!lexists(path))
        return recovery;
    recovery.found = true;

    const Contents contents = read(path);
    recovery.readable = contents.readable;
    recovery.committed = contents.committed;
    recovery.ignoredLines = contents.ignoredLines;
    if (!contents.readable)
        RollbackData::message(messageTarget, tr("The replace journal %1 is unreadable and was not used").arg(path));
    if (contents.ignoredLines > 0)
        RollbackData::message(messageTarget, tr("Ignoring %n damaged line(s) at the end of the replace journal",
                                                nullptr, contents.ignoredLines));

    // Progress is written down as it is made, so that a recovery that is itself interrupted
    // does not undo anything twice.
    ReplaceJournal progress;
    if (contents.readable) {
        progress.file.setFileName(path);
        (void)progress.file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    }

    const InstallRoot root(installRoot);
    // The set-aside copy of the file that entry i creates: a move aside of that name announced
    // before it. A rename announced later (a staged file moved on) is no set-aside copy of it.
    auto setAsideCopyOf = [&](qsizetype i, const QString& created) {
        for (qsizetype j = i - 1; j >= 0; --j) {
            const RollbackData& earlier = contents.pending[j];
            if (earlier.getOperation() == RollbackData::Rename
                && root.inside(earlier.getOldFileName()) == created)
                return root.inside(earlier.getFileName());
        }
        return QString();
    };
    QSet<QString> touchedDirs;
    auto refuse = [&](const RollbackData& entry) {
        ++recovery.refused;
        RollbackData::message(messageTarget, tr("Journal entry outside the installation ignored: %1")
                                                 .arg(entry.getFileName()));
    };

    for (qsizetype i = contents.pending.size() - 1; i >= 0; --i) {
        const RollbackData& entry = contents.pending[i];
        const QString target = root.inside(entry.getFileName());
        const bool twoNames = entry.getOperation() == RollbackData::Rename
                              || entry.getOperation() == RollbackData::Swap;
        const QString original = twoNames ? root.inside(entry.getOldFileName())
                                     : QStringLiteral("-");
        if (target.isEmpty() || original.isEmpty()) {
            refuse(entry);
            continue;
        }
        // An announced change may never have been made: then there is nothing to undo.
        bool acted = false;
        bool ok = true;
        if (contents.committed) {
            // Every replacement is in place; only the set-aside copies are left to remove, as the
            // deletion step would have, the updater's own files apart.
            if (entry.getOperation() == RollbackData::Rename && lexists(target) && lexists(original)
                && !Configuration::isSpecialFileName(QFileInfo(original).fileName())) {
                acted = true;
                ok = QFile::remove(target);
            }
        } else if (entry.getOperation() == RollbackData::Swap) {
            // Swapped if the new file is at the destination; swapping back is atomic too, so the
            // updater's own files stay whole during the recovery as well.
            if (lexists(target) && FileMd5::matches(target, entry.getChecksum())) {
                if (lexists(original)) {
                    acted = true;
                    ok = FileRename::exchange(original, target);
                } else {
                    RollbackData::message(messageTarget, tr("Kept %1: its set-aside copy %2 is missing")
                                                             .arg(target, original));
                }
            }
        } else if (lexists(target)) {
            acted = true;
            const QString setAside = entry.getOperation() == RollbackData::CreateFile
                                         ? setAsideCopyOf(i, target) : QString();
            if (entry.getOperation() == RollbackData::Rename) {
                if (sameFile(target, original))
                    ok = QFile::remove(target);
                else
                    ok = RollbackData(RollbackData::Rename, original, target).rollback(messageTarget);
            } else if (!setAside.isEmpty() && !lexists(setAside)) {
                // Without its set-aside copy this may be the only copy there is: the original,
                // already put back by a rollback that could not record it, or the new file.
                acted = false;
                RollbackData::message(messageTarget, tr("Kept %1: its set-aside copy %2 is missing")
                                                         .arg(target, setAside));
            } else {
                ok = RollbackData(entry.getOperation(), target).rollback(messageTarget);
            }
        }
        if (acted) {
            touchedDirs.insert(QFileInfo(target).path());
            if (ok)
                ++recovery.undone;
            else
                ++recovery.failed;
        }
        progress.withdraw(entry.getJournalId());
    }

    // A completed step whose deletion step was cut short: what that step would have removed goes
    // now, so that the installation is the new release and nothing else.
    if (contents.committed) {
        for (const QString& deletion : contents.deletions) {
            const QString target = root.inside(deletion);
            if (target.isEmpty()) {
                ++recovery.refused;
                continue;
            }
            const QFileInfo info(target);
            if ((!info.exists() && !info.isSymLink()) || info.isDir())
                continue;
            touchedDirs.insert(info.path());
            if (QFile::remove(target))
                ++recovery.undone;
            else
                ++recovery.failed;
        }
    }

    // What was undone must be on disk before the journal that describes it goes.
    for (const QString& dir : std::as_const(touchedDirs))
        FileSync::syncPath(dir);
    progress.file.close();
    if (QFile::remove(path))
        FileSync::syncPath(QFileInfo(path).path());
    return recovery;
}
