#ifndef DOWNGRADEGUARD_H
#define DOWNGRADEGUARD_H

#include <QCoreApplication>
#include <QString>

#include "app/updatechannel.h"

class InstalledRelease;

// The rule that keeps a run from installing, unnoticed, a release older than the one installed:
// a mirror or an answer to the latest-version query could otherwise hand out an old release
// with known holes, whose signature is as good as it ever was.
class DowngradeGuard
{
    Q_DECLARE_TR_FUNCTIONS(DowngradeGuard)
public:
    enum Verdict {
        Install,             // no record, another type, or not older
        OlderNamed,          // older, but the command line names this version
        OlderChannelChanged, // older, but the installed version came from another channel
        Refuse               // older, and nothing says that the user wants it
    };

    // installed is null when the installation has no record (it was never updated by a run that
    // kept one): then every version is installed, as before the rule existed.
    static Verdict judge(const InstalledRelease* installed, const QString& type, int version, UpdateChannel channel,
                         bool versionNamed);
    // The log line of an older version that is installed, or the refusal's text; empty for Install.
    static QString explain(Verdict verdict, const InstalledRelease& installed, int version, UpdateChannel channel);
};

#endif
