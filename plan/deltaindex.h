#ifndef DELTAINDEX_H
#define DELTAINDEX_H

#include <QCoreApplication>
#include <QHash>
#include <QPair>
#include <QString>

#include "plan/deltapatch.h"

// The delta index of a release, V/TYPE.delta.ini: which patches turn which installed file of an
// earlier release (known by its MD5) into this release's file.
//
//   [General]
//   format=1
//   product=<MD5 of the exact bytes of V/TYPE.ini>
//   [<sourceMd5>]
//   <installed path>=<targetMd5>::<patchPath>::<patchMd5>::<patchSize>
//
// Read and written through QSettings' INI format, like the product ini, so that every file name
// comes back as it was written; every value is then checked strictly. An index of another format
// or of another product ini fails to load as a whole. A malformed entry (an unsafe or odd path, a
// digest that is not 32 lower-case hex digits, a size that is not a decimal number, a patch path
// other than "<sourceMd5>/<installed path>.zst") is skipped and the rest stays usable: a missing
// patch only means that file is downloaded whole.
class DeltaIndex
{
    Q_DECLARE_TR_FUNCTIONS(DeltaIndex)
public:
    static constexpr int format = 1;

    // Replaces what the index held. False, with a translated reason in error, when the file cannot
    // be read or names another format or product ini.
    bool load(const QString& path, const QString& productIniMd5, QString* error = nullptr);
    // Writes a new file at path (an existing one is replaced).
    bool save(const QString& path, const QString& productIniMd5, QString* error = nullptr) const;

    void add(const QString& installedPath, const QString& sourceMd5, const DeltaPatch& patch);
    // Null when there is no patch from that file.
    const DeltaPatch* find(const QString& installedPath, const QString& sourceMd5) const;
    bool isEmpty() const { return patches.isEmpty(); }
    int size() const { return int(patches.size()); }

    // Whether text is an MD5 as the index writes it: 32 lower-case hexadecimal digits.
    static bool isMd5(const QString& text);
    // Whether path is a relative "/"-separated path that stays inside its directory.
    static bool isSafePath(const QString& path);

private:
    // (installed path, source MD5)
    QHash<QPair<QString, QString>, DeltaPatch> patches;
};

#endif
