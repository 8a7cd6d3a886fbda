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

    // The source is a file of ours that is already in its installed form and mode (made while the
    // downloads ran): it is moved to the destination where both are on one file system, and copied
    // only where they are not. Moved or copied, it is flushed, and then its new directory.
    void setMoveSource(bool on) { moveSource = on; }
    // false: a copy that a later step moves and flushes (into the temporary directory, while the
    // downloads run): its writing out is started, not waited for, and nothing is flushed here.
    void setFlush(bool on) { flush = on; }
    // The mode the destination gets (InstalledMode); without it, the one its name gives a new file.
    void setMode(unsigned permissions) { mode = int(permissions); }

    bool run() override;

private:
    bool copy();
    // True when moved; false with moved == false when a copy must be made instead.
    bool move(bool& refused);
    unsigned targetMode() const;

    bool moveSource = false;
    bool flush = true;
    int mode = -1;
};

#endif
