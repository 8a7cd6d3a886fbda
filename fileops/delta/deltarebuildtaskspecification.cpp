#include "fileops/delta/deltarebuildtaskspecification.h"

#include "fileops/delta/deltarebuildfunc.h"

DeltaRebuildTaskSpecification::DeltaRebuildTaskSpecification(const DeltaRebuildSpecification& rebuild,
                                                             const QString& tempDir, const QString& installRoot,
                                                             QObject* parent, double parentProgressRange)
    : ASyncTaskSpecification(parent, parentProgressRange)
    , entry(rebuild)
    , tempDir(tempDir)
    , installRoot(installRoot)
{
}

ASyncFunc* DeltaRebuildTaskSpecification::createFunction()
{
    succeeded = false;
    auto* function = new DeltaRebuildFunc(entry, tempDir, installRoot);
    stop = std::make_shared<std::atomic<bool>>(false);
    function->setStopFlag(stop);
    return function;
}

void DeltaRebuildTaskSpecification::userCanceled()
{
    ASyncTaskSpecification::userCanceled();
    if (stop)
        stop->store(true);
}

void DeltaRebuildTaskSpecification::runDone(bool ok)
{
    // A result that arrives after a reset or an end belongs to no execution of this task.
    if (state != Running)
        return;
    // Cancelled: the run ends here, and a rebuild given up is no reason to fetch the file.
    if (cancelRequested) {
        userCancel();
        return;
    }
    succeeded = ok;
    // The work has said why it failed; the whole file is fetched instead.
    finish();
}

void DeltaRebuildTaskSpecification::reset()
{
    succeeded = false;
    ASyncTaskSpecification::reset();
}
