#ifndef DELTAREBUILDLISTTASKSPECIFICATION_H
#define DELTAREBUILDLISTTASKSPECIFICATION_H

#include <QList>
#include <QString>

#include "app/configuration.h"
#include "tasks/composedtaskspecification.h"

class DeltaRebuildSpecification;
class FileDownloadSpecification;
class FileReplaceSpecification;

// Rebuilds every file of the plan's rebuild list from its downloaded patch, several at a time on
// the thread pool. Each file that cannot be rebuilt is fetched whole after all: its full download
// goes into the fallback list and its replace entry goes back to installing that download. Only a
// cancel ends this step otherwise than finished.
class DeltaRebuildListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // The lists are the plan's (not owned), filled before execute(); installRoot holds the files
    // the patches apply to.
    DeltaRebuildListTaskSpecification(const QList<DeltaRebuildSpecification>* rebuildList,
                                      QList<FileReplaceSpecification>* replaceList,
                                      QList<FileDownloadSpecification>* fallbackList,
                                      Configuration* configuration, QObject* parent,
                                      double parentProgressRange,
                                      const QString& installRoot = Configuration::getAppRootPath());

    // Rebuilds that run at the same time.
    static int parallelRebuilds();

public slots:
    void execute() override;
    void reset() override;
    void subtasksDone() override;

private:
    void fallBack(const DeltaRebuildSpecification& rebuild);

    const QList<DeltaRebuildSpecification>* rebuildList; // not owned
    QList<FileReplaceSpecification>* replaceList;        // not owned
    QList<FileDownloadSpecification>* fallbackList;      // not owned
    Configuration* configuration;                        // not owned
    QString installRoot;
};

#endif
