/*
 * Keeps the record of the last installed release in the installed group of update.ini. read
 * rebuilds a release only when type, version and channel are all present and valid. write stores
 * all three and flushes them at once. The channel is stored as a name through channelName and read
 * back through channelFromName.
 */
#include "app/installedrelease.h"

#include <QFileInfo>
#include <QSettings>

#include "app/updateinidata.h"

static const char group[] = "installed";

bool InstalledRelease::read(InstalledRelease* release)
{
    QSettings settings(UpdateIniData::filename(), QSettings::IniFormat);
    settings.beginGroup(QLatin1String(group));
    bool ok = false;
    // A missing key gives an invalid value, so ok stays false and the record counts as absent.
    const int version = settings.value(QStringLiteral("version")).toInt(&ok);
    const QString type = settings.value(QStringLiteral("type"), QString()).toString();
    const QString channelText = settings.value(QStringLiteral("channel"), QString()).toString();
    settings.endGroup();

    UpdateChannel channel = StableChannel;
    if (!ok || type.isEmpty() || !channelFromName(channelText, &channel))
        return false;
    release->type = type;
    release->version = version;
    release->channel = channel;
    return true;
}

bool InstalledRelease::write() const
{
    QSettings settings(UpdateIniData::filename(), QSettings::IniFormat);
    settings.beginGroup(QLatin1String(group));
    settings.setValue(QStringLiteral("type"), type);
    settings.setValue(QStringLiteral("version"), version);
    settings.setValue(QStringLiteral("channel"), channelName(channel));
    settings.endGroup();
    settings.sync();
    // sync writes now so that an error shows in status here; the file must also exist afterwards.
    return settings.status() == QSettings::NoError && QFileInfo(UpdateIniData::filename()).isFile();
}

QString InstalledRelease::channelName(UpdateChannel channel)
{
    switch (channel) {
    case BetaChannel:
        return QStringLiteral("beta");
    case AlphaChannel:
        return QStringLiteral("alpha");
    case StableChannel:
        break;
    }
    return QStringLiteral("stable");
}

bool InstalledRelease::channelFromName(const QString& name, UpdateChannel* channel)
{
    // Only exact, case-sensitive names match: Beta or an empty string is rejected.
    for (UpdateChannel known : { StableChannel, BetaChannel, AlphaChannel }) {
        if (name == channelName(known)) {
            *channel = known;
            return true;
        }
    }
    return false;
}
