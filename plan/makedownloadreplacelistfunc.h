#ifndef MAKEDOWNLOADREPLACELISTFUNC_H
#define MAKEDOWNLOADREPLACELISTFUNC_H

#include <QString>
#include <QVector>

#include "app/configuration.h"
#include "plan/filespecifications.h"
#include "tasks/asyncfunc.h"

class QSettings;

// Reads the verified product ini and compares every file it lists with the installation and with
// downloads left by an earlier run, filling the plan that its task hands on. Runs on a pool
// thread; the plan it fills is not touched by anyone else until run() has returned.
class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT
public:
    // installRoot is the installation the files are compared with and deleted from.
    MakeDownloadReplaceListFunc(Configuration* configuration, FileSpecifications& fileSpecifications,
                                const QString& installRoot = Configuration::getAppRootPath());

    bool run() override;

    static int getFileCount(QSettings& ini);
    // Absolute, with a ".." component, or naming no file at all: would reach outside the
    // installation (or the temporary directory) or hit the directory itself.
    static bool isUnsafePath(const QString& path);

    // Threads that hash files at the same time (the calling one included).
    static int hashingThreads();

private:
    // One key of the product ini, read and judged.
    struct Entry
    {
        bool isDelete = false;
        FileDownloadSpecification download;
        FileReplaceSpecification replace;
        bool installedCurrent = false;
        bool cachedCurrent = false;
    };

    // Fills the entry from its line; a null string, or the warning that abandons the plan.
    QString readEntry(const QString& section, const QString& key, QSettings& ini, Entry& entry);
    void checkFiles(Entry& entry) const;
    void hashAll(QVector<Entry>& entries, int total);
    void addToPlan(const Entry& entry);
    static QString unsafePathMessage(const QString& section, const QString& path);
    static QString reservedPathMessage(const QString& section, const QString& path);

    Configuration* configuration;           // not owned
    FileSpecifications& fileSpecifications; // the task's private plan; not owned
    QString installRoot;
};

#endif
