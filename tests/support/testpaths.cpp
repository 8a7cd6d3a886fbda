#include "support/testpaths.h"

QString TestPaths::sourceDir()
{
    return QStringLiteral(CORVELA_SOURCE_DIR);
}

QString TestPaths::buildDir()
{
    return QStringLiteral(CORVELA_BUILD_DIR);
}

QString TestPaths::updateBinary()
{
    return QStringLiteral(CORVELA_UPDATE_BINARY);
}
