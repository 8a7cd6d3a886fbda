/*
 * Hands out the build's fixed locations as strings, each taken from a macro the build defines for
 * this file. Only the development key path is derived here, from the source directory.
 */
#include "support/testpaths.h"

QString TestPaths::sourceDir()
{
    return QStringLiteral(CORVELA_SOURCE_DIR);
}

QString TestPaths::buildDir()
{
    return QStringLiteral(CORVELA_BUILD_DIR);
}

QString TestPaths::edKeyUpdateBinary()
{
    return QStringLiteral(CORVELA_EDKEY_UPDATE_BINARY);
}

QString TestPaths::updateBinary()
{
    return QStringLiteral(CORVELA_UPDATE_BINARY);
}

QString TestPaths::shippedUpdateBinary()
{
    return QStringLiteral(CORVELA_SHIPPED_UPDATE_BINARY);
}

QString TestPaths::configuredEd25519KeyFile()
{
    return QStringLiteral(CORVELA_CONFIGURED_ED25519_KEY_FILE);
}

QString TestPaths::configuredKeyFile()
{
    return QStringLiteral(CORVELA_CONFIGURED_KEY_FILE);
}

QString TestPaths::developmentKeyFile()
{
    // With the source tree at /src, this gives /src/keys/dev-public.key. Nothing checks that the
    // file exists.
    return sourceDir() + QStringLiteral("/keys/dev-public.key");
}

QString TestPaths::powerCutFsBinary()
{
    return QStringLiteral(CORVELA_POWERCUTFS_BINARY);
}
