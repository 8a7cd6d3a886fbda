#ifndef FILEDELETELISTTASKSPECIFICATION_H
#define FILEDELETELISTTASKSPECIFICATION_H

#include "tasks/composedtaskspecification.h"

#include <QList>
#include <QString>

// Deletes the files of the plan's delete list, one after another, best effort: obsolete files
// and the "_old_" copies that the replacements left. Nothing here is undone.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // appRootPath is the installation root; empty means the updater's own directory.
    FileDeleteListTaskSpecification(QList<QString>* deleteList, QObject* parent,
                                    double parentProgressRange,
                                    const QString& appRootPath = QString());

    void makeSubtasksAndStart();

public slots:
    void execute() override;
    void reset() override;

private:
    QList<QString>* deleteList; // the plan's, relative to the installation root; not owned
    QString appRootPath;
};

#endif
