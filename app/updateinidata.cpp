#include "app/updateinidata.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "app/configuration.h"

QString UpdateIniData::filename()
{
    return Configuration::getAppRootPath() + QLatin1String("/update.ini");
}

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

namespace {

// QSettings writes a new file and renames it over the old one: both its data and the name need
// flushing before a power cut cannot take the record back.
bool flushToDisk(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    ::close(fd);
    return rc == 0;
}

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
    if (settings.status() != QSettings::NoError)
        return false;
    const QFileInfo file(filename());
    return file.isFile() && flushToDisk(file.filePath()) && flushToDisk(file.path());
}

void UpdateIniData::cleanup()
{
    QSettings settings(filename(), QSettings::IniFormat);
    settings.remove(QStringLiteral("current"));
    settings.sync();
}
