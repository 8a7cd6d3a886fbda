/*
 * Tests the banner path of UpdateEngine. getBanner() makes a Banner child that asks over UDP on
 * config->bannerPort, and the answer, "picture URL,page URL", is checked. An accepted answer
 * starts one HTTP download, whose body goes out through bannerFound with the page. A UdpResponder
 * plays the update host, and a FaultHttpServer serves, stalls, drips or cuts the picture. reply()
 * shows whether a download is still running. init() sets the application root before it builds the
 * Configuration and engine, and cleanup() tears them down in reverse and clears the root.
 */
#include <QtTest>

#include <QBuffer>
#include <QImage>
#include <QNetworkDatagram>
#include <QNetworkReply>
#include <QSettings>
#include <QTemporaryDir>
#include <QUdpSocket>

#include "app/configuration.h"
#include "engine/updateengine.h"
#include "support/bannerprobe.h"
#include "support/faulthttpserver.h"
#include "support/udpresponder.h"
#include "ui/banner.h"

// The engine's part of the banner: the UDP answer leads to one HTTP download of the picture,
// limited to 270000 bytes, whose body goes to the window with the page to open.
class TestUpdateEngineBanner : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void pictureAndPageLeadToOneGet();
    void unusableAnswerGivesNoDownload_data();
    void unusableAnswerGivesNoDownload();
    void noAnswerAsksTwiceThenGivesUp();
    void announcedLengthIsLimited_data();
    void announcedLengthIsLimited();
    void bodyWithoutLengthIsLimited_data();
    void bodyWithoutLengthIsLimited();
    void errorPageStillReachesWindow();
    void secondAnswerReplacesRunningDownload();
    void getBannerDuringDownloadDoesNothing();
    void slowPictureIsDroppedAtItsDeadline_data();
    void slowPictureIsDroppedAtItsDeadline();
    void repeatedAnswersLeadToOneDownload();

private:
    void startBanner(const QByteArray& answer, bool silent = false);
    // The running download is the engine's child reply. Null means none is left, which the cases
    // read as dropped or finished.
    QNetworkReply* reply() const { return engine->findChild<QNetworkReply*>(); }

    QTemporaryDir* install = nullptr;
    Configuration* config = nullptr;
    UpdateEngine* engine = nullptr;
    FaultHttpServer* http = nullptr;
    // Made only by startBanner(), so it may still be null at cleanup; deleting null does nothing.
    UdpResponder* host = nullptr;
};

// Encodes a real PNG into memory, so the served body is a valid picture, here 468 by 60.
static QByteArray pngOfSize(const QSize& size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkBlue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void TestUpdateEngineBanner::init()
{
    install = new QTemporaryDir;
    QVERIFY(install->isValid());
    // Set before the Configuration is built, so the update.ini written next is the one it reads.
    Configuration::setAppRootPath(install->path());
    {
        // The banner asks the update host named here instead of the built-in one.
        QSettings ini(install->filePath("update.ini"), QSettings::IniFormat);
        ini.setValue("update/host", "127.0.0.1");
    }
    http = new FaultHttpServer;
    QVERIFY(http->listen());
    config = new Configuration;
    engine = new UpdateEngine(*config, nullptr);
}

void TestUpdateEngineBanner::cleanup()
{
    // The engine holds a reference to the configuration, so it is deleted first.
    delete engine;
    engine = nullptr;
    delete config;
    config = nullptr;
    delete host;
    host = nullptr;
    delete http;
    http = nullptr;
    delete install;
    install = nullptr;
    // Cleared so later cases do not read a deleted directory.
    Configuration::setAppRootPath(QString());
}

void TestUpdateEngineBanner::startBanner(const QByteArray& answer, bool silent)
{
    // A silent responder takes the requests but never answers.
    host = new UdpResponder(answer, silent);
    QVERIFY(host->isListening());
    // Set before getBanner(), since the banner sends to this port.
    config->bannerPort = host->port();
    engine->getBanner();
}

void TestUpdateEngineBanner::pictureAndPageLeadToOneGet()
{
    const QByteArray picture = pngOfSize(QSize(468, 60));
    http->setReply("/banners/b.png", FaultHttpServer::Reply::ok(picture));
    QSignalSpy found(engine, &UpdateEngine::bannerFound);
    startBanner((http->url("/banners/b.png") + ",https://www.corvela.net/news").toLatin1());

    QTRY_COMPARE(found.count(), 1);
    QCOMPARE(found.at(0).at(0).toByteArray(), picture);
    QCOMPARE(found.at(0).at(1).toString(), QStringLiteral("https://www.corvela.net/news"));
    // Exactly one UDP request and one GET, and no other request reached the server.
    QCOMPARE(host->requests().size(), 1);
    QCOMPARE(http->requestCount("/banners/b.png"), 1);
    QCOMPARE(http->totalRequests(), 1);
}

void TestUpdateEngineBanner::unusableAnswerGivesNoDownload_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("empty picture field") << ",https://www.corvela.net/";
    // %1 is replaced by the served picture's URL, so only the field count, scheme or handler can
    // make a row unusable.
    QTest::newRow("three fields") << "%1,https://www.corvela.net/,x";
    QTest::newRow("no comma") << "%1";
    QTest::newRow("picture without scheme") << "127.0.0.1/b.png,https://www.corvela.net/";
    QTest::newRow("local file as picture") << "file:///etc/hostname,https://www.corvela.net/";
    QTest::newRow("local file as page") << "%1,file:///tmp/run-me.desktop";
    QTest::newRow("other handler as page") << "%1,mailto:someone@example.com";
}

void TestUpdateEngineBanner::unusableAnswerGivesNoDownload()
{
    QFETCH(QString, answer);
    http->setReply("/b.png", FaultHttpServer::Reply::ok(pngOfSize(QSize(468, 60))));
    QSignalSpy found(engine, &UpdateEngine::bannerFound);
    config->bannerRetryIntervalMs = 60000; // only an answer can end the waiting
    startBanner(QString(answer).replace("%1", http->url("/b.png")).toLatin1());

    auto* banner = engine->findChild<Banner*>();
    QVERIFY(banner);
    QTRY_COMPARE(host->requests().size(), 1);
    // The banner stops waiting once it has rejected the answer, and no download may follow.
    QTRY_VERIFY(!banner->isWaiting());
    QCoreApplication::processEvents();
    QVERIFY(!reply());
    QCOMPARE(http->totalRequests(), 0);
    QCOMPARE(found.count(), 0);
}

void TestUpdateEngineBanner::noAnswerAsksTwiceThenGivesUp()
{
    // Short retries: the banner asks a second time no sooner than 150 ms, then gives up with no
    // third request.
    config->bannerRetryIntervalMs = 150;
    QElapsedTimer clock;
    clock.start();
    startBanner(QByteArray(), true);
    auto* banner = engine->findChild<Banner*>();
    QVERIFY(banner);
    QTRY_COMPARE(host->requests().size(), 2);
    QVERIFY(clock.elapsed() >= 150);
    QTRY_VERIFY(!banner->isWaiting());
    QCOMPARE(host->requests().size(), 2);
    QVERIFY(!reply());
}

void TestUpdateEngineBanner::announcedLengthIsLimited_data()
{
    QTest::addColumn<int>("announced");
    QTest::addColumn<bool>("accepted");
    // The limit is inclusive: 270000 bytes pass and one more fails.
    QTest::newRow("270000 bytes") << 270000 << true;
    QTest::newRow("270001 bytes") << 270001 << false;
}

void TestUpdateEngineBanner::announcedLengthIsLimited()
{
    QFETCH(int, announced);
    QFETCH(bool, accepted);
    // The header alone must decide: the server holds the body back until told.
    QByteArray body = pngOfSize(QSize(468, 60));
    // Pads the PNG with zero bytes to the announced size, for example 270001 bytes in all, so
    // Content-Length alone carries the size.
    body.append(QByteArray(announced - body.size(), '\0'));
    http->setReply("/b.png", FaultHttpServer::Reply::stall(body, 0));
    QSignalSpy found(engine, &UpdateEngine::bannerFound);
    QSignalSpy wentAway(http, &FaultHttpServer::clientWentAway);
    startBanner((http->url("/b.png") + ",https://www.corvela.net/").toLatin1());

    QTRY_COMPARE(http->requestCount("/b.png"), 1);
    if (!accepted) {
        // Refused on the header alone: the connection is closed while the body is still held back.
        QTRY_COMPARE(wentAway.count(), 1);
        QTRY_VERIFY(!reply());
        QCOMPARE(found.count(), 0);
        return;
    }
    QTRY_COMPARE(http->stalledCount(), 1);
    // Once its header has come, the length is judged: not dropped while the body is held back.
    QTRY_VERIFY(reply() && reply()->header(QNetworkRequest::ContentLengthHeader).isValid());
    QVERIFY(reply()->isRunning());
    http->resumeStalled();
    QTRY_COMPARE(found.count(), 1);
    // An accepted body arrives whole, byte for byte.
    QCOMPARE(found.at(0).at(0).toByteArray().size(), 270000);
    QCOMPARE(found.at(0).at(0).toByteArray(), body);
}

void TestUpdateEngineBanner::bodyWithoutLengthIsLimited_data()
{
    QTest::addColumn<bool>("endless");
    QTest::addColumn<int>("size");
    QTest::newRow("270000 bytes") << false << 270000;
    QTest::newRow("270001 bytes") << false << 270001;
    QTest::newRow("endless") << true << 0;
}

void TestUpdateEngineBanner::bodyWithoutLengthIsLimited()
{
    QFETCH(bool, endless);
    QFETCH(int, size);
    const QByteArray body(size, 'x');
    // No Content-Length is sent, so only the bytes counted as they come can enforce the limit.
    http->setReply("/b.png", endless ? FaultHttpServer::Reply::endless() : FaultHttpServer::Reply::withoutLength(body));
    QSignalSpy found(engine, &UpdateEngine::bannerFound);
    QSignalSpy wentAway(http, &FaultHttpServer::clientWentAway);
    startBanner((http->url("/b.png") + ",https://www.corvela.net/").toLatin1());

    QTRY_COMPARE(http->requestCount("/b.png"), 1);
    // Up to 270000 unannounced bytes pass unchanged.
    if (!endless && size <= 270000) {
        QTRY_COMPARE(found.count(), 1);
        QCOMPARE(found.at(0).at(0).toByteArray(), body);
        return;
    }
    // Dropped once more than 270000 bytes have come: nothing reaches the window.
    QTRY_VERIFY(!reply());
    QCoreApplication::processEvents();
    QCOMPARE(found.count(), 0);
    // An endless body that was not dropped would keep its connection open for ever.
    if (endless)
        QTRY_COMPARE(wentAway.count(), 1);
}

void TestUpdateEngineBanner::errorPageStillReachesWindow()
{
    http->setReply("/b.png", FaultHttpServer::Reply::withStatus(404, "<html>not here</html>"));
    QSignalSpy found(engine, &UpdateEngine::bannerFound);
    startBanner((http->url("/b.png") + ",https://www.corvela.net/").toLatin1());
    QTRY_COMPARE(found.count(), 1);
    // The status is not checked: a 404 body reaches the window like a picture.
    QCOMPARE(found.at(0).at(0).toByteArray(), QByteArray("<html>not here</html>"));
}

void TestUpdateEngineBanner::secondAnswerReplacesRunningDownload()
{
    const QByteArray picture = pngOfSize(QSize(468, 60));
    http->setReply("/first.png", FaultHttpServer::Reply::stall(picture, 0));
    http->setReply("/second.png", FaultHttpServer::Reply::ok(picture));
    QSignalSpy found(engine, &UpdateEngine::bannerFound);
    QSignalSpy wentAway(http, &FaultHttpServer::clientWentAway);
    startBanner((http->url("/first.png") + ",https://www.corvela.net/first").toLatin1());
    QTRY_COMPARE(http->stalledCount(), 1);

    // Calls the answer handler by name, as a second answer while the first download is stalled.
    QVERIFY(QMetaObject::invokeMethod(engine, "onBannerFound", Q_ARG(QString, http->url("/second.png")),
                                      Q_ARG(QString, QStringLiteral("https://www.corvela.net/second"))));
    QTRY_COMPARE(found.count(), 1);
    QCOMPARE(found.at(0).at(1).toString(), QStringLiteral("https://www.corvela.net/second"));
    // The released download has closed its connection, so nothing of it can come any more.
    QTRY_COMPARE(wentAway.count(), 1);
    // The server reports which path's client left, and it is the first one.
    QCOMPARE(wentAway.at(0).at(0).toString(), QStringLiteral("/first.png"));
    http->resumeStalled();
    QCoreApplication::processEvents();
    QCOMPARE(found.count(), 1); // the released download never reports
}

void TestUpdateEngineBanner::getBannerDuringDownloadDoesNothing()
{
    http->setReply("/b.png", FaultHttpServer::Reply::stall(pngOfSize(QSize(468, 60)), 0));
    startBanner((http->url("/b.png") + ",https://www.corvela.net/").toLatin1());
    QTRY_COMPARE(http->stalledCount(), 1);
    QVERIFY(reply());
    // A download is running, so this call makes no second Banner and sends no second request.
    engine->getBanner();
    QCOMPARE(engine->findChildren<Banner*>().size(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(host->requests().size(), 1);
}

void TestUpdateEngineBanner::slowPictureIsDroppedAtItsDeadline_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("silent") << "silent";
    // Each byte would clear an idle time-out; the deadline counts from the request.
    QTest::newRow("dripping") << "dripping";
    QTest::newRow("in time") << "in time";
}

void TestUpdateEngineBanner::slowPictureIsDroppedAtItsDeadline()
{
    QFETCH(QString, kind);
    const QByteArray picture = pngOfSize(QSize(468, 60));
    if (kind == "silent")
        http->setReply("/b.png", FaultHttpServer::Reply::stall(picture, 10));
    else if (kind == "dripping")
        http->setReply("/b.png", FaultHttpServer::Reply::drip(picture, 20));
    else
        http->setReply("/b.png", FaultHttpServer::Reply::ok(picture));
    // The two slow kinds get a 400 ms deadline, and "in time" gets 60000 ms.
    engine->setBannerDeadline(kind == "in time" ? 60000 : 400);
    QSignalSpy found(engine, &UpdateEngine::bannerFound);
    QSignalSpy wentAway(http, &FaultHttpServer::clientWentAway);
    startBanner((http->url("/b.png") + ",https://www.corvela.net/").toLatin1());
    QTRY_COMPARE(http->requestCount("/b.png"), 1);
    // A fast reply may already have finished, so either a running reply or one found banner is
    // accepted.
    QVERIFY(reply() || found.count() == 1);

    if (kind == "in time") {
        QTRY_COMPARE(found.count(), 1);
        QCOMPARE(found.at(0).at(0).toByteArray(), picture);
        return;
    }
    QElapsedTimer clock;
    clock.start();
    QTRY_VERIFY_WITH_TIMEOUT(!reply(), 5000);
    QTRY_COMPARE(wentAway.count(), 1);
    QCOMPARE(found.count(), 0);
    // Fewer bytes sent than the picture holds proves the download was cut before it was complete.
    QVERIFY(http->bytesSent("/b.png") < picture.size());
    // The connection is closed: what is still queued is all that could come.
    QCoreApplication::processEvents();
    QCOMPARE(found.count(), 0);
}

void TestUpdateEngineBanner::repeatedAnswersLeadToOneDownload()
{
    // The host, or someone sending from its address, answers one request many times: only the
    // first answer is used, so the download is neither replaced nor started again.
    QUdpSocket hostSocket;
    // A socket that plays the host by hand, so it can send many answers to one request.
    QVERIFY(hostSocket.bind(QHostAddress::LocalHost, 0));
    config->bannerPort = hostSocket.localPort();
    const QByteArray picture = pngOfSize(QSize(468, 60));
    http->setReply("/first.png", FaultHttpServer::Reply::ok(picture));
    http->setReply("/other.png", FaultHttpServer::Reply::ok(picture));
    QSignalSpy found(engine, &UpdateEngine::bannerFound);
    engine->getBanner();
    QTRY_VERIFY(hostSocket.hasPendingDatagrams());
    const QNetworkDatagram request = hostSocket.receiveDatagram();
    // Each answer is a reply to the same request, so every one comes from the address and port the
    // banner asked.
    hostSocket.writeDatagram(request.makeReply((http->url("/first.png") + ",https://www.corvela.net/").toLatin1()));
    for (int i = 0; i < 20; ++i)
        hostSocket.writeDatagram(request.makeReply((http->url("/other.png") + ",https://evil.example/").toLatin1()));
    QTRY_COMPARE(found.count(), 1);
    auto* banner = engine->findChild<Banner*>();
    QVERIFY(banner);
    QVERIFY(BannerProbe::datagramsTaken(*banner));
    QCoreApplication::processEvents();
    QCOMPARE(found.count(), 1);
    // After the rest are processed, still only the first answer counts: its page is used, and no
    // request reaches the other picture.
    QCOMPARE(found.at(0).at(1).toString(), QStringLiteral("https://www.corvela.net/"));
    QCOMPARE(http->requestCount("/first.png"), 1);
    QCOMPARE(http->requestCount("/other.png"), 0);
}

QTEST_GUILESS_MAIN(TestUpdateEngineBanner)
#include "tst_updateenginebanner.moc"
