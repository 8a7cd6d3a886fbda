#ifndef MAKEDOWNLOADREPLACELISTFUNC_H
#define MAKEDOWNLOADREPLACELISTFUNC_H

#include <QString>
#include <QVector>

#include "app/configuration.h"
#include "plan/filespecifications.h"
#include "tasks/asyncfunc.h"

class DeltaIndex;
class QSettings;
struct DeltaPatch;

// Reads the verified product ini and compares every file it lists with the installation and with
// downloads left by an earlier run, filling the plan that its task hands on. With a delta index,
// a changed file for which the index offers a patch from exactly the installed file is rebuilt
// from that patch instead of fetched whole. Runs on a pool thread; the plan it fills is not
// touched by anyone else until run() has returned, nor the index while it runs.
class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT
public:
    // installRoot is the installation the files are compared with and deleted from; deltaIndex
    // (not owned, may be null) the verified delta index of the release.
    MakeDownloadReplaceListFunc(Configuration* configuration, FileSpecifications& fileSpecifications,
                                const QString& installRoot = Configuration::getAppRootPath(),
                                const DeltaIndex* deltaIndex = nullptr);

    bool run() override;

    static int getFileCount(QSettings& ini);
    // Absolute, with a ".." component, or naming no file at all: would reach outside the
    // installation (or the temporary directory) or hit the directory itself.
    static bool isUnsafePath(const QString& path);

    // Threads that hash files at the same time (the calling one included).
    static int hashingThreads();

    // Below the temporary directory: where the patch of patchPath (as the index names it) is
    // kept, and where the file rebuilt for an installed path is.
    static QString patchFileName(const QString& patchPath);
    static QString rebuiltFileName(const QString& installedPath);
    // The mirror's directory of the patches, beside the release's sections.
    static QString patchSection();

private:
    // One key of the product ini, read and judged.
    struct Entry
    {
        bool isDelete = false;
        FileDownloadSpecification download;
        FileReplaceSpecification replace;
        bool installedCurrent = false;
        bool cachedCurrent = false;
        // Set when the file is rebuilt from this patch of the index (which outlives the plan's
        // making) instead of fetched whole.
        const DeltaPatch* patch = nullptr;
        QString installedMd5;  // of the file the patch is applied to
        bool patchCached = false;   // the patch is in the temporary directory already
        bool rebuiltCached = false; // so is the rebuilt file: nothing left to do but install it
    };

    // Fills the entry from its line; a null string, or the warning that abandons the plan.
    QString readEntry(const QString& section, const QString& key, QSettings& ini, Entry& entry);
    void checkFiles(Entry& entry) const;
    void checkPatch(Entry& entry, const QString& installedDigest, const QString& targetMd5) const;
    void hashAll(QVector<Entry>& entries, int total);
    void addToPlan(const Entry& entry);
    // The warning that abandons a plan in which two entries share an installed file or a
    // download; a null string when none do.
    static QString findSharedPath(const QVector<Entry>& entries);
    static QString unsafePathMessage(const QString& section, const QString& path);
    static QString reservedPathMessage(const QString& section, const QString& path);

    Configuration* configuration;           // not owned
    FileSpecifications& fileSpecifications; // the task's private plan; not owned
    QString installRoot;
    const DeltaIndex* deltaIndex; // not owned; may be null
};

#endif
