#ifndef TESTPATHS_H
#define TESTPATHS_H

#include <QString>

// Locations of the source tree, the build tree and the updater binary, fixed at configure time.
namespace TestPaths {
inline QString sourceDir() { return QStringLiteral(CORVELA_SOURCE_DIR); }
inline QString buildDir() { return QStringLiteral(CORVELA_BUILD_DIR); }
inline QString updateBinary() { return QStringLiteral(CORVELA_UPDATE_BINARY); }
}

#endif
