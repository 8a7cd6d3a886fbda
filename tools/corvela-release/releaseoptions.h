#ifndef RELEASEOPTIONS_H
#define RELEASEOPTIONS_H

#include <QString>

#include "compressionrule.h"

// What "corvela-release build" was asked to do.
struct ReleaseOptions
{
    QString type;        // product type: the product ini is TYPE.ini
    int version = 0;
    QString keyFile;     // private key file
    QString outDir;      // mirror root; the release goes to OUT/VERSION
    QString sourceDir;   // the client build to publish
    QString previousDir; // empty: no delete section
    CompressionRule compression;
    int jobs = 1;        // threads for hashing and compressing
    bool progress = false; // show progress also for small trees
};

#endif
