#ifndef MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H
#define MAKEDOWNLOADREPLACELISTTASKSPECIFICATION_H

#include <QString>

#include "app/configuration.h"
#include "plan/filespecifications.h"
#include "tasks/asynctaskspecification.h"

class DeltaIndex;

// Compiles the update plan from the verified product ini (and the delta index, if any) on the
// thread pool. The work fills a private plan; the run's plan receives it only when the whole
// product ini was accepted.
class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    // installRoot is the installation the plan is made for.
    MakeDownloadReplaceListTaskSpecification(Configuration* configuration,
                                             FileSpecifications& fileSpecifications,
                                             QObject* parent, double parentProgressRange,
                                             const QString& installRoot =
                                                 Configuration::getAppRootPath());

    // Before execute(): the release's verified delta index (not owned; empty or null: none).
    void setDeltaIndex(const DeltaIndex* index) { deltaIndex = index; }

public slots:
    ASyncFunc* createFunction() override;
    void runDone(bool ok) override;

private:
    Configuration* configuration;           // not owned
    FileSpecifications& fileSpecifications; // the run's plan; not owned
    FileSpecifications ownSpecifications;   // filled by the work object, handed over on success
    QString installRoot;
    const DeltaIndex* deltaIndex = nullptr; // not owned
};

#endif
