#ifndef FILEREPLACETASKSPECIFICATION_H
#define FILEREPLACETASKSPECIFICATION_H

#include "fileops/journal/rollbackdatalist.h"
#include "plan/filereplacespecification.h"
#include "tasks/composedtaskspecification.h"

#include <QList>
#include <QString>

class Configuration;

// Installs one file of the plan: moves the installed file aside under its "_old_" name, copies the
// new file (or unpacks and verifies it; a file rebuilt from a patch is always copied) under a
// staging name beside it, gives the complete file its
// name, and undoes its own changes if a step fails. The updater's own files trade places instead.
// On success its undo list goes to the replace list's, and the "_old_" name to the delete list.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceTaskSpecification(const FileReplaceSpecification& replaceSpecification,
                                 QList<QString>* deleteList, RollbackDataList* parentRollbackList,
                                 Configuration* configuration, QObject* parent,
                                 double parentProgressRange);
    // Waits for the changes in flight: they are in this task's undo list.
    ~FileReplaceTaskSpecification() override;

    void makeSubtasksAndStart();

    const FileReplaceSpecification& getReplaceSpecification() const { return replaceSpecification; }
    const RollbackDataList& getRollbackList() const { return rollbackList; }
    // Below the temporary directory (the download, or the rebuilt file) and the application directory.
    QString sourcePath() const;
    // The prepared file (see FileReplaceSpecification::preparedFile); empty when there is none.
    QString preparedPath() const;
    QString destinationPath() const;
    QString oldPath() const;
    // Beside the destination: where the new file is written until it is complete.
    QString stagingPath() const;

public slots:
    void execute() override;
    void reset() override;
    void subtasksDone() override;

private:
    FileReplaceSpecification replaceSpecification;
    QList<QString>* deleteList;           // the plan's; not owned; may be null
    RollbackDataList* parentRollbackList; // the replace list's; not owned; may be null
    RollbackDataList rollbackList;
    Configuration* configuration;         // not owned
    bool destinationRenamed;
};

#endif
