#include "ui/banner.h"

#include <QBuffer>
#include <QHostInfo>
#include <QImageReader>
#include <QNetworkDatagram>
#include <QTimerEvent>
#include <QUdpSocket>

#include "app/configuration.h"

Banner::Banner(QObject* parent)
    : QObject(parent)
    , socket(new QUdpSocket(this))
    , attempts(0)
    , hostName(Configuration::getUpdateHost())
    , port(Configuration::defaultBannerPort)
    , retryIntervalMs(Configuration::defaultBannerRetryIntervalMs)
{
    socket->bind(QHostAddress::Any, 0);
    connect(socket, &QUdpSocket::readyRead, this, &Banner::onReadyRead);
    connect(socket, &QUdpSocket::errorOccurred, this, &Banner::onError);
}

void Banner::setTarget(const QString& newHostName, quint16 newPort)
{
    hostName = newHostName;
    port = newPort;
}

void Banner::setRetryInterval(int milliseconds)
{
    retryIntervalMs = milliseconds;
}

void Banner::run()
{
    QHostInfo::lookupHost(hostName, this, &Banner::onResolved);
}

void Banner::onResolved(QHostInfo hostInfo)
{
    if (hostInfo.error() != QHostInfo::NoError || hostInfo.addresses().isEmpty())
        return;
    address.clear();
    for (const QHostAddress& candidate : hostInfo.addresses()) {
        if (candidate.protocol() == QAbstractSocket::IPv4Protocol) {
            address = candidate;
            break;
        }
    }
    if (address.isNull())
        return;
    sendRequest();
}

void Banner::sendRequest()
{
    static const QByteArray request("\x01\x01", 2);
    if (socket->writeDatagram(request, address, port) != request.size()) {
        timer.stop();
        return;
    }
    timer.start(retryIntervalMs, this);
}

void Banner::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == timer.timerId()) {
        ++attempts;
        if (attempts == 1)
            sendRequest();
        else
            timer.stop();
    }
    QObject::timerEvent(event);
}

void Banner::onReadyRead()
{
    while (socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket->receiveDatagram(maxAnswerSize);
        if (!datagram.isValid())
            return;
        // Only the host that was asked may answer; anything else on this port is not ours.
        const bool fromHost = !address.isNull() && datagram.senderPort() == port
                              && datagram.senderAddress().isEqual(address, QHostAddress::ConvertV4MappedToIPv4);
        if (!fromHost)
            continue;
        // One answer per request: what comes after it, or after the waiting has ended, is not
        // an answer to anything this banner asked.
        if (!timer.isActive())
            continue;
        timer.stop();
        QString bannerUrl;
        QString clickUrl;
        if (parseAnswer(datagram.data(), bannerUrl, clickUrl))
            emit bannerFound(bannerUrl, clickUrl);
        return;
    }
}

bool Banner::parseAnswer(const QByteArray& datagram, QString& bannerUrl, QString& clickUrl)
{
    const QStringList fields = QString::fromLatin1(datagram).split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (fields.size() != 2)
        return false;
    bannerUrl = fields.at(0);
    clickUrl = fields.at(1);
    return true;
}

QImage Banner::decodePicture(const QByteArray& data)
{
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly))
        return QImage();
    // The format is taken from the content, and only the three formats of web banners are
    // decoded: the other image plugins are more code for a stranger's bytes to reach.
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    const QByteArray format = reader.format();
    if (format != "png" && format != "jpeg" && format != "gif")
        return QImage();
    const QSize size = reader.size();
    if (!size.isValid() || qint64(size.width()) * qint64(size.height()) * 4 > maxPictureBytes)
        return QImage();
    // The header may lie about the size; the decoder's own limit holds whatever it finds.
    const int previousLimit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(int(maxPictureBytes / (1024 * 1024)));
    QImage image = reader.read();
    QImageReader::setAllocationLimit(previousLimit);
    if (image.isNull() || qint64(image.sizeInBytes()) > maxPictureBytes)
        return QImage();
    return image;
}

void Banner::onError(QAbstractSocket::SocketError socketError)
{
    Q_UNUSED(socketError);
    timer.stop();
}
