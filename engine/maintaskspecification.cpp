#include "engine/maintaskspecification.h"

#include "download/deltaindextaskspecification.h"
#include "download/downloadfilelisttaskspecification.h"
#include "download/inidownloadtaskspecification.h"
#include "fileops/delta/deltarebuildlisttaskspecification.h"
#include "fileops/filedeletelisttaskspecification.h"
#include "fileops/filereplacelisttaskspecification.h"
#include "fileops/installationchecktaskspecification.h"
#include "fileops/prepare/filepreparer.h"
#include "fileops/prepare/preparedwaittaskspecification.h"
#include "plan/makedownloadreplacelisttaskspecification.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager* networkManager, Mirrors* mirrors,
                                             Configuration* configuration, QObject* parent,
                                             double parentProgressRange)
    : ComposedTaskSpecification(1, parentProgressRange, parent)
    , networkManager(networkManager)
    , mirrors(mirrors)
    , configuration(configuration)
    , preparer(new FilePreparer(&fileSpecifications.replaceList, configuration, this))
{
}

MainTaskSpecification::~MainTaskSpecification()
{
    // The subtasks hold pointers into the plan: they go before the plan's lists do.
    const QList<TaskSpecification*> subTasks = allSubTasks;
    clearSubTasks();
    qDeleteAll(subTasks);
    // Gives the file being prepared up and waits for its thread briefly: after a cancel or an error
    // the window must not freeze while a large file is unpacked on a busy machine.
    delete preparer;
    fileSpecifications.clear();
    deltaIndex = DeltaIndex();
}

void MainTaskSpecification::execute()
{
    emit message(tr("Starting update process"));
    makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    addSubTask(new IniDownloadTaskSpecification(networkManager, mirrors, configuration, this, 0.1));
    addSubTask(new DeltaIndexTaskSpecification(networkManager, mirrors, configuration, &deltaIndex, this, 0.01));
    auto* plan = new MakeDownloadReplaceListTaskSpecification(configuration, fileSpecifications, this, 0.04);
    plan->setDeltaIndex(&deltaIndex);
    addSubTask(plan);
    // Nothing is fetched for a run that could not write its files or has no room for them.
    addSubTask(new InstallationCheckTaskSpecification(&fileSpecifications, configuration, this, 0.0));
    auto* downloads = new DownloadFileListTaskSpecification(&fileSpecifications.downloadList, networkManager,
                                                            mirrors, configuration, this, 0.35);
    // Each checked download is made ready to install while the others are still on their way.
    connect(downloads, &DownloadFileListTaskSpecification::fileVerified, preparer, &FilePreparer::prepare);
    addSubTask(downloads);
    // Patches that do not give the release's file leave their files to a second, usually empty, fetch.
    addSubTask(new DeltaRebuildListTaskSpecification(&fileSpecifications.rebuildList, &fileSpecifications.replaceList,
                                                     &fileSpecifications.fallbackDownloadList, configuration, this,
                                                     0.04));
    auto* fallback = new DownloadFileListTaskSpecification(&fileSpecifications.fallbackDownloadList, networkManager,
                                                           mirrors, configuration, this, 0.01);
    fallback->setQuietWhenEmpty(true);
    connect(fallback, &DownloadFileListTaskSpecification::fileVerified, preparer, &FilePreparer::prepare);
    addSubTask(fallback);
    // Files not begun by now are unpacked by the replacement itself; the weights are unchanged.
    addSubTask(new PreparedWaitTaskSpecification(preparer, this, 0.0));
    addSubTask(new FileReplaceListTaskSpecification(&fileSpecifications.replaceList, &fileSpecifications.deleteList,
                                                    configuration, this, 0.4));
    addSubTask(new FileDeleteListTaskSpecification(&fileSpecifications.deleteList, this, 0.05));
    state = Running;
    executeSubTasks();
}

void MainTaskSpecification::reset()
{
    preparer->reset();
    fileSpecifications.clear();
    deltaIndex = DeltaIndex();
    discardSubTasks();
}
