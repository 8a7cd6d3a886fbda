#ifndef DELTAREBUILDTASKSPECIFICATION_H
#define DELTAREBUILDTASKSPECIFICATION_H

#include <QString>

#include <atomic>
#include <memory>

#include "plan/deltarebuildspecification.h"
#include "tasks/asynctaskspecification.h"

// Rebuilds one file from its patch on the thread pool (DeltaRebuildFunc). A failed rebuild is not
// an error of the run: the task finishes all the same, and rebuilt() tells its owner to fetch the
// whole file instead.
class DeltaRebuildTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    DeltaRebuildTaskSpecification(const DeltaRebuildSpecification& rebuild, const QString& tempDir,
                                  const QString& installRoot, QObject* parent, double parentProgressRange);

    const DeltaRebuildSpecification& getRebuild() const { return entry; }
    // Whether the last execution left the correct file at its place.
    bool rebuilt() const { return succeeded; }

public slots:
    ASyncFunc* createFunction() override;
    void runDone(bool ok) override;
    void reset() override;
    // Also gives up the rebuild in progress: a large file ends after the segment being applied.
    void userCanceled() override;

private:
    DeltaRebuildSpecification entry;
    QString tempDir;
    QString installRoot;
    bool succeeded = false;
    std::shared_ptr<std::atomic<bool>> stop; // of the current execution's work
};

#endif
