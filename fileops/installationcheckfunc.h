#ifndef INSTALLATIONCHECKFUNC_H
#define INSTALLATIONCHECKFUNC_H

#include <QString>
#include <QStringList>

#include <functional>

#include "fileops/volumeinfo.h"
#include "tasks/asyncfunc.h"

class FileSpecifications;

// Between the plan and the first download: makes sure that what the plan will do can be done
// before anything is fetched. Removes the prepared files of an earlier attempt (a resumed run
// prepares what it fetches afresh and uses none of them), finds out by writing that every
// directory the plan writes to takes new files, and compares the space the run needs with the
// space free on the temporary directory's and the installation's file systems (SpaceNeeds).
// Runs on a pool thread; the plan is not changed by anyone while it runs.
class InstallationCheckFunc : public ASyncFunc
{
    Q_OBJECT
public:
    using VolumeProbe = std::function<VolumeInfo(const QString& path)>;

    InstallationCheckFunc(const FileSpecifications* plan, const QString& tempDir, const QString& installRoot,
                          VolumeProbe probe = VolumeInfo::of);

    bool run() override;

    // The directories the plan creates files in or deletes them from, each as the nearest one
    // that exists now (a missing one is made in it), the installation first.
    static QStringList directoriesWritten(const FileSpecifications& plan, const QString& installRoot);

private:
    void removeStalePreparedFiles();
    bool checkWritable();
    bool checkSpace();

    const FileSpecifications* plan; // not owned
    QString tempDir;
    QString installRoot;
    VolumeProbe probe;
};

#endif
