#ifndef DOWNLOADFILETASKSPECIFICATION_H
#define DOWNLOADFILETASKSPECIFICATION_H

#include <QSet>
#include <QString>

#include "tasks/composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class Configuration;
class DownloadTaskSpecification;
class FileDownloadSpecification;
class Mirrors;
class QNetworkAccessManager;

// One file of the plan: downloaded into the temporary directory, then checked against its MD5.
// A mismatch drops the mirror that served it and fetches the file again from another. An optional
// file is asked of each mirror once at most: if none serves it whole and matching, it is left out
// (no file) and the task still finishes; no mirror is charged for it.
class DownloadFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    DownloadFileTaskSpecification(FileDownloadSpecification const& file, QNetworkAccessManager* networkManager,
                                  Mirrors* mirrors, Configuration* configuration, QObject* parent,
                                  double parentProgressRange);

    DownloadTaskSpecification* getDownload() const { return download; }

signals:
    // The file is complete and has passed its check; localName is below the temporary directory.
    void verified(const QString& localName);

public slots:
    void execute() override;
    void reset() override;
    void subtasksDone() override;
    void makeSubtasksAndStart();

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* check);

private:
    QString section;
    QString fileName;
    QString localName; // below the temporary directory
    QString md5;
    quint64 size;
    bool optional;
    QNetworkAccessManager* networkManager; // not owned
    Mirrors* mirrors;                      // not owned
    Configuration* configuration;          // not owned
    DownloadTaskSpecification* download;   // child (a subtask); null before the first start
    QSet<QString> triedMirrors;            // an optional file's mirrors asked so far
};

#endif
