#ifndef INIDOWNLOADTASKSPECIFICATION_H
#define INIDOWNLOADTASKSPECIFICATION_H

#include "tasks/composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class Configuration;
class Mirrors;
class QNetworkAccessManager;

// Brings the product ini and its signature into the temporary directory and verifies the
// signature. Files left there by an interrupted session are tried first; after a failed
// verification both are fetched again.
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

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification* check);

private:
    QNetworkAccessManager* networkManager; // not owned
    Mirrors* mirrors;                      // not owned
    Configuration* configuration;          // not owned
    int failedVerifications;
};

#endif
