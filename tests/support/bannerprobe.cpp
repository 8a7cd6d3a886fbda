/*
 * Gives banner tests a condition to wait on instead of a fixed sleep.
 */
#include "support/bannerprobe.h"

#include "ui/banner.h"

#include <QHostInfo>
#include <QTest>
#include <QUdpSocket>

namespace BannerProbe {

bool datagramsTaken(const Banner& banner, int timeoutMs)
{
    // Returns false at once if the banner has no UDP socket child.
    const QUdpSocket* socket = banner.findChild<QUdpSocket*>();
    return socket && QTest::qWaitFor([socket] { return !socket->hasPendingDatagrams(); }, timeoutMs);
}

bool lookupDone(const QString& hostName, int timeoutMs)
{
    bool answered = false;
    // The callback is tied to this local object, so it is dropped when the function returns even
    // if the lookup has not yet answered.
    QObject context;
    QHostInfo::lookupHost(hostName, &context, [&answered](const QHostInfo&) { answered = true; });
    return QTest::qWaitFor([&answered] { return answered; }, timeoutMs);
}

}
