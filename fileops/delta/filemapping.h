#ifndef FILEMAPPING_H
#define FILEMAPPING_H

#include <QCoreApplication>
#include <QString>
#include <QtGlobal>

#include <sys/types.h>

// A whole file mapped read-only, whose reads never kill the process. Reading a page that the file
// no longer has (shrunk by somebody else meanwhile) raises SIGBUS; inside a mapping of this class
// a handler then puts zero pages over the rest of the mapping, notes the fault, and the read goes
// on with zeros. The owner asks damaged() after using the data, and unchanged() to learn whether
// the file was replaced, resized or written meanwhile: either makes what was read worthless, and
// only the mapping itself stays harmless. An empty file maps to nothing.
class FileMapping
{
    Q_DECLARE_TR_FUNCTIONS(FileMapping)
public:
    FileMapping() = default;
    ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    // A null string on success, else a translated reason.
    QString open(const QString& path);

    const uchar* data() const { return static_cast<const uchar*>(mapped); }
    quint64 size() const { return mapped ? quint64(length) : 0; }
    // A read found a page missing from the file: some of the data read as zeros.
    bool damaged() const;
    // The name still leads to the file that was mapped, of the same size and modification time.
    bool unchanged() const;

private:
    QString path;
    int fd = -1;
    void* mapped = nullptr;
    size_t length = 0;
    int slot = -1; // in the handler's table; -1: not watched (no mapping, or the table was full)
    dev_t device = 0;
    ino_t inode = 0;
    off_t fileSize = 0;
    qint64 modifiedNs = 0;
};

#endif
