#ifndef BANNERDOWNLOAD_H
#define BANNERDOWNLOAD_H

#include <QByteArray>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// Fetches the banner picture that the update host named: web addresses only, no redirects, and
// nothing bigger than a banner. A newer answer replaces a download that still runs.
class BannerDownload : public QObject
{
    Q_OBJECT
public:
    BannerDownload(QNetworkAccessManager* networkManager, QObject* parent);

    static constexpr int defaultDeadlineMs = 20000;
    // How long a picture may take from its request to its last byte.
    void setDeadline(int milliseconds) { deadlineMs = milliseconds; }
    void fetch(const QString& bannerUrl, const QString& clickUrl);
    bool isRunning() const { return reply != nullptr; }

signals:
    void bannerFound(QByteArray bannerImage, QString clickUrl);

private slots:
    void onFinished();
    void onMetaDataChanged();

private:
    void release(); // stops the download; nothing of it reaches the window

    QNetworkAccessManager* networkManager; // not owned
    QNetworkReply* reply;                  // child of the manager; null when no download runs
    QString clickUrl;
    int deadlineMs = defaultDeadlineMs;
};

#endif
