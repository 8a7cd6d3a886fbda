#include "app/downgradeguard.h"

#include "app/installedrelease.h"

DowngradeGuard::Verdict DowngradeGuard::judge(const InstalledRelease* installed, const QString& type, int version,
                                              UpdateChannel channel, bool versionNamed)
{
    // Versions of different products are not comparable: switching types is no downgrade.
    if (!installed || installed->type != type || version >= installed->version)
        return Install;
    // Typed by whoever starts the updater, not told by a server.
    if (versionNamed)
        return OlderNamed;
    // Leaving alpha or beta for stable usually means a lower number: the channel's latest is
    // what the user asked for by switching.
    if (installed->channel != channel)
        return OlderChannelChanged;
    return Refuse;
}

// One arg() call for all values: a type name with a "%2" in it must not be filled in itself.
QString DowngradeGuard::explain(Verdict verdict, const InstalledRelease& installed, int version,
                                UpdateChannel channel)
{
    switch (verdict) {
    case OlderNamed:
        return tr("Installing version %1 of %2, older than the installed version %3, because the command line names it")
            .arg(QString::number(version), installed.type, QString::number(installed.version));
    case OlderChannelChanged:
        return tr("Installing version %1 of %2, older than the installed version %3, because the channel changed "
                  "from %4 to %5 since it was installed")
            .arg(QString::number(version), installed.type, QString::number(installed.version),
                 InstalledRelease::channelName(installed.channel), InstalledRelease::channelName(channel));
    case Refuse:
        return tr("Version %1 of %2 is older than the installed version %3: it is not installed, nothing was "
                  "downloaded. To go back to version %1 on purpose, name it on the command line (update %2 %1).")
            .arg(QString::number(version), installed.type, QString::number(installed.version));
    case Install:
        break;
    }
    return QString();
}
