#ifndef RELEASEOPTIONS_H
#define RELEASEOPTIONS_H

#include <QString>
#include <QStringList>

#include "compressionrule.h"

// What "corvela-release build" was asked to do.
struct ReleaseOptions
{
    QString type;        // product type: the product ini is TYPE.ini
    int version = 0;
    QString keyFile;     // private key file
    QString ed25519KeyFile; // minisign secret key file; empty: no second signature (.minisig)
    QString outDir;      // mirror root; the release goes to OUT/VERSION
    QString sourceDir;   // the client build to publish
    QStringList previousDirs; // earlier releases: the delete section and the old files of patches
    bool deltas = true;       // binary patches from the files of previousDirs
    CompressionRule compression;
    int jobs = 1;        // threads for hashing and compressing
    bool progress = false; // show progress also for small trees
};

#endif
