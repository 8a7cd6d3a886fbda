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
    // True when the record is written and Qt reports no error. QSettings writes a new file and
    // renames it over the old one: the caller flushes both, file and directory, off this thread.
    static bool modify(int version, const QString& dir, const QString& type);
    static void cleanup();
};

#endif
