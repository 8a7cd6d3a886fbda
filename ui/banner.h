#ifndef BANNER_H
#define BANNER_H

#include <QAbstractSocket>
#include <QBasicTimer>
#include <QHostAddress>
#include <QHostInfo>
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
