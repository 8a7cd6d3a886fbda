#ifndef FSYNCFAULTS_H
#define FSYNCFAULTS_H

#include <QString>

// Makes the flushes (fsync) of one directory fail with EIO, as a disk that has gone bad would.
// The test program's own fsync() replaces the C library's (the code under test is linked in
// statically); it only fails while a test has armed it, every other flush is the real call.
// A test that never calls failDirectory() does not link the replacement in at all.
class FsyncFaults
{
public:
    // From now on, every flush of canonicalPath fails; the count of failures starts at zero.
    static void failDirectory(const QString& canonicalPath);
    // Flushes succeed again.
    static void disarm();
    // How many flushes have failed since failDirectory(): shows the replacement is the one called.
    static int failures();
};

#endif
