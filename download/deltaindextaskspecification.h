#ifndef DELTAINDEXTASKSPECIFICATION_H
#define DELTAINDEXTASKSPECIFICATION_H

#include <QString>

#include "tasks/composedtaskspecification.h"

class Configuration;
class DeltaIndex;
class DeltaIndexCheckTaskSpecification;
class DownloadTaskSpecification;
class Mirrors;
class QNetworkAccessManager;

// Fetches the release's delta index and its signature (and, with an Ed25519 key built in, its
// second signature, ".minisig") from a mirror, beside the product ini, and
// loads it once it proves signed and made for the verified product ini. Deltas are an offer, not
// a need: a missing, unreachable, unsigned, badly signed or foreign index means whole files, said
// in exactly one line of the log, and never charges a mirror nor fails the run. The index is
// fetched afresh every time: a copy left by an earlier session is never trusted.
class DeltaIndexTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // index (not owned) receives the loaded index; it is emptied when the task starts.
    DeltaIndexTaskSpecification(QNetworkAccessManager* networkManager, Mirrors* mirrors,
                                Configuration* configuration, DeltaIndex* index, QObject* parent,
                                double parentProgressRange);

    // The index's name on the mirror, beside TYPE.ini; its signature adds ".sig".
    static QString indexFileName(const QString& clientType);
    // Where it is kept in the temporary directory.
    static QString localIndexPath(const Configuration& configuration);

public slots:
    void execute() override;
    void reset() override;
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
    void noIndex(const QString& reason);

    QNetworkAccessManager* networkManager; // not owned
    Mirrors* mirrors;                      // not owned
    Configuration* configuration;          // not owned
    DeltaIndex* index;                     // not owned
    // Subtasks (children) of the current execution; null before it.
    DownloadTaskSpecification* indexDownload = nullptr;
    DownloadTaskSpecification* signatureDownload = nullptr;
    DownloadTaskSpecification* secondSignatureDownload = nullptr; // only with an Ed25519 key built in
    DeltaIndexCheckTaskSpecification* check = nullptr;
};

#endif
