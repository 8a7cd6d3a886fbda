#include "fileops/prepare/preparedwaittaskspecification.h"

#include "fileops/prepare/filepreparer.h"

PreparedWaitTaskSpecification::PreparedWaitTaskSpecification(FilePreparer* preparer, QObject* parent,
                                                                   double parentProgressRange)
    : TaskSpecification(parent, parentProgressRange)
    , preparer(preparer)
{
    connect(preparer, &FilePreparer::idle, this, &PreparedWaitTaskSpecification::onIdle);
}

void PreparedWaitTaskSpecification::execute()
{
    state = Running;
    preparer->stop(); // emits idle() at once when nothing is being prepared
}

void PreparedWaitTaskSpecification::onIdle()
{
    if (state != Running)
        return;
    // Asked to stop meanwhile: the run ends here rather than in the replacement.
    if (cancelRequested)
        userCancel();
    else
        finish();
}

void PreparedWaitTaskSpecification::userCanceled()
{
    TaskSpecification::userCanceled();
    if (state != Running)
        return;
    // The run ends without the replacement, which alone would need the file: nobody waits for it.
    preparer->abort();
    userCancel();
}
