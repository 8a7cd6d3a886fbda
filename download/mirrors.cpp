/*
 * Keeps the pool as a vector of plain entries read from an ini file: either the numbered mirrors
 * array, with each mirror's own group filled in by setDefaults, or a single alpha channel entry.
 * getRandomMirror hands out a copy and raises the entry's useCount, and releaseMirror lowers it
 * again. addMirrorError and removeMirror can take an entry out while downloads still hold it. All
 * lookups go by name, so a name no longer in the pool is ignored.
 */
#include "download/mirrors.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QSettings>
#include <QStringList>

namespace {
// One generator for the process, as the engine seeds it once per run.
QRandomGenerator& randomGenerator()
{
    // Seed 1 until seedRandom is called, so choices made before that repeat from one process to
    // the next.
    static QRandomGenerator generator(1u);
    return generator;
}
}

Mirrors::Mirrors(QObject* parent)
    : QObject(parent)
    , noMirrorsReported(false)
{
}

void Mirrors::seedRandom(quint32 seed)
{
    randomGenerator().seed(seed);
}

void Mirrors::seedRandomWithCurrentTime()
{
    seedRandom(quint32(QDateTime::currentSecsSinceEpoch()));
}

bool Mirrors::initDefault(QString fileName, int version)
{
    QSettings settings(fileName, QSettings::IniFormat);
    // The size is only a number in the file: look no further than the highest entry there is.
    settings.beginGroup(QStringLiteral("mirrors"));
    int highestEntry = 0;
    const QStringList numbers = settings.childGroups();
    for (const QString& number : numbers)
        highestEntry = qMax(highestEntry, number.toInt());
    settings.endGroup();
    // Example: a size of 50 with groups 1 to 3 reads three entries; setArrayIndex(i) reads group i
    // + 1.
    const int count = qMin(settings.beginReadArray(QStringLiteral("mirrors")), highestEntry);
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        FTPSiteAccessData entry;
        entry.name = settings.value(QStringLiteral("mirror")).toString();
        // A nameless mirror could never be released, charged or removed again.
        if (!entry.name.isEmpty())
            entries.append(entry);
    }
    settings.endArray();
    setDefaults(settings, version);
    return true;
}

bool Mirrors::initAlpha(QString fileName, int version)
{
    QSettings settings(fileName, QSettings::IniFormat);
    const QString url = settings.value(QStringLiteral("Channel/alpha")).toString();
    if (url.isEmpty()) {
        emit fatalError(tr("alpha parameter in channel section in update ini file not found"));
        return false;
    }
    FTPSiteAccessData entry;
    entry.name = QStringLiteral("Alpha Channel");
    entry.url = completeUrl(url, version);
    entry.retries = 4;
    entries.append(entry);
    return true;
}

void Mirrors::setDefaults(QSettings& settings, int version)
{
    for (FTPSiteAccessData& entry : entries) {
        settings.beginGroup(entry.name);
        const QString url = settings.value(QStringLiteral("url")).toString();
        // HTTP servers take several downloads at once; anything else one at a time.
        if (url.left(7).toUpper() == QLatin1String("HTTP://") || url.left(8).toUpper() == QLatin1String("HTTPS://"))
            entry.maxUse = 3;
        entry.url = completeUrl(url, version);
        entry.retries = int(settings.value(QStringLiteral("retries"), 5).toUInt());
        // toUInt gives 0 for a negative number or text, and values above the int range turn
        // negative in the cast; these, and an explicit 0, all become 5.
        if (entry.retries < 1)
            entry.retries = 5;
        settings.endGroup();
    }
}

QString Mirrors::completeUrl(QString url, int version)
{
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url + QString::number(version);
}

int Mirrors::getRandomMirror(FTPSiteAccessData& mirror, const QSet<QString>& exclude)
{
    // Code 1; the message goes out with the first such answer only.
    if (entries.isEmpty()) {
        if (!noMirrorsReported) {
            emit message(tr("There are no (more) known working mirrors available"));
            noMirrorsReported = true;
        }
        return 1;
    }

    int places = 0;
    int placesInUse = 0;
    calcUseStats(places, placesInUse);
    // The places and uses of excluded mirrors come off the totals, so the choice below runs over
    // the others only; code 3 when every mirror is excluded.
    if (!exclude.isEmpty()) {
        int left = 0;
        for (const FTPSiteAccessData& entry : std::as_const(entries)) {
            if (exclude.contains(entry.name)) {
                places -= entry.maxUse;
                placesInUse -= entry.useCount;
            } else {
                ++left;
            }
        }
        if (left == 0)
            return 3;
    }
    // Code 2: every place not excluded is taken; a later release may free one.
    if (placesInUse >= places)
        return 2;

    // Each mirror is chosen with a probability proportional to its free places.
    int r = int(randomGenerator().bounded(quint32(places - placesInUse)));
    // Example: A with maxUse 3 and useCount 1, B with maxUse 1 and useCount 0. r is 0, 1 or 2; 0
    // and 1 fall in A's two free places and 2 in B's.
    for (FTPSiteAccessData& entry : entries) {
        if (exclude.contains(entry.name))
            continue;
        r -= entry.maxUse - entry.useCount;
        if (r < 0) {
            // Counted before the copy, so the returned entry already includes this use.
            ++entry.useCount;
            mirror = entry;
            return 0;
        }
    }
    return 1;
}

void Mirrors::releaseMirror(QString const& name)
{
    // A mirror removed while a download held it is no longer found, so its release changes
    // nothing.
    const int index = getMirrorIndex(name);
    if (index >= 0)
        --entries[index].useCount;
}

void Mirrors::addMirrorError(QString const& name)
{
    const int index = getMirrorIndex(name);
    if (index < 0)
        return;
    FTPSiteAccessData& entry = entries[index];
    ++entry.errorCount;
    // With retries 5 the mirror survives five errors and is removed at the sixth.
    if (entry.errorCount > entry.retries) {
        emit message(tr("Mirror %1 failed too many times, removing").arg(entry.name));
        entries.remove(index);
    }
}

void Mirrors::removeMirror(QString const& name)
{
    const int index = getMirrorIndex(name);
    if (index >= 0)
        entries.remove(index);
}

int Mirrors::getMirrorIndex(QString const& name)
{
    // Downloads clear the name of a mirror they gave back; such a name matches nothing.
    if (name.isEmpty())
        return -1;
    for (int i = 0; i < entries.size(); ++i) {
        // When two entries share a name, the first one wins.
        if (entries.at(i).name == name)
            return i;
    }
    return -1;
}

void Mirrors::calcUseStats(int& places, int& placesInUse)
{
    // Sums over every entry, excluded ones included; getRandomMirror subtracts those itself.
    places = 0;
    placesInUse = 0;
    for (const FTPSiteAccessData& entry : entries) {
        places += entry.maxUse;
        placesInUse += entry.useCount;
    }
}
