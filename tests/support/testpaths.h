#ifndef TESTPATHS_H
#define TESTPATHS_H

#include <QString>

// Locations of the source tree, the build tree and the updater binaries, fixed at configure time.
namespace TestPaths {
inline QString sourceDir() { return QStringLiteral(CORVELA_SOURCE_DIR); }
inline QString buildDir() { return QStringLiteral(CORVELA_BUILD_DIR); }
// The updater the tests run: the shipped program with the development key.
inline QString updateBinary() { return QStringLiteral(CORVELA_UPDATE_BINARY); }
// The updater that is installed and shipped, with the configured key.
inline QString shippedUpdateBinary() { return QStringLiteral(CORVELA_SHIPPED_UPDATE_BINARY); }
inline QString configuredKeyFile() { return QStringLiteral(CORVELA_CONFIGURED_KEY_FILE); }
// The modelled disk of the power-cut tests (tests/support/powercutfs).
inline QString powerCutFsBinary() { return QStringLiteral(CORVELA_POWERCUTFS_BINARY); }
inline QString developmentKeyFile() { return sourceDir() + QStringLiteral("/keys/dev-public.key"); }
}

#endif
