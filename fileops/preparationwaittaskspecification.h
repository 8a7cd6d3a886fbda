#ifndef PREPARATIONWAITTASKSPECIFICATION_H
#define PREPARATIONWAITTASKSPECIFICATION_H

#include "tasks/taskspecification.h"

class InstallFormPreparer;

// Ends the preparing of downloads before the replacement starts: no further file is begun, and the
// task finishes once the file being prepared is done. Never fails: what was not prepared is
// installed the usual way.
class PreparationWaitTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    PreparationWaitTaskSpecification(InstallFormPreparer* preparer, QObject* parent, double parentProgressRange);

public slots:
    void execute() override;

private:
    void onIdle();

    InstallFormPreparer* preparer; // not owned
};

#endif
