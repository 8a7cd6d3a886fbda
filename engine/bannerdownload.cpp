#include "engine/bannerdownload.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace {
// A banner is a 468 x 60 picture; anything bigger is not one, whatever the server says.
const qint64 maxBannerSize = 270000;

// The answer arrives over plain UDP: only web addresses may be fetched or opened, never local
// files or other handlers that a click could start.
bool isWebUrl(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty()
           && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}
}

BannerDownload::BannerDownload(QNetworkAccessManager* networkManager, QObject* parent)
    : QObject(parent)
    , networkManager(networkManager)
    , reply(nullptr)
{
}

void BannerDownload::fetch(const QString& bannerUrl, const QString& click)
{
    const QUrl url(bannerUrl);
    if (!isWebUrl(url))
        return;
    if (!click.isEmpty() && !isWebUrl(QUrl(click)))
        return;
    clickUrl = click;
    release();

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    reply = networkManager->get(request);
    connect(reply, &QNetworkReply::finished, this, &BannerDownload::onFinished);
    connect(reply, &QNetworkReply::metaDataChanged, this, &BannerDownload::onMetaDataChanged);
    // The deadline goes with its reply; a later download has a deadline of its own.
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, timed = reply] {
        if (reply == timed)
            release();
    });
    deadline->start(deadlineMs);
    // Without a Content-Length the size is only known as the bytes arrive.
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) {
        if (received > maxBannerSize)
            release();
    });
}

void BannerDownload::onMetaDataChanged()
{
    if (!reply)
        return;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > maxBannerSize)
        release();
}

void BannerDownload::onFinished()
{
    if (!reply)
        return;
    QNetworkReply* finished = reply;
    reply = nullptr;
    const QByteArray body = finished->readAll();
    finished->disconnect(this);
    finished->deleteLater();
    // Status and errors are not looked at: a body that is no picture is simply not shown.
    emit bannerFound(body, clickUrl);
}

void BannerDownload::release()
{
    if (!reply)
        return;
    QNetworkReply* released = reply;
    reply = nullptr;
    released->disconnect(this);
    released->abort();
    released->deleteLater();
}
