/*
 * Runs one rebuild subtask per entry of the plan's rebuild list and, only once they all end
 * finished, turns each failed rebuild into a full download by editing the plan's lists in place.
 * execute() builds the subtasks, executeSubTasks() runs them, and subtasksDone() collects the
 * outcome.
 */
#include "fileops/delta/deltarebuildlisttaskspecification.h"

#include <QThread>

#include "fileops/delta/deltarebuildtaskspecification.h"
#include "plan/deltarebuildspecification.h"
#include "plan/filedownloadspecification.h"
#include "plan/filereplacespecification.h"

DeltaRebuildListTaskSpecification::DeltaRebuildListTaskSpecification(
    const QList<DeltaRebuildSpecification>* rebuildList, QList<FileReplaceSpecification>* replaceList,
    QList<FileDownloadSpecification>* fallbackList, Configuration* configuration, QObject* parent,
    double parentProgressRange, const QString& installRoot)
    : ComposedTaskSpecification(parallelRebuilds(), parentProgressRange, parent)
    , rebuildList(rebuildList)
    , replaceList(replaceList)
    , fallbackList(fallbackList)
    , configuration(configuration)
    , installRoot(installRoot)
{
}

int DeltaRebuildListTaskSpecification::parallelRebuilds()
{
    // Applying a patch is bound by the processor and holds about one segment in memory.
    return qBound(1, QThread::idealThreadCount(), 4);
}

void DeltaRebuildListTaskSpecification::execute()
{
    // Without patches this step says nothing: the run shows the messages of a run without deltas.
    if (rebuildList->isEmpty()) {
        state = Running;
        finish();
        return;
    }
    emit message(tr("Rebuilding %n file(s) from patches", nullptr, int(rebuildList->size())));
    // Each rebuild gets an equal share of this step's progress, e.g. four rebuilds get 0.25 each.
    const double weight = 1.0 / double(rebuildList->size());
    for (const DeltaRebuildSpecification& rebuild : std::as_const(*rebuildList))
        addSubTask(new DeltaRebuildTaskSpecification(rebuild, configuration->tempDir, installRoot, this, weight));
    state = Running;
    executeSubTasks();
}

void DeltaRebuildListTaskSpecification::subtasksDone()
{
    const TaskState how = getStateFromSubTasks();
    // A cancel or other end leaves the base class to report it, and no fallbacks are queued.
    if (how != Finished) {
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    for (const TaskSpecification* subTask : std::as_const(allSubTasks)) {
        // The cast holds because execute() adds only DeltaRebuildTaskSpecification subtasks.
        const auto* rebuild = static_cast<const DeltaRebuildTaskSpecification*>(subTask);
        if (!rebuild->rebuilt())
            fallBack(rebuild->getRebuild());
    }
    finish();
}

void DeltaRebuildListTaskSpecification::fallBack(const DeltaRebuildSpecification& rebuild)
{
    const FileDownloadSpecification& full = rebuild.fullDownload;
    fallbackList->append(full);
    for (FileReplaceSpecification& replace : *replaceList) {
        // Matching goes by section and file name, so every replace entry for that file is cleared,
        // not just the first.
        if (replace.section == full.section && replace.fileName == full.fileName)
            replace.sourceFile.clear();
    }
}

void DeltaRebuildListTaskSpecification::reset()
{
    // Dropping the subtasks lets a later execute() build fresh ones from the list.
    discardSubTasks();
}
