#ifndef INIDOWNLOADTASKSPECIFICATION_H
#define INIDOWNLOADTASKSPECIFICATION_H

#include "tasks/composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class Configuration;
class DownloadTaskSpecification;
class Mirrors;
class QNetworkAccessManager;

// Brings the product ini and its signature into the temporary directory and verifies the
// signature; in a build with an Ed25519 key also the second signature (TYPE.ini.minisig), which
// must name this run's type and version. Files left there by an interrupted session are tried
// first; after a failed verification all are fetched again. A second signature that no mirror
// has is a failed verification too.
class IniDownloadTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    IniDownloadTaskSpecification(QNetworkAccessManager* networkManager, Mirrors* mirrors,
                                 Configuration* configuration, QObject* parent, double parentProgressRange);

    static constexpr int maxFailedVerifications = 1000;

    int getFailedVerifications() const { return failedVerifications; }

public slots:
    void execute() override;
    void reset() override;
    void makeSubtasksAndStart();
    void subtasksDone() override;

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* check);

private:
    // Fetches everything again, or ends the run once too many verifications have failed.
    void verificationFailed(bool endReported);

    QNetworkAccessManager* networkManager; // not owned
    Mirrors* mirrors;                      // not owned
    Configuration* configuration;          // not owned
    int failedVerifications;
    DownloadTaskSpecification* secondSignatureDownload = nullptr; // child; null when not fetched
};

#endif
