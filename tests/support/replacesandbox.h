#ifndef REPLACESANDBOX_H
#define REPLACESANDBOX_H

#include "app/configuration.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>

// A throw-away world for the tests of the replace steps: an installation directory that is the
// application root while the sandbox lives, a download directory beside it that the configuration
// names as its temporary directory, and the list of old copies to delete that the steps fill.
// Unlike InstallSandbox it leaves TMPDIR alone: these steps only read the configuration.
class ReplaceSandbox
{
public:
    ReplaceSandbox();
    ~ReplaceSandbox();
    ReplaceSandbox(const ReplaceSandbox&) = delete;
    ReplaceSandbox& operator=(const ReplaceSandbox&) = delete;

    // Where a file of the installation lies, and where its download does.
    QString installed(const QString& relative) const { return install + QLatin1Char('/') + relative; }
    QString downloaded(const QString& relative) const
    {
        return configuration.tempDir + QLatin1Char('/') + relative;
    }

    QTemporaryDir base;
    QString install;
    Configuration configuration;
    QList<QString> deleteList;
};

#endif
