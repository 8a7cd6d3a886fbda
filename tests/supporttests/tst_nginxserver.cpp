/*
 * Starts nginx on two ports over a temporary document root, fetches a stored file from each port,
 * checks that a missing path gives 404, and checks that the port refuses connections after stop.
 * The stored bytes must come back exactly, so any content encoding or change by the server would
 * fail the comparison.
 */
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTest>

#include "support/nginxserver.h"

class TestNginxServer : public QObject
{
    Q_OBJECT

private slots:
    void servesFilesOnEveryPortAndStops();
};

void TestNginxServer::servesFilesOnEveryPortAndStops()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("7/sub")));
    static const char gzBytes[] = "\x1f\x8b\x08\x00 not really gzip";
    const QByteArray gz(gzBytes, sizeof(gzBytes) - 1);
    {
        QFile file(root.filePath(QStringLiteral("7/sub/data.gz")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(gz);
    }

    NginxServer nginx;
    // The second argument is the number of ports, as ports().size() confirms. If start fails,
    // errorLog supplies the failure message.
    QVERIFY2(nginx.start(root.path(), 2), qPrintable(nginx.errorLog()));
    QCOMPARE(nginx.ports().size(), 2);
    QVERIFY(nginx.isRunning());

    QNetworkAccessManager manager;
    for (int i = 0; i < 2; ++i) {
        QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(nginx.url(i) + QStringLiteral("/7/sub/data.gz"))));
        QTRY_VERIFY(reply->isFinished());
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        // Served as stored: no content encoding, so the client sees the compressed bytes.
        QCOMPARE(reply->readAll(), gz);
        delete reply;
    }

    QNetworkReply* missing = manager.get(QNetworkRequest(QUrl(nginx.url(0) + QStringLiteral("/7/none"))));
    QTRY_VERIFY(missing->isFinished());
    QCOMPARE(missing->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
    delete missing;

    // The URL is taken before stop, so the last request goes to the port that was just closed.
    const QString url = nginx.url(0);
    nginx.stop();
    QVERIFY(!nginx.isRunning());
    QNetworkReply* after = manager.get(QNetworkRequest(QUrl(url + QStringLiteral("/7/sub/data.gz"))));
    QTRY_VERIFY(after->isFinished());
    // Connection refused, rather than a timeout or an HTTP error, shows that nothing listens on
    // the old port any more.
    QCOMPARE(after->error(), QNetworkReply::ConnectionRefusedError);
    delete after;
}

QTEST_GUILESS_MAIN(TestNginxServer)
#include "tst_nginxserver.moc"
