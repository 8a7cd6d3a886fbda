/*
 * Derives where a release file is installed, unpacked or plain, and that path with a prefix put
 * before its file name.
 */
#include "plan/filereplacespecification.h"

#include <QFileInfo>

#include "app/configuration.h"

bool FileReplaceSpecification::hasUnzip() const
{
    // A five-field line with an empty destination is installed like a plain file.
    return !unzippedFileName.isEmpty();
}

QString FileReplaceSpecification::pureDestFilePath() const
{
    return hasUnzip() ? unzippedFileName : fileName;
}

quint64 FileReplaceSpecification::installedSize() const
{
    return hasUnzip() ? unzippedSize : downloadSize;
}

QString FileReplaceSpecification::destFileName(const QString& prefix) const
{
    const QString path = pureDestFilePath();
    if (prefix.isEmpty())
        return path;
    // With prefix p, bin/app becomes bin/papp; app alone has directory ".", so it becomes papp
    // without a leading "./".
    const QFileInfo info(path);
    const QString dir = info.path();
    const QString renamed = prefix + info.fileName();
    if (dir == QLatin1String("."))
        return renamed;
    return dir + QLatin1Char('/') + renamed;
}

QString FileReplaceSpecification::oldDestFileName() const
{
    return destFileName(Configuration::getSpecialFileRenamePrefix());
}
