/*
 * Creates for each execution the pool-thread check, given the run's plan, the configured temporary
 * directory, the installation root and the volume probe set by setVolumeProbe().
 */
#include "fileops/installationchecktaskspecification.h"

InstallationCheckTaskSpecification::InstallationCheckTaskSpecification(const FileSpecifications* plan,
                                                                       Configuration* configuration, QObject* parent,
                                                                       double parentProgressRange,
                                                                       const QString& installRoot)
    : ASyncTaskSpecification(parent, parentProgressRange)
    , plan(plan)
    , configuration(configuration)
    , installRoot(installRoot)
{
}

ASyncFunc* InstallationCheckTaskSpecification::createFunction()
{
    // Without a configuration or a temporary directory to check, no function is created.
    if (!configuration || configuration->tempDir.isEmpty())
        return nullptr;
    return new InstallationCheckFunc(plan, configuration->tempDir, installRoot, probe);
}
