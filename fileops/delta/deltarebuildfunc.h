#ifndef DELTAREBUILDFUNC_H
#define DELTAREBUILDFUNC_H

#include <QString>

#include <atomic>
#include <memory>

#include "plan/deltarebuildspecification.h"
#include "tasks/asyncfunc.h"

// Rebuilds one file of the new release from the installed file and its downloaded patch, on a
// pool thread: the result is written beside its final name and checked against the release's
// MD5, and only a correct file takes the final name (a failure says whether the installed file
// is no longer the one the patch was made against). A failure is one line through message(), and run() returns false.
class DeltaRebuildFunc : public ASyncFunc
{
    Q_OBJECT
public:
    // tempDir holds the patch and receives the result; installRoot holds the installed file.
    DeltaRebuildFunc(const DeltaRebuildSpecification& rebuild, const QString& tempDir,
                     const QString& installRoot);

    // Set from any thread to give the rebuild up between two segments of its patch: it then fails
    // without a message and leaves nothing behind. Shared: the task may be gone before the work.
    void setStopFlag(std::shared_ptr<const std::atomic<bool>> stop) { this->stop = std::move(stop); }

    bool run() override;

    // Suffix of the file being written until it is checked.
    static QString partSuffix() { return QStringLiteral(".part"); }

private:
    // The reason why the rebuild failed, or a null string.
    QString rebuild();

    DeltaRebuildSpecification entry;
    QString tempDir;
    QString installRoot;
    std::shared_ptr<const std::atomic<bool>> stop;
};

#endif
