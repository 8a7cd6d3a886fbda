/*
 * The constructor points the application root and TMPDIR at two subdirectories of a fresh
 * temporary directory. The destructor clears the root and puts TMPDIR back, unsetting it when it
 * was unset before.
 */
#include "support/installsandbox.h"

#include "app/configuration.h"

#include <QDir>
#include <QFile>

InstallSandbox::InstallSandbox()
    : savedTmpDir(qgetenv("TMPDIR"))
    , hadTmpDir(qEnvironmentVariableIsSet("TMPDIR"))
{
    valid = base.isValid() && QDir().mkpath(installDir()) && QDir().mkpath(tempDir());
    Configuration::setAppRootPath(installDir());
    qputenv("TMPDIR", QFile::encodeName(tempDir()));
}

InstallSandbox::~InstallSandbox()
{
    Configuration::setAppRootPath(QString());
    if (hadTmpDir)
        qputenv("TMPDIR", savedTmpDir);
    else
        qunsetenv("TMPDIR");
}
