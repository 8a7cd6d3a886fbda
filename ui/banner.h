#ifndef BANNER_H
#define BANNER_H

#include <QAbstractSocket>
#include <QBasicTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QImage>
#include <QObject>
#include <QString>

class QTimerEvent;
class QUdpSocket;

// Asks the update host over UDP which banner picture to show and which page it links to.
// Every failure is silent: the banner is decoration.
class Banner : public QObject
{
    Q_OBJECT
public:
    // Bytes of an answer datagram that are read; the rest is cut off.
    static constexpr int maxAnswerSize = 1024;

    explicit Banner(QObject* parent);

    void run();
    void sendRequest();

    // Where to ask and how long to wait for each answer; fixed in the product, changed by tests.
    void setTarget(const QString& hostName, quint16 port);
    void setRetryInterval(int milliseconds);
    bool isWaiting() const { return timer.isActive(); }

    // An answer is the picture's address and the page's address, separated by one comma.
    static bool parseAnswer(const QByteArray& datagram, QString& bannerUrl, QString& clickUrl);

    // The most memory a banner picture may need once decoded (32 bits a pixel): a 468 x 60 banner
    // needs 110 KB, so this leaves room for any sensible picture and none for a decompression bomb.
    static constexpr qint64 maxPictureBytes = 4 * 1024 * 1024;
    // Decodes a PNG, JPEG or GIF picture within maxPictureBytes; a null image for anything else.
    static QImage decodePicture(const QByteArray& data);

signals:
    void bannerFound(QString bannerUrl, QString clickUrl);

protected:
    void timerEvent(QTimerEvent* event) override;

private slots:
    void onResolved(QHostInfo hostInfo);
    void onReadyRead();
    void onError(QAbstractSocket::SocketError socketError);

private:
    QUdpSocket* socket; // child
    QBasicTimer timer;
    QHostAddress address;
    int attempts;
    QString hostName;
    quint16 port;
    int retryIntervalMs;
};

#endif
