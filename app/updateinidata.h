#ifndef UPDATEINIDATA_H
#define UPDATEINIDATA_H

#include <QString>

// The session record (group "current" of update.ini): which version a run was installing and
// where it kept its downloads. Every call opens the file afresh so each change is on disk at once.
class UpdateIniData
{
public:
    static QString filename();
    static bool get(int* version, QString* type, QString* dir);
    // True when the record is written, read back by Qt without error, and flushed to the disk
    // together with the directory entry of update.ini.
    static bool modify(int version, const QString& dir, const QString& type);
    static void cleanup();
};

#endif
