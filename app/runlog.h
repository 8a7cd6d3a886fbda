#ifndef RUNLOG_H
#define RUNLOG_H

#include <QObject>
#include <QString>
#include <QStringList>

// The log of one start of the updater in a file the user can send: every line the window's log
// shows and a few start-up lines, each with its local time and offset. One file per start,
// run-<number>.log, in the first directory of candidateDirectories() that can hold it; the files
// of older starts beyond keptRuns are removed, and a file stops growing at maxBytes. The
// directory is made 0700, files 0600 and appended to only; a symbolic link in place of either is
// never followed. A log that cannot be written changes nothing else: the updater works without it.
class RunLog : public QObject
{
    Q_OBJECT
public:
    static constexpr int defaultKeptRuns = 5;
    static constexpr qint64 defaultMaxBytes = 1024 * 1024;

    explicit RunLog(QObject* parent = nullptr);
    ~RunLog() override;

    // $XDG_STATE_HOME/corvela-update when that is an absolute path, then
    // ~/.local/state/corvela-update.
    static QStringList candidateDirectories();

    // Starts this run's file in the first of directories that can hold it. False when none can;
    // whyNotKept() then says why, naming the directory and the system's reason.
    bool open(const QStringList& directories = candidateDirectories());
    bool isOpen() const { return fd >= 0; }
    // This run's file; empty when no file is kept.
    QString path() const { return filePath; }
    QString whyNotKept() const { return reason; }

    // For tests; takes effect at the next open().
    void setLimits(int keptRuns, qint64 maxBytes);

    // Appends text, one line of the file per line of text, each with the time. Never fails
    // visibly: after a write error the file is given up.
    void write(const QString& text);

private:
    bool openIn(const QString& directory, QString* why);
    void removeOldRuns(int directoryFd, qint64* highest);
    bool append(const QByteArray& bytes);

    int fd = -1;
    QString filePath;
    QString reason;
    int keptRuns = defaultKeptRuns;
    qint64 maxBytes = defaultMaxBytes;
    qint64 written = 0;
    bool full = false;
};

#endif
