#include "fileops/deltarebuildtaskspecification.h"

#include "fileops/deltarebuildfunc.h"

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
    return new DeltaRebuildFunc(entry, tempDir, installRoot);
}

void DeltaRebuildTaskSpecification::runDone(bool ok)
{
    // A result that arrives after a reset or an end belongs to no execution of this task.
    if (state != Running)
        return;
    succeeded = ok;
    // The work has said why it failed; the whole file is fetched instead.
    finish();
}

void DeltaRebuildTaskSpecification::reset()
{
    succeeded = false;
    ASyncTaskSpecification::reset();
}
