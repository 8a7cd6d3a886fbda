#ifndef MAINTASKSPECIFICATION_H
#define MAINTASKSPECIFICATION_H

#include "plan/filespecifications.h"
#include "tasks/composedtaskspecification.h"

class Configuration;
class Mirrors;
class QNetworkAccessManager;

// The root of one update run: product ini, plan, downloads, replacement and deletion, strictly one
// after another. It owns the plan through which these steps hand their results on.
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
};

#endif
