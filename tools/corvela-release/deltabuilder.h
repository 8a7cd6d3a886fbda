#ifndef DELTABUILDER_H
#define DELTABUILDER_H

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "plan/deltapatch.h"
#include "previousrelease.h"
#include "releasefile.h"

class FileSigner;

// The binary patches of a release and their signed index: for every file whose installed form in
// an earlier release differs from this one's, a patch from that old file,
//   VERSIONDIR/deltas/<sourceMd5>/<installed path>.zst
// kept only when it costs at most half of what downloading the whole file does (its stored, maybe
// gzip-compressed size), and only after applying it to the old file has given this release's
// MD5; and VERSIONDIR/TYPE.delta.ini with TYPE.delta.ini.sig, signed like the product ini. Earlier
// releases that hold the same old file share one patch. Without a patch worth keeping, nothing is
// written at all.
class DeltaBuilder
{
public:
    // scratchDir: an existing directory for unpacked old files and trial applications.
    DeltaBuilder(const QString& versionDir, const QString& type, const QString& scratchDir, int jobs, bool progress);

    // False, with the reason in error. The product ini must already be written.
    bool build(const QList<ReleaseFile>& files, const QList<PreviousRelease>& previous, FileSigner& signer,
               QString& error);

    int patchCount() const { return patches; }
    quint64 patchBytes() const { return bytes; }
    int tooLargeCount() const { return tooLarge; }
    QStringList warnings() const { return notes; }

private:
    // What making the patches of one file gave.
    struct Outcome
    {
        QList<QPair<QString, DeltaPatch>> kept; // by source MD5
        int tooLarge = 0;
        QString error;
    };

    Outcome patchesFor(const ReleaseFile& file, const QList<PreviousRelease::StoredFile>& olds, int job) const;
    bool writeIndex(const QList<ReleaseFile>& files, const QList<Outcome>& outcomes, FileSigner& signer,
                    QString& error);

    QString versionDir;
    QString type;
    QString scratchDir;
    int jobs;
    bool progress;
    int patches = 0;
    quint64 bytes = 0;
    int tooLarge = 0;
    QStringList notes;
};

#endif
