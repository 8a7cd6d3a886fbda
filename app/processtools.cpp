/*
 * Starts the client's start script from the executable's directory as a detached process that
 * outlives the updater.
 */
#include "app/processtools.h"

#include <QCoreApplication>
#include <QProcess>

#include "app/configuration.h"

void ProcessTools::startCv3Client()
{
    const QString script = QCoreApplication::applicationDirPath() + QLatin1Char('/')
                           + Configuration::getClientBinaryName();
    QProcess::startDetached(script, QStringList());
}
