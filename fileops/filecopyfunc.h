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

    bool run() override;
};

#endif
