#ifndef INSTALLFORMPREPARER_H
#define INSTALLFORMPREPARER_H

#include <QHash>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QThreadPool>

#include "fileops/backgroundpriority.h"

class Configuration;
class FileReplaceSpecification;
class VolumeInfo;

// While the downloads wait for the line, makes each checked download ready to install in the
// temporary directory (PrepareInstallFormFunc), one file at a time on a thread of its own at idle
// priority until stop() (BackgroundPriority), so that the replacement later moves finished files
// into place instead of unpacking them all at once. Each success is noted in the plan's replace
// list (preparedFile). Files are taken in the order they arrive; once stop() is called, those not
// begun are left to the replacement as they are. A file that cannot be prepared is simply
// installed the usual way. Plain files are prepared only where the temporary directory and the
// installation are one file system: elsewhere the replacement would copy the copy, and the
// preparing would only have doubled their space. Packed files are unpacked and checked either way:
// that work is spared to the replacement, at the cost of their unpacked size in the temporary
// directory, which the space check counts.
class InstallFormPreparer : public QObject
{
    Q_OBJECT
public:
    InstallFormPreparer(QList<FileReplaceSpecification>* replaceList, Configuration* configuration,
                        QObject* parent = nullptr);
    ~InstallFormPreparer() override;

    // Takes no further files and drops those not begun; idle() follows once the file being
    // prepared, if any, is done (at once when none is).
    void stop();
    bool isIdle() const { return !busy; }
    // Waits for the file being prepared, forgets everything and takes files again (a new run).
    void reset();

    // Whether plain files are copied ahead, with the temporary directory and the installation on
    // these file systems: only where the replacement can move the copy.
    static bool preparesPlainFiles(const VolumeInfo& temporary, const VolumeInfo& installation);

signals:
    void idle();

public slots:
    // A download below the temporary directory has been checked.
    void prepare(const QString& downloadedFile);

private:
    void startNext();
    void onPrepared(quint64 run, int index, const QString& preparedFile, bool ok);
    int entryOf(const QString& downloadedFile);

    QList<FileReplaceSpecification>* replaceList; // not owned: the plan's list
    Configuration* configuration;                 // not owned
    BackgroundPriority priority; // of the pool's thread while it prepares; before the pool: outlives it
    QThreadPool pool;
    QQueue<int> pending; // indices into the replace list
    QHash<QString, int> indexOfDownload;
    quint64 run = 0; // tells a result of an earlier run from one of this run
    bool plainFiles = true; // decided with the first file of a run
    bool busy = false;
    bool accepting = true;
};

#endif
