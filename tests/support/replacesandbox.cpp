/*
 * Creates install and tmp inside the temporary base and makes install the application root until
 * the destructor clears it.
 */
#include "support/replacesandbox.h"

#include <QDir>

// install is built from base, which is declared first and so already exists.
ReplaceSandbox::ReplaceSandbox()
    : install(base.filePath(QStringLiteral("install")))
{
    configuration.tempDir = base.filePath(QStringLiteral("tmp"));
    QDir().mkpath(install);
    QDir().mkpath(configuration.tempDir);
    Configuration::setAppRootPath(install);
}

ReplaceSandbox::~ReplaceSandbox()
{
    Configuration::setAppRootPath(QString());
}
