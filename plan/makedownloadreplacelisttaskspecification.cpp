#include "plan/makedownloadreplacelisttaskspecification.h"

#include "plan/makedownloadreplacelistfunc.h"

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(
    Configuration* configuration, FileSpecifications& fileSpecifications, QObject* parent,
    double parentProgressRange, const QString& installRoot)
    : ASyncTaskSpecification(parent, parentProgressRange)
    , configuration(configuration)
    , fileSpecifications(fileSpecifications)
    , installRoot(installRoot)
{
}

ASyncFunc* MakeDownloadReplaceListTaskSpecification::createFunction()
{
    return new MakeDownloadReplaceListFunc(configuration, ownSpecifications, installRoot, deltaIndex);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool ok)
{
    // A result that arrives after a reset or an end belongs to no execution of this task and must
    // not overwrite the run's plan.
    if (ok && state == Running) {
        fileSpecifications.downloadList = ownSpecifications.downloadList;
        fileSpecifications.rebuildList = ownSpecifications.rebuildList;
        fileSpecifications.fallbackDownloadList.clear();
        fileSpecifications.replaceList = ownSpecifications.replaceList;
        fileSpecifications.deleteList = ownSpecifications.deleteList;
    }
    ASyncTaskSpecification::runDone(ok);
}
