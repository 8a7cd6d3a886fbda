/*
 * Writes the mirror list first as an indexed array and then one group per entry, and reports
 * whether QSettings flushed without error.
 */
#include "support/mirrorsini.h"

#include <QFile>
#include <QSettings>

namespace MirrorsIni {

bool write(const QString& fileName, const QList<MirrorIniEntry>& entries)
{
    // Removed first because QSettings would otherwise keep keys from an earlier file at that name.
    QFile::remove(fileName);
    QSettings settings(fileName, QSettings::IniFormat);
    settings.beginWriteArray(QStringLiteral("mirrors"), int(entries.size()));
    for (int i = 0; i < entries.size(); ++i) {
        settings.setArrayIndex(i);
        settings.setValue(QStringLiteral("mirror"), entries.at(i).name);
    }
    settings.endArray();
    for (const MirrorIniEntry& entry : entries) {
        // Entries with writeGroup false are still named in the array, which leaves a mirror
        // without a url.
        if (!entry.writeGroup)
            continue;
        settings.beginGroup(entry.name);
        settings.setValue(QStringLiteral("url"), entry.url);
        if (entry.retries.isValid())
            settings.setValue(QStringLiteral("retries"), entry.retries);
        settings.endGroup();
    }
    settings.sync();
    return settings.status() == QSettings::NoError;
}

bool writeHttp(const QString& fileName, const QStringList& baseUrls, int retries)
{
    QList<MirrorIniEntry> entries;
    for (int i = 0; i < baseUrls.size(); ++i)
        entries.append({ QStringLiteral("mirror%1").arg(i + 1), baseUrls.at(i), retries });
    return write(fileName, entries);
}

}
