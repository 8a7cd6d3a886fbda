/*
 * Runs corvela-release from the build tree's bin directory as a child process, passing the type,
 * the version, the development private key and the output mirror, then the extra arguments and
 * finally the source tree.
 */
#include "support/releasetool.h"

#include <QDebug>
#include <QProcess>

#include "support/testpaths.h"

bool ReleaseTool::build(const QString& type, const QString& mirror, int version, const QString& source,
                        const QStringList& extra)
{
    QProcess tool;
    tool.start(TestPaths::buildDir() + QStringLiteral("/bin/corvela-release"),
               QStringList { QStringLiteral("build"), QStringLiteral("--type"), type, QStringLiteral("--version"),
                             QString::number(version), QStringLiteral("--key"),
                             TestPaths::sourceDir() + QStringLiteral("/keys/dev-private.key"), QStringLiteral("--out"),
                             mirror }
                   + extra + QStringList { source });
    // A run over two minutes, a crash or a nonzero exit code all count as failure, and the tool's
    // stderr is logged.
    if (!tool.waitForFinished(120000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        qWarning() << tool.readAllStandardError();
        return false;
    }
    return true;
}
