#ifndef PREPAREFILEFUNC_H
#define PREPAREFILEFUNC_H

#include "tasks/asyncfunc.h"

#include <QString>

#include <atomic>

class BackgroundPriority;

// Makes one checked download ready to install, in the temporary directory: unpacked when it is
// stored packed (and then checked against the MD5 of the unpacked file, taken while it is
// written), otherwise copied; in either case with the mode it will have installed, and its writing
// out to disk started. The replacement then only has to move it into place and flush it. A file left by an earlier attempt
// at the target is replaced; a failure leaves no target behind.
class PrepareFileFunc : public ASyncFunc
{
    Q_OBJECT
public:
    // unpackedMd5 empty: a plain copy of a file that was checked as it is.
    PrepareFileFunc(const QString& sourcePath, const QString& targetPath, bool unpack,
                           const QString& unpackedMd5);

    // The work runs inside it (not owned; must outlive the run).
    void setPriority(BackgroundPriority* background) { priority = background; }
    // Once it is true the file is given up within a chunk, leaving no target (not owned; must
    // outlive the run).
    void setStopFlag(const std::atomic<bool>* stop) { stopFlag = stop; }
    // The file in the installation that the prepared one is to replace (it may not exist): the
    // mode is decided from it as the replacement does (InstalledMode), as it is now; the
    // replacement sets it again should that file change meanwhile. Empty: the name decides.
    void setInstalledPath(const QString& path) { installedPath = path; }

    bool run() override;

private:
    bool prepare();

    BackgroundPriority* priority = nullptr;
    const std::atomic<bool>* stopFlag = nullptr;
    QString sourcePath;
    QString targetPath;
    QString installedPath;
    bool unpack;
    QString unpackedMd5;
};

#endif
