#ifndef RELEASEFILE_H
#define RELEASEFILE_H

#include <QString>
#include <QtGlobal>

#include "compressionrule.h"

// One file of a release: where it comes from, how it is stored on the mirror, and its digests.
// Filled by a ReleaseFileJob; a plain value.
struct ReleaseFile
{
    QString relativePath;   // installed path, "/"-separated; the key of a plain line
    QString sourcePath;     // absolute path in the source tree
    CompressionRule::Decision decision = CompressionRule::Never;

    quint64 size = 0;       // of the file as installed
    QString md5;            // of the file as installed
    bool compressed = false;
    quint64 storedSize = 0; // of the file as the mirror serves it
    QString storedMd5;
    QString error;          // set when the job failed

    // The key of the product ini line: the path on the mirror below the section.
    QString key() const { return compressed ? relativePath + QLatin1String(".gz") : relativePath; }
    // 2 fields for plain files, 5 for compressed ones.
    QString iniValue() const;
};

#endif
