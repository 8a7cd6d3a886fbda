#ifndef FILECOPYFUNC_H
#define FILECOPYFUNC_H

#include "tasks/slowfileopfunc.h"

// Copies one file on a pool thread; fails if the destination exists. The copy and its name are
// on disk, not only in the page cache, when run() returns true.
class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileCopyFunc(const QString& sourcePath, const QString& destinationPath);

    // The source is a file of ours that is already in its installed form, mode and on disk (made
    // while the downloads ran): it is moved to the destination where both are on one file system,
    // and copied only where they are not.
    void setMoveSource(bool on) { moveSource = on; }

    bool run() override;

private:
    bool copy();
    // True when moved; false with moved == false when a copy must be made instead.
    bool move(bool& refused);

    bool moveSource = false;
};

#endif
