/*
 * Joins a product ini value with "::" from stored digests, adding installed ones when compressed.
 */
#include "releasefile.h"

#include <QStringList>

QString ReleaseFile::iniValue() const
{
    QStringList fields { storedMd5, QString::number(storedSize) };
    if (compressed)
        fields << md5 << QString::number(size) << relativePath;
    return fields.join(QLatin1String("::"));
}
