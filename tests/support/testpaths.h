#ifndef TESTPATHS_H
#define TESTPATHS_H

#include <QString>

// Locations of the source tree, the build tree, the updater binaries and the keys, fixed at
// configure time. Only testpaths.cpp sees them, so the tests compile alike in any checkout (and
// share a compiler cache).
namespace TestPaths {
QString sourceDir();
QString buildDir();
// The updater the tests run: the shipped program with the development key.
QString updateBinary();
// The same updater with the development Ed25519 key built in too: it requires the second signature.
QString edKeyUpdateBinary();
// The updater that is installed and shipped, with the configured key.
QString shippedUpdateBinary();
QString configuredKeyFile();
// CORVELA_ED25519_PUBLIC_KEY_FILE: empty unless the build embeds an Ed25519 key.
QString configuredEd25519KeyFile();
QString developmentKeyFile();
// The modelled disk of the power-cut tests (tests/support/powercutfs).
QString powerCutFsBinary();
}

#endif
