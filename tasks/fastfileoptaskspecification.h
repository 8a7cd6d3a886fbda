#ifndef FASTFILEOPTASKSPECIFICATION_H
#define FASTFILEOPTASKSPECIFICATION_H

#include "fileops/journal/rollbackdata.h"
#include "tasks/taskspecification.h"

#include <QList>
#include <QString>
#include <QStringList>

class RollbackDataList;

// A file operation that takes no time of its own (a rename, a new directory, a removal), but whose
// journal record and flushes may wait for the disk: doOp() runs on the durable queue's thread, in
// the order the operations were started, and the task ends on the GUI thread when it is done.
class FastFileOpTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    FastFileOpTaskSpecification(const QString& targetPath, RollbackDataList* rollbackList,
                                QObject* parent, double parentProgressRange);
    // Waits for an operation in flight: it works on this task's members.
    ~FastFileOpTaskSpecification() override;

    const QString& getTargetPath() const { return targetPath; }
    // Runs on the durable queue's thread: touches the file system, the journal and this task's
    // results only; reports through report(), addRollbackOp() and its result.
    virtual bool doOp() = 0;

    // Waits for the operations in flight of the given tasks and journals what they changed, so
    // that a rollback that follows at once undoes them too. For resets; GUI thread.
    static void settle(const QList<TaskSpecification*>& tasks);

public slots:
    void execute() override;
    void reset() override;

protected:
    void report(const QString& text);
    // ": " and the system's text for errno value error ("No space left on device"), to follow a
    // report's own words; empty for 0.
    static QString reasonOf(int error);
    void addRollbackOp(RollbackData entry);
    // An entry made earlier by another task no longer applies: its file has a new name now.
    void forgetRollbackOp(const RollbackData& entry);
    // Before the change: records it in the on-disk journal, if one is kept. False (with the
    // reason logged) when that fails; the change must then not be made.
    bool announceRollbackOp(RollbackData& entry);
    // The announced change failed and did not happen.
    void withdrawRollbackOp(const RollbackData& entry);

    RollbackDataList* rollbackList; // not owned; may be null, then nothing is recorded for undo
    QString targetPath;

private:
    void absorbOutcome();

    // Written by doOp() on the queue's thread while an operation is in flight; taken over on the
    // GUI thread once it is done.
    QList<RollbackData> madeChanges;
    QList<RollbackData> forgottenChanges;
    QStringList reports;
};

#endif
