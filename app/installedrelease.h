#ifndef INSTALLEDRELEASE_H
#define INSTALLEDRELEASE_H

#include <QString>

#include "app/updatechannel.h"

// What the last successful run installed: product type, version and the channel it came from
// (group "installed" of update.ini). Unlike the session record it outlives the run; the next run
// compares its version with it so that an older release is never installed unnoticed.
class InstalledRelease
{
public:
    QString type;
    int version = 0;
    UpdateChannel channel = StableChannel;

    // False, leaving release untouched, when there is no record or it cannot be read whole (a
    // version that is no number, no type, a channel of no known name): such a record counts as none.
    static bool read(InstalledRelease* release);
    // True when the record is written and Qt reports no error; the other groups keep their values.
    bool write() const;

    // The name a channel is recorded (and logged) under: "stable", "beta" or "alpha".
    static QString channelName(UpdateChannel channel);
    static bool channelFromName(const QString& name, UpdateChannel* channel);
};

#endif
