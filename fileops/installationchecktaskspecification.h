#ifndef INSTALLATIONCHECKTASKSPECIFICATION_H
#define INSTALLATIONCHECKTASKSPECIFICATION_H

#include <QString>

#include "app/configuration.h"
#include "fileops/installationcheckfunc.h"
#include "tasks/asynctaskspecification.h"

class FileSpecifications;

// Checks, after the plan and before any download, that the run can write where it has to and has
// the space it needs (InstallationCheckFunc); fails the run with the reason otherwise.
class InstallationCheckTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    InstallationCheckTaskSpecification(const FileSpecifications* plan, Configuration* configuration,
                                       QObject* parent, double parentProgressRange,
                                       const QString& installRoot = Configuration::getAppRootPath());

    // Where the free space is read from (tests give exact figures); VolumeInfo::of by default.
    void setVolumeProbe(InstallationCheckFunc::VolumeProbe volumeProbe) { probe = std::move(volumeProbe); }

public slots:
    ASyncFunc* createFunction() override;

private:
    const FileSpecifications* plan; // the run's; not owned
    Configuration* configuration;   // not owned
    QString installRoot;
    InstallationCheckFunc::VolumeProbe probe = VolumeInfo::of;
};

#endif
