#include "engine/updateengine.h"

#include <QFile>

#include "app/configuration.h"

void UpdateEngine::removeOldFiles(const QString& directory)
{
    // The set-aside copies of files that were in use during the previous run.
    const QString prefix = Configuration::getSpecialFileRenamePrefix();
    for (const QString& name : Configuration::getSpecialFileNames())
        QFile::remove(directory + QLatin1Char('/') + prefix + name);
}
