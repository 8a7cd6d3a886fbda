#ifndef DELTAPATCH_H
#define DELTAPATCH_H

#include <QString>
#include <QtGlobal>

// One binary patch of a release: turns an installed file of an earlier release into this
// release's file. A plain value, held by DeltaIndex.
struct DeltaPatch
{
    QString targetMd5;   // of the file the patch produces, as installed
    QString patchPath;   // "<sourceMd5>/<installed path>.zst", below the release's "deltas" directory
    QString patchMd5;    // of the .zst file
    quint64 patchSize = 0;
};

#endif
