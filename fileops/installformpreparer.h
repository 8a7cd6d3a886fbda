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

// While the downloads wait for the line, makes each checked download ready to install in the
// temporary directory (PrepareInstallFormFunc), one file at a time on a thread of its own at idle
// priority until stop() (BackgroundPriority), so that the replacement later moves finished files
// into place instead of unpacking them all at once. Each success is noted in the plan's replace
// list (preparedFile). Files are taken in the order they arrive; once stop() is called, those not
// begun are left to the replacement as they are. A file that cannot be prepared is simply
// installed the usual way.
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
    bool busy = false;
    bool accepting = true;
};

#endif
