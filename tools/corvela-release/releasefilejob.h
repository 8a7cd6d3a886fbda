#ifndef RELEASEFILEJOB_H
#define RELEASEFILEJOB_H

#include <QRunnable>
#include <QString>

#include <atomic>

#include "releasefile.h"

// Reads one source file once and writes what the mirror serves of it below sectionDir: the
// plain copy, its gzip-compressed form, or (decision IfSmaller) both, keeping the smaller one.
// Runs on a pool thread; writes only its own ReleaseFile and output files.
class ReleaseFileJob : public QRunnable
{
public:
    ReleaseFileJob(ReleaseFile& file, const QString& sectionDir, std::atomic<quint64>& bytesDone,
                   std::atomic<int>& filesDone);

    void run() override;

private:
    bool process();

    ReleaseFile& file;                // one element of the caller's list; not owned
    QString sectionDir;
    std::atomic<quint64>& bytesDone;  // progress counters shared by all jobs; not owned
    std::atomic<int>& filesDone;
};

#endif
