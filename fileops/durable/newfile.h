#ifndef NEWFILE_H
#define NEWFILE_H

#include <QFile>
#include <QString>
#include <QtGlobal>

// A file made under a name that was free, whose whole life is here: created exclusively with its
// mode (never over an existing name, a dangling link included), written, then committed with or
// without a flush. Until commit() succeeds it is removed again on every path, a failed commit and
// the destructor included, so a failure never leaves a half-written file that nobody would know to
// remove. Every failure leaves errno as the failing call set it, so the message names the reason.
class NewFile
{
public:
    // How much of the file is on disk when commit() returns.
    enum class Flush {
        None,             // closed only: whoever uses it next flushes it
        StartWriteback,   // the kernel starts writing it out, unwaited (best effort)
        Data,             // its data is on disk
        DataAndName,      // its data, and the directory entry of its name
    };

    explicit NewFile(const QString& path);
    ~NewFile(); // removes the file unless committed
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Creates the file with mode (less the umask), open for writing. False when the name is taken
    // or the file cannot be created: then nothing of ours is there to remove.
    bool create(unsigned mode);
    // Creates a file nobody else uses, creates it with mode and removes it again: whether files can
    // be created in that directory. False with errno; EEXIST when the name was taken.
    static bool probe(const QString& path, unsigned mode);

    // Creates name exclusively in the directory open as directoryFd, not through a link, for
    // appending, and hands over its descriptor: a file that is kept whatever happens (a log).
    // -1 with errno when the name is taken or the file cannot be created.
    static int createForAppending(int directoryFd, const QString& name, unsigned mode);

    QString path() const { return filePath; }
    // The open descriptor, -1 before create() and after commit().
    int handle() const { return fd; }
    // The same file as a QFile, for writers that take one. It buffers: commit() flushes the buffer.
    QFile& device() { return file; }
    // Writes all size bytes at the current end, or at offset at, again after an interruption.
    // False with errno; errno 0 when the system wrote nothing and gave no reason.
    bool write(const void* data, qint64 size, qint64 at = -1);
    // The final permission bits; a program gets them before its data is flushed, so that a power
    // cut never leaves one behind that cannot be started.
    bool setMode(unsigned mode);
    // Closes the file and keeps it, flushed as asked. On failure the file is removed.
    bool commit(Flush flush);

private:
    void remove();

    QString filePath;
    QFile file;
    int fd = -1;
    bool created = false;
    bool committed = false;
};

#endif
