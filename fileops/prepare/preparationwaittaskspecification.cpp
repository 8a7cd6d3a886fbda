#include "fileops/prepare/preparationwaittaskspecification.h"

#include "fileops/prepare/installformpreparer.h"

PreparationWaitTaskSpecification::PreparationWaitTaskSpecification(InstallFormPreparer* preparer, QObject* parent,
                                                                   double parentProgressRange)
    : TaskSpecification(parent, parentProgressRange)
    , preparer(preparer)
{
    connect(preparer, &InstallFormPreparer::idle, this, &PreparationWaitTaskSpecification::onIdle);
}

void PreparationWaitTaskSpecification::execute()
{
    state = Running;
    preparer->stop(); // emits idle() at once when nothing is being prepared
}

void PreparationWaitTaskSpecification::onIdle()
{
    if (state != Running)
        return;
    // Asked to stop meanwhile: the run ends here rather than in the replacement.
    if (cancelRequested)
        userCancel();
    else
        finish();
}

void PreparationWaitTaskSpecification::userCanceled()
{
    TaskSpecification::userCanceled();
    if (state != Running)
        return;
    // The run ends without the replacement, which alone would need the file: nobody waits for it.
    preparer->abort();
    userCancel();
}
