#ifndef BANNERPROBE_H
#define BANNERPROBE_H

#include <QString>

class Banner;

// The moments after which a banner test may check that something did not happen, instead of a
// pause that only hopes it is long enough.
namespace BannerProbe {
// Waits until the banner has read (and so handled) every datagram that reached its socket: the
// answers a test sent on loopback are in the socket's queue when the send returns.
bool datagramsTaken(const Banner& banner, int timeoutMs = 5000);
// Waits until the lookup of hostName that Banner::run() started has answered: lookups of one name
// run one after the other and answer in that order, so one started after it answers after it.
bool lookupDone(const QString& hostName, int timeoutMs = 30000);
}

#endif
