#ifndef FILEPREPARER_H
#define FILEPREPARER_H

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>

#include <atomic>
#include <memory>

#include "fileops/prepare/backgroundpriority.h"

class Configuration;
class FileReplaceSpecification;
class QThread;
class VolumeInfo;

// While the downloads wait for the line, makes each checked download ready to install in the
// temporary directory (PrepareFileFunc), one file at a time on a thread of its own at
// background priority until stop() (BackgroundPriority), so that the replacement later moves
// finished files into place instead of unpacking them all at once. Each success is noted in the
// plan's replace list (preparedFile). Files are taken in the order they arrive; once stop() is
// called, those not begun are left to the replacement as they are. A file that cannot be prepared
// is simply installed the usual way. Plain files are prepared only where the temporary directory
// and the installation are one file system: elsewhere the replacement would copy the copy, and the
// preparing would only have doubled their space. Packed files are unpacked and checked either way:
// that work is spared to the replacement, at the cost of their unpacked size in the temporary
// directory, which the space check counts.
//
// Nothing here waits long for the file's thread: abort(), reset() and the destructor give the file
// in progress up (it ends within a chunk, leaving no target) and wait for it briefly at most; the
// thread shares what it touches, so that it may end after the preparer.
class FilePreparer : public QObject
{
    Q_OBJECT
public:
    FilePreparer(QList<FileReplaceSpecification>* replaceList, Configuration* configuration,
                        QObject* parent = nullptr);
    ~FilePreparer() override;

    // Takes no further files and drops those not begun; idle() follows once the file being
    // prepared, if any, is done (at once when none is).
    void stop();
    // The same, and the file being prepared is given up too: idle() follows as soon as its thread
    // has noticed (within a chunk), without a prepared file.
    void abort();
    bool isIdle() const { return !busy; }
    // Gives up the file being prepared, forgets everything and takes files again (a new run).
    void reset();

    // How long abort's callers may wait for the file's thread on the GUI thread, at most.
    static constexpr int briefWaitMs = 500;
    // Whether plain files are copied ahead, with the temporary directory and the installation on
    // these file systems: only where the replacement can move the copy.
    static bool preparesPlainFiles(const VolumeInfo& temporary, const VolumeInfo& installation);

signals:
    void idle();

public slots:
    // A download below the temporary directory has been checked.
    void prepare(const QString& downloadedFile);

private:
    // What a run's threads share with the preparer, which may be gone before they end.
    struct Work {
        BackgroundPriority priority;
        std::atomic<bool> stop { false };
    };

    void startNext();
    void onPrepared(quint64 run, int index, const QString& preparedFile, bool ok);
    int entryOf(const QString& downloadedFile);
    void giveUpCurrent();

    QList<FileReplaceSpecification>* replaceList; // not owned: the plan's list
    Configuration* configuration;                 // not owned
    std::shared_ptr<Work> work;                   // of this run
    QPointer<QThread> worker; // the thread of the file being prepared; deletes itself when it ends
    QQueue<int> pending; // indices into the replace list
    QHash<QString, int> indexOfDownload;
    quint64 run = 0; // tells a result of an earlier run from one of this run
    bool plainFiles = true; // decided with the first file of a run
    bool busy = false; // a file's thread runs, or its result is on its way (of this run or an earlier one)
    bool accepting = true;
};

#endif
