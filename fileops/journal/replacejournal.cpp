/*
 * Writes and reads the replace journal, one line per record: the CRC-32 of the body in hex, a
 * space, the body and a newline, written unbuffered and synced before the call returns. A writer
 * calls begin(), then announce() before each change, withdraw() for a change undone or not made,
 * recordDeletion() and finally commit(). close() or discard() end a journal otherwise, and
 * resume() reopens one for appending. read() replays the lines in order into Contents and stops at
 * the first line that fails its checksum or parse. A mutex guards the file, the id counter and the
 * last error.
 */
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

// Eight lowercase hex digits, zero-padded: a CRC of 0x1a2b becomes "00001a2b", so the body always
// starts at offset 9 of its line.
QByteArray crcHex(const QByteArray& body)
{
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()));
    return QByteArray::number(quint32(crc), 16).rightJustified(8, '0');
}

// Everything except unreserved characters and '/' is percent-encoded, so a space or newline in a
// path cannot split a field or a record.
QByteArray encodePath(const QString& path)
{
    return QFile::encodeName(path).toPercentEncoding("/");
}

QString decodePath(const QByteArray& encoded)
{
    return QFile::decodeName(QByteArray::fromPercentEncoding(encoded));
}

// Null for a value outside the enum, which makes announce() refuse the entry.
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
    // A commit does not end the parsing: records after it still apply.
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
    // Id 0 is what announce() returns on failure, so it never names a record.
    if (!ok || id == 0)
        return false;
    // Withdraws the newest pending entry with that id; an id that is not pending is accepted and
    // changes nothing.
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
    // Two spaces in a row split into an empty field, which announce() never writes.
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

// Open from a successful begin() or resume() until commit(), close() or discard().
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

// A reason "No space left on device" gives ": No space left on device"; no reason gives an empty
// string.
QString ReplaceJournal::errorSuffix() const
{
    const QString reason = errorString();
    return reason.isEmpty() ? reason : QLatin1String(": ") + reason;
}

bool ReplaceJournal::begin(const QString& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Closes any journal still open, so a second begin() leaves the first file in place.
    file.close();
    file.setFileName(path);
    // Ids restart at 1 in each journal that is begun.
    lastId = 0;
    lastError.clear();
    // Unbuffered: each record reaches the file in one write, so a kill tears at most the last.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        lastError = file.errorString();
        return false;
    }
    // The directory is flushed too, so the new journal's own directory entry survives a power cut.
    if (file.write(header) != header.size() || !FileSync::syncFile(file)
        || !FileSync::syncPath(QFileInfo(path).path())) {
        lastError = qt_error_string(errno);
        file.close();
        return false;
    }
    return true;
}

// Every caller already holds the mutex; this does not lock it again, since a std::mutex locked
// twice by one thread deadlocks.
bool ReplaceJournal::appendRecord(const QByteArray& body)
{
    if (!file.isOpen()) {
        lastError = QObject::tr("the journal is not open");
        return false;
    }
    const QByteArray line = crcHex(body) + ' ' + body + '\n';
    // Returns true only once the record is synced, so a change made after a true result has its
    // record on disk.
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
    // The checksum is written unencoded, so a space or newline in it would break the line apart.
    if (!kind || entry.getFileName().isEmpty() || (twoNames && entry.getOldFileName().isEmpty())
        || (entry.getOperation() == RollbackData::Swap
            && (checksum.isEmpty() || checksum.contains(' ') || checksum.contains('\n'))))
        return 0;
    std::lock_guard<std::mutex> lock(mutex);
    // lastId advances only once the record is written, so a failed announce leaves its id to the
    // next announce.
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

// Refuses id 0, announce()'s failure value, without writing anything.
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
    // After a successful commit the file is closed, so any later record fails with "the journal is
    // not open".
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
    // Empty when no journal was ever begun or resumed, so there is nothing to delete. What
    // remove() reports is dropped.
    if (file.fileName().isEmpty())
        return;
    file.close();
    remove(file.fileName());
}

bool ReplaceJournal::resume(const QString& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    file.setFileName(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
}

QString ReplaceJournal::remove(const QString& path)
{
    // Calls unlink directly, so that errno gives the reason; a journal already gone (ENOENT)
    // counts as deleted.
    if (::unlink(QFile::encodeName(path).constData()) != 0) {
        if (errno == ENOENT)
            return QString();
        return tr("Could not remove the replace journal %1: %2").arg(path, qt_error_string(errno));
    }
    const QString directory = QFileInfo(path).path();
    if (!FileSync::syncPath(directory))
        return tr("Could not flush '%1': %2").arg(directory, qt_error_string(errno));
    return QString();
}

ReplaceJournal::Contents ReplaceJournal::read(const QString& path)
{
    Contents contents;
    // Only a plain file of sensible size: a link or a device could stand for anything.
    const QFileInfo info(path);
    // Any refusal here returns contents with readable false, as does a header line that differs.
    if (info.isSymLink() || !info.isFile() || info.size() > maxJournalSize)
        return contents;
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly) || in.readLine(header.size() + 1) != header)
        return contents;
    contents.readable = true;

    while (!in.atEnd()) {
        // A line longer than maxLineLength is cut before its newline and so fails the check below.
        const QByteArray line = in.readLine(maxLineLength);
        // The line needs the 8 hex digits, a space, at least one byte of body and the newline. For
        // "0000abcd commit\n", size 16, the body is mid(9, 6), "commit".
        bool valid = line.endsWith('\n') && line.size() > 10 && line.at(8) == ' ';
        if (valid) {
            const QByteArray body = line.mid(9, line.size() - 10);
            valid = crcHex(body) == line.left(8) && applyRecord(body, contents);
        }
        if (!valid) {
            // Records are flushed one by one, so a crash tears only the last; whatever follows a
            // damaged line cannot be trusted either.
            const QByteArray rest = in.readAll();
            // Counts the damaged line and every line after it, including a final one without a
            // newline. A rest of "a\nb" gives 1 + 1 + 1 = 3.
            contents.ignoredLines = 1 + int(rest.count('\n')) + (rest.isEmpty() || rest.endsWith('\n') ? 0 : 1);
            break;
        }
    }
    return contents;
}
