#ifndef PREPAREDWAITTASKSPECIFICATION_H
#define PREPAREDWAITTASKSPECIFICATION_H

#include "tasks/taskspecification.h"

class FilePreparer;

// Ends the preparing of downloads before the replacement starts: no further file is begun, and the
// task finishes once the file being prepared is done. Never fails: what was not prepared is
// installed the usual way. A cancel ends it at once: the file being prepared is given up, its
// thread ends on its own.
class PreparedWaitTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    PreparedWaitTaskSpecification(FilePreparer* preparer, QObject* parent, double parentProgressRange);

public slots:
    void execute() override;
    void userCanceled() override;

private:
    void onIdle();

    FilePreparer* preparer; // not owned
};

#endif
