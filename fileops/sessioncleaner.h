#ifndef SESSIONCLEANER_H
#define SESSIONCLEANER_H

#include <QObject>
#include <QString>
#include <QStringList>

// Removes the temporary files of an update session: the files of a directory, then its
// subdirectories deepest first, then (if asked) the directory itself. Symbolic links are neither
// followed nor removed, so a directory that holds one stays. Runs to the end in one call, or a
// slice per turn of the event loop, so that hundreds of files do not hold the window.
class SessionCleaner : public QObject
{
    Q_OBJECT
public:
    // How long one slice removes files before it gives the event loop a turn.
    static constexpr qint64 sliceNs = 4 * 1000 * 1000;

    explicit SessionCleaner(QObject* parent = nullptr);

    // Everything under dir at once, and dir itself if removeDir; whether dir was removed.
    static bool removeNow(const QString& dir, bool removeDir = true);

    // Lists what is under dir now; nothing is removed yet. An empty dir lists nothing.
    void start(const QString& dir, bool removeDir = true);
    // Removes files for about budgetNs (at least one), and the directories once no file is left;
    // true when all is done.
    bool removeSome(qint64 budgetNs);
    // A slice now, the others from the event loop; done() after the last.
    void removeInSlices();
    bool isDone() const { return pendingFiles.isEmpty() && pendingDirs.isEmpty() && dir.isEmpty(); }

signals:
    void done(bool dirRemoved);

private:
    void collect(const QString& path);

    QString dir; // removed last; empty once removed or when it stays
    QStringList pendingFiles;
    QStringList pendingDirs;
    bool dirRemoved = false;
};

#endif
