#ifndef VOLUMEINFO_H
#define VOLUMEINFO_H

#include <QString>
#include <QtGlobal>

// The file system a path lies on, as far as an update run cares: the space an ordinary user may
// still fill there, its block size, and what tells it from another one. Two paths are on one file
// system for a run only when a file can be renamed from one to the other: the same device and,
// where the kernel says so, the same mount (a bind mount of the same device refuses renames too).
class VolumeInfo
{
public:
    // Looks at path, which must exist; valid() is false (and error() says why) when it cannot.
    static VolumeInfo of(const QString& path);

    bool valid() const { return error.isEmpty(); }
    bool sameAs(const VolumeInfo& other) const;
    // Space that a file of size bytes takes there: whole blocks.
    quint64 occupied(quint64 size) const;

    // A size as a person reads it, "341.2 MB" (units of 1024).
    static QString sizeText(quint64 bytes);

    QString error;           // the system's reason when the path could not be looked at
    quint64 available = 0;   // bytes an ordinary user may still write (f_bavail)
    quint64 blockSize = 4096;
    quint64 device = 0;
    quint64 mountId = 0;     // 0: unknown
};

#endif
