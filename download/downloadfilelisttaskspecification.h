#ifndef DOWNLOADFILELISTTASKSPECIFICATION_H
#define DOWNLOADFILELISTTASKSPECIFICATION_H

#include <QList>

#include "tasks/composedtaskspecification.h"

class Configuration;
class FileDownloadSpecification;
class Mirrors;
class QNetworkAccessManager;

// Fetches every file of the plan's download list into the temporary directory, verified, with
// at most downloadStreams files at a time; reports the whole list's size for the speed display.
class DownloadFileListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    DownloadFileListTaskSpecification(QList<FileDownloadSpecification>* downloadList,
                                      QNetworkAccessManager* networkManager, Mirrors* mirrors,
                                      Configuration* configuration, QObject* parent, double parentProgressRange);

    quint64 getTotalBytes() const { return totalBytes; }
    // An empty list then ends without a word (the fetch of files whose patches failed, which
    // usually has nothing to do).
    void setQuietWhenEmpty(bool on) { quietWhenEmpty = on; }

signals:
    // One file of the list is complete and checked (below the temporary directory), while the
    // others may still be on their way.
    void fileVerified(const QString& localName);

public slots:
    void execute() override;
    void reset() override;
    void timeTick(quint64& downloadDone, quint64& downloadTotal, quint64& speed, bool& downloading) override;
    void makeSubtasksAndStart();
    bool makeSubDirs();

private slots:
    void onFileCanceled(TaskSpecification* file);

private:
    void stopOthers(TaskSpecification* failed);

    QList<FileDownloadSpecification>* downloadList; // not owned: the plan's list, filled before execute()
    QNetworkAccessManager* networkManager;          // not owned
    Mirrors* mirrors;                               // not owned
    Configuration* configuration;                   // not owned
    quint64 totalBytes;
    bool quietWhenEmpty = false;
};

#endif
