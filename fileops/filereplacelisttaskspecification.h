#ifndef FILEREPLACELISTTASKSPECIFICATION_H
#define FILEREPLACELISTTASKSPECIFICATION_H

#include "fileops/journal/replacejournal.h"
#include "fileops/journal/rollbackdatalist.h"
#include "plan/filereplacespecification.h"
#include "tasks/composedtaskspecification.h"

#include <QList>
#include <QString>

class Configuration;

// Installs every file of the plan as one transaction: creates the missing directories, runs one
// replacement per file (two at a time), and undoes the whole step if anything fails or the user
// cancels before it is complete.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceListTaskSpecification(QList<FileReplaceSpecification>* replaceList,
                                     QList<QString>* deleteList, Configuration* configuration,
                                     QObject* parent, double parentProgressRange);
    // Waits for the journal work in flight: it writes this task's journal.
    ~FileReplaceListTaskSpecification() override;

    void makeSubtasksAndStart();
    int makeSubdirTasks();
    void makeFileReplaceTasks(bool withDirTasks);

    const RollbackDataList& getRollbackList() const { return rollbackList; }
    const ReplaceJournal& getJournal() const { return journal; }

public slots:
    void execute() override;
    void reset() override;
    void subtasksDone() override;

private:
    void journalFailed();
    // Undoes the step; the journal goes only when every undo is recorded in it.
    void rollBack();

    QList<FileReplaceSpecification>* replaceList; // the plan's; not owned
    QList<QString>* deleteList;                   // the plan's; not owned
    RollbackDataList rollbackList;
    // The same journal on disk, in the installation, for the next start after a crash.
    ReplaceJournal journal;
    Configuration* configuration;                 // not owned
};

#endif
