#ifndef SLOWFILEOPFUNC_H
#define SLOWFILEOPFUNC_H

#include "tasks/asyncfunc.h"

#include <QString>

// Base of the work objects that copy or unpack one file on the thread pool; they own copies of
// both paths and touch nothing else.
class SlowFileOpFunc : public ASyncFunc
{
    Q_OBJECT
public:
    SlowFileOpFunc(const QString& sourcePath, const QString& destinationPath);

protected:
    QString sourcePath;
    QString destinationPath;
};

#endif
