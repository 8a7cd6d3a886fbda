#ifndef TESTPATHS_H
#define TESTPATHS_H

#include <QString>

// Locations of the source tree, the build tree and the updater binary, fixed at configure time.
// Only testpaths.cpp sees them, so the tests compile alike in any checkout (and share a compiler cache).
namespace TestPaths {
QString sourceDir();
QString buildDir();
QString updateBinary();
}

#endif
