#ifndef MAINTASKSPECIFICATION_H
#define MAINTASKSPECIFICATION_H

#include "plan/deltaindex.h"
#include "plan/filespecifications.h"
#include "tasks/composedtaskspecification.h"

class Configuration;
class FilePreparer;
class Mirrors;
class QNetworkAccessManager;

// The root of one update run: product ini, delta index, plan, downloads, rebuilds from patches,
// downloads of what could not be rebuilt, replacement and deletion, strictly one after another;
// beside the downloads, checked files are made ready to install (FilePreparer).
// It owns the plan and the delta index through which these steps hand their results on.
class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    MainTaskSpecification(QNetworkAccessManager* networkManager, Mirrors* mirrors,
                          Configuration* configuration, QObject* parent, double parentProgressRange);
    ~MainTaskSpecification() override;

    void makeSubtasksAndStart();
    const FileSpecifications& plan() const { return fileSpecifications; }

public slots:
    void execute() override;
    void reset() override;

private:
    QNetworkAccessManager* networkManager; // not owned
    Mirrors* mirrors;                      // not owned
    Configuration* configuration;          // not owned
    FileSpecifications fileSpecifications;
    FilePreparer* preparer; // child; notes its results in fileSpecifications.replaceList
    DeltaIndex deltaIndex; // empty when the release offers none
};

#endif
