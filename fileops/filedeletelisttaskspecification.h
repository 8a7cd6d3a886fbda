#ifndef FILEDELETELISTTASKSPECIFICATION_H
#define FILEDELETELISTTASKSPECIFICATION_H

#include "tasks/composedtaskspecification.h"

#include <QList>
#include <QString>

// Deletes the files of the plan's delete list, one after another, best effort: obsolete files
// and the "_old_" copies that the replacements left. Nothing here is undone. The step succeeds
// only once the directories that held them are flushed.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileDeleteListTaskSpecification(QList<QString>* deleteList, QObject* parent,
                                    double parentProgressRange);

    void makeSubtasksAndStart();

public slots:
    void execute() override;
    void reset() override;
    void subtasksDone() override;

private:
    QList<QString>* deleteList; // the plan's, relative to the application directory; not owned
};

#endif
