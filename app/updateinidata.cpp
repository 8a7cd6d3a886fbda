/*
 * Reads, writes and clears the group "current" of update.ini under the application root. The path
 * is rebuilt from Configuration on every call, so it follows any later change of that root. get
 * accepts the record only when all three values are present and the directory still exists, modify
 * writes all three and syncs, and cleanup drops the group.
 */
#include "app/updateinidata.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include "app/configuration.h"

QString UpdateIniData::filename()
{
    return Configuration::getAppRootPath() + QLatin1String("/update.ini");
}

// Returns false, with every output left untouched, when the version is missing or not a number,
// when type or dir is empty, or when dir no longer exists. Any output pointer may be null to skip
// that value.
bool UpdateIniData::get(int* version, QString* type, QString* dir)
{
    QSettings settings(filename(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("current"));
    bool ok = false;
    const int v = settings.value(QStringLiteral("version")).toInt(&ok);
    const QString d = settings.value(QStringLiteral("dir"), QString()).toString();
    const QString t = settings.value(QStringLiteral("type"), QString()).toString();
    settings.endGroup();

    if (!ok || t.isEmpty() || d.isEmpty())
        return false;
    if (!QFileInfo::exists(d))
        return false;

    if (version)
        *version = v;
    if (type)
        *type = t;
    if (dir)
        *dir = d;
    return true;
}

bool UpdateIniData::modify(int version, const QString& dir, const QString& type)
{
    QSettings settings(filename(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("current"));
    settings.setValue(QStringLiteral("version"), version);
    settings.setValue(QStringLiteral("dir"), dir);
    settings.setValue(QStringLiteral("type"), type);
    settings.endGroup();
    settings.sync();
    // Also requires that a regular file now stands at the path, which status() alone does not
    // show.
    return settings.status() == QSettings::NoError && QFileInfo(filename()).isFile();
}

void UpdateIniData::cleanup()
{
    QSettings settings(filename(), QSettings::IniFormat);
    // Other groups in the file stay. The group is removed whether or not it was there, and no
    // failure is reported.
    settings.remove(QStringLiteral("current"));
    settings.sync();
}
