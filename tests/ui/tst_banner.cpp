/*
 * Exercises Banner over real UDP sockets on loopback. A two-byte request goes to the set target,
 * the reply is split on commas, and bannerFound fires only when there are exactly two fields.
 * Tests set the retry interval and watch isWaiting() to tell an answer from a time-out: a resend
 * after one interval, then giving up after another. UdpResponder records requests and sends a set
 * reply. BannerProbe calls are awaited before any check that something did not happen.
 * decodePicture is tested apart from the network, both for which data it turns into an image and
 * for leaving QImageReader's allocation limit as it found it.
 */
#include <QtTest>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QUdpSocket>

#include "support/bannerprobe.h"
#include "support/udpresponder.h"
#include "ui/banner.h"

// The banner lookup against real UDP sockets on loopback.
class TestBanner : public QObject
{
    Q_OBJECT

private slots:
    void answerIsSplitIntoTwoFields_data();
    void answerIsSplitIntoTwoFields();
    void noAnswerGivesSecondRequestThenGivesUp();
    void hostWithoutIpv4AddressGetsNoRequest_data();
    void hostWithoutIpv4AddressGetsNoRequest();
    void randomAnswersAreTakenOnlyWithTwoFields();
    void onlyTheFirstAnswerOfTheAskedHostIsUsed_data();
    void onlyTheFirstAnswerOfTheAskedHostIsUsed();
    void answerAfterGivingUpIsIgnored();
    void pictureIsDecodedOnlyAsPngJpegOrGif_data();
    void pictureIsDecodedOnlyAsPngJpegOrGif();
    void pictureHeaderCannotClaimMoreThanTheLimit();
};

void TestBanner::answerIsSplitIntoTwoFields_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("bannerUrl");
    QTest::addColumn<QString>("clickUrl");
    QTest::newRow("picture and page") << QByteArray("http://127.0.0.1:8/b.png,https://www.corvela.net/news") << true
                                      << "http://127.0.0.1:8/b.png" << "https://www.corvela.net/news";
    // Empty fields still make two fields, so the signal fires with an empty URL.
    QTest::newRow("empty picture field") << QByteArray(",https://www.corvela.net/") << true << ""
                                         << "https://www.corvela.net/";
    QTest::newRow("empty page field") << QByteArray("http://127.0.0.1:8/b.png,") << true << "http://127.0.0.1:8/b.png"
                                      << "";
    QTest::newRow("three fields") << QByteArray("http://a/b.png,http://c/,x") << false << "" << "";
    QTest::newRow("no comma") << QByteArray("http://a/b.png") << false << "" << "";
    QTest::newRow("empty answer") << QByteArray() << false << "" << "";
    // 9 + 1100 = 1109 bytes come before the comma, so the first 1024 bytes hold no comma and only
    // one field.
    QTest::newRow("cut at 1024 bytes") << QByteArray("http://a/" + QByteArray(1100, 'x') + ",http://c/") << false << ""
                                       << "";
}

void TestBanner::answerIsSplitIntoTwoFields()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, found);
    QFETCH(QString, bannerUrl);
    QFETCH(QString, clickUrl);

    // Replies with the row's answer to each request it receives and keeps the requests it saw.
    UdpResponder host(answer);
    QVERIFY(host.isListening());
    Banner banner(nullptr);
    banner.setTarget(QStringLiteral("127.0.0.1"), host.port());
    banner.setRetryInterval(60000); // an answer, not a time-out, must end the waiting
    QSignalSpy spy(&banner, &Banner::bannerFound);
    banner.run();

    QTRY_COMPARE(host.requests().size(), 1);
    // The request is these two bytes whatever the answer will be.
    QCOMPARE(host.requests().first(), QByteArray("\x01\x01", 2));
    // Waiting ends on every reply, including one that is rejected for its field count.
    QTRY_VERIFY(!banner.isWaiting());
    QCOMPARE(spy.count(), found ? 1 : 0);
    if (found) {
        QCOMPARE(spy.at(0).at(0).toString(), bannerUrl);
        QCOMPARE(spy.at(0).at(1).toString(), clickUrl);
    }
    // With the timer stopped no second request can follow.
    QCOMPARE(host.requests().size(), 1);
}

void TestBanner::noAnswerGivesSecondRequestThenGivesUp()
{
    const int period = 200;
    // Set up so that the banner gets no reply, and only time-outs drive it.
    UdpResponder host(QByteArray(), true);
    Banner banner(nullptr);
    banner.setTarget(QStringLiteral("127.0.0.1"), host.port());
    banner.setRetryInterval(period);
    QSignalSpy spy(&banner, &Banner::bannerFound);
    QElapsedTimer clock;
    clock.start();
    banner.run();

    QTRY_COMPARE(host.requests().size(), 1);
    QVERIFY(banner.isWaiting());
    QTRY_COMPARE(host.requests().size(), 2);
    // The resend comes no sooner than one retry interval after run().
    QVERIFY(clock.elapsed() >= period);
    QCOMPARE(host.requests().at(1), QByteArray("\x01\x01", 2));
    QVERIFY(banner.isWaiting());
    QTRY_VERIFY(!banner.isWaiting());
    // The banner gives up after a second interval without a third request.
    QVERIFY(clock.elapsed() >= 2 * period);
    QCOMPARE(host.requests().size(), 2);
    QCOMPARE(spy.count(), 0);
}

void TestBanner::hostWithoutIpv4AddressGetsNoRequest_data()
{
    QTest::addColumn<QString>("hostName");
    QTest::newRow("only an IPv6 address") << "::1";
    QTest::newRow("unresolvable") << "no-such-host.invalid";
}

void TestBanner::hostWithoutIpv4AddressGetsNoRequest()
{
    QFETCH(QString, hostName);
    // Listening on ::1 where there is one, so that a request sent there would be seen.
    QUdpSocket host;
    // Binding may fail where there is no IPv6 loopback; only the "::1" row needs it.
    const bool listening = host.bind(QHostAddress::LocalHostIPv6, 0);
    if (!listening && hostName == QLatin1String("::1"))
        QSKIP("no IPv6 loopback here");
    Banner banner(nullptr);
    // When nothing is bound, port 9 is used so the target is still complete.
    banner.setTarget(hostName, listening ? host.localPort() : 9);
    banner.setRetryInterval(60000);
    QSignalSpy spy(&banner, &Banner::bannerFound);
    banner.run();
    // Waits until the name lookup has been handled, so the checks below are not made too early.
    QVERIFY(BannerProbe::lookupDone(hostName));
    // Lets any datagram the banner might have sent be delivered before checking that none arrived.
    QCoreApplication::processEvents();
    QVERIFY(!host.hasPendingDatagrams());
    QVERIFY(!banner.isWaiting());
    QCOMPARE(spy.count(), 0);
}

static QByteArray randomAnswer(QRandomGenerator& random)
{
    // Fields of random bytes without commas, joined by zero to three commas; some answers are
    // longer than the 1024 bytes that are read.
    const int commas = QList<int> { 0, 1, 1, 1, 2, 3 }.at(random.bounded(6));
    // One draw in eight allows fields of up to 699 bytes, and with several fields such answers can
    // pass the 1024 bytes that are read.
    const int longest = random.bounded(8) == 0 ? 700 : 60;
    QByteArray answer;
    for (int field = 0; field <= commas; ++field) {
        if (field > 0)
            answer += ',';
        const int size = random.bounded(0, longest);
        for (int i = 0; i < size; ++i) {
            const char c = char(random.bounded(256));
            // Commas inside a field become 'c', so the number of fields is always the number of
            // commas plus one.
            answer += c == ',' ? 'c' : c;
        }
    }
    return answer;
}

void TestBanner::randomAnswersAreTakenOnlyWithTwoFields()
{
    UdpResponder host(QByteArray("a,b"));
    QVERIFY(host.isListening());
    Banner banner(nullptr);
    banner.setTarget(QStringLiteral("127.0.0.1"), host.port());
    banner.setRetryInterval(60000); // only answers end the waiting here
    QSignalSpy spy(&banner, &Banner::bannerFound);
    banner.run();
    // The first run is completed before the loop, so each iteration starts with the banner idle.
    QTRY_COMPARE(spy.count(), 1);
    QVERIFY(!banner.isWaiting());
    spy.clear();

    QRandomGenerator random(4711);
    int taken = 0;
    for (int i = 0; i < 2000; ++i) {
        const QByteArray answer = randomAnswer(random);
        host.setReply(answer);
        // Calls sendRequest directly, so each iteration earns exactly one new request and one
        // reply.
        banner.sendRequest();
        QVERIFY(banner.isWaiting());
        QDeadlineTimer deadline(5000);
        // Processes events in steps of at most 50 ms for up to 5 s, until the reply has been
        // handled.
        while (banner.isWaiting() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        QVERIFY2(!banner.isWaiting(), answer.toHex().constData());

        // Mirrors the banner's reading: only the first 1024 bytes count, and the answer is taken
        // with exactly two fields.
        const QList<QByteArray> fields = answer.left(1024).split(',');
        if (fields.size() == 2) {
            ++taken;
            QVERIFY2(spy.count() == 1, answer.toHex().constData());
            // Each byte is expected to map to one character, as in Latin-1.
            QCOMPARE(spy.at(0).at(0).toString(), QString::fromLatin1(fields.at(0)));
            QCOMPARE(spy.at(0).at(1).toString(), QString::fromLatin1(fields.at(1)));
        } else {
            QVERIFY2(spy.isEmpty(), answer.toHex().constData());
        }
        spy.clear();
    }
    // One request from the initial run plus one for each of the 2000 iterations; the timer never
    // resent anything.
    QCOMPARE(host.requests().size(), 2001);
    QVERIFY(taken > 500); // the answers really were of both kinds
}

// Only the asked host may answer, and only once per request: a stranger's datagram on the banner's
// port, and what the host sends after its first answer, are not answers.
void TestBanner::onlyTheFirstAnswerOfTheAskedHostIsUsed_data()
{
    QTest::addColumn<bool>("strangerFirst"); // a stranger's answer reaches the banner's port first
    QTest::addColumn<int>("repeats");        // answers the host sends after its first one
    QTest::newRow("stranger answers before the host") << true << 0;
    QTest::newRow("host answers in a burst") << false << 10;
}

void TestBanner::onlyTheFirstAnswerOfTheAskedHostIsUsed()
{
    QFETCH(bool, strangerFirst);
    QFETCH(int, repeats);
    QUdpSocket host;
    QVERIFY(host.bind(QHostAddress::LocalHost, 0));
    QUdpSocket stranger;
    QVERIFY(stranger.bind(QHostAddress::LocalHost, 0));
    Banner banner(nullptr);
    banner.setTarget(QStringLiteral("127.0.0.1"), host.localPort());
    banner.setRetryInterval(60000);
    QSignalSpy spy(&banner, &Banner::bannerFound);
    banner.run();
    // The raw socket receives the banner's request so the test can reply from the right address or
    // from the stranger.
    QTRY_VERIFY(host.hasPendingDatagrams());
    const QNetworkDatagram request = host.receiveDatagram();
    QCOMPARE(request.data(), QByteArray("\x01\x01", 2));

    if (strangerFirst)
        stranger.writeDatagram("http://127.0.0.1:9/evil.png,http://127.0.0.1:9/", request.senderAddress(),
                               quint16(request.senderPort()));
    // makeReply answers from the address and port the request was sent to.
    host.writeDatagram(request.makeReply("http://127.0.0.1:8/first.png,https://www.corvela.net/"));
    for (int i = 0; i < repeats; ++i)
        host.writeDatagram(request.makeReply("http://127.0.0.1:9/more.png,https://evil.example/"));
    QTRY_COMPARE(spy.count(), 1);
    // Once the queued datagrams have been handled, the stranger's datagram and the repeats must
    // not have added any signal.
    QVERIFY(BannerProbe::datagramsTaken(banner));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("http://127.0.0.1:8/first.png"));
    QCOMPARE(spy.at(0).at(1).toString(), QStringLiteral("https://www.corvela.net/"));
    QVERIFY(!banner.isWaiting());

    // A new request earns one new answer.
    banner.sendRequest();
    QTRY_VERIFY(host.hasPendingDatagrams());
    const QNetworkDatagram second = host.receiveDatagram();
    host.writeDatagram(second.makeReply("http://127.0.0.1:8/second.png,https://www.corvela.net/"));
    // A second reply to the same request is ignored just as the first round's repeats were.
    host.writeDatagram(second.makeReply("http://127.0.0.1:9/more.png,https://evil.example/"));
    QTRY_COMPARE(spy.count(), 2);
    QVERIFY(BannerProbe::datagramsTaken(banner));
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("http://127.0.0.1:8/second.png"));
}

void TestBanner::answerAfterGivingUpIsIgnored()
{
    QUdpSocket host;
    QVERIFY(host.bind(QHostAddress::LocalHost, 0));
    Banner banner(nullptr);
    banner.setTarget(QStringLiteral("127.0.0.1"), host.localPort());
    // A short interval makes the banner give up quickly; the request it sends is left unanswered.
    banner.setRetryInterval(50);
    QSignalSpy spy(&banner, &Banner::bannerFound);
    banner.run();
    QTRY_VERIFY(host.hasPendingDatagrams());
    const QNetworkDatagram request = host.receiveDatagram();
    // The reply is sent only after the banner has given up.
    QTRY_VERIFY(!banner.isWaiting());
    host.writeDatagram(request.makeReply("http://127.0.0.1:8/late.png,https://www.corvela.net/"));
    // Waits until the late reply has been taken, so the count below covers it.
    QVERIFY(BannerProbe::datagramsTaken(banner));
    QCOMPARE(spy.count(), 0);
}

static QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // If the format cannot be written, bytes stays empty, and such a row would be refused like the
    // "empty" row.
    image.save(&buffer, format);
    return bytes;
}

static QImage filled(const QSize& size)
{
    // A single colour compresses to few bytes, so large pictures stay small as encoded data.
    QImage image(size, QImage::Format_RGB32);
    image.fill(qRgb(0xd8, 0x6a, 0x1c));
    return image;
}

void TestBanner::pictureIsDecodedOnlyAsPngJpegOrGif_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QSize>("size"); // invalid: refused
    // A banner of 468 x 60 pixels is used for the accepted and refused formats alike.
    const QSize banner(468, 60);
    QTest::newRow("png") << encoded(filled(banner), "PNG") << banner;
    QTest::newRow("jpeg") << encoded(filled(banner), "JPEG") << banner;
    // Qt writes no GIF; this one, of 2 x 1 red pixels, was made with ImageMagick.
    QTest::newRow("gif") << QByteArray::fromHex("47494638396102000100f00000ff000000000021f90400000000002c000000"
                                                "0002000100000202040a003b")
                         << QSize(2, 1);
    // These formats can be read by the toolkit but are refused by the banner; the check below
    // confirms that they decode.
    QTest::newRow("bmp") << encoded(filled(banner), "BMP") << QSize();
    QTest::newRow("ppm") << encoded(filled(banner), "PPM") << QSize();
    QTest::newRow("xpm") << encoded(filled(QSize(4, 4)), "XPM") << QSize();
    QTest::newRow("ico") << encoded(filled(QSize(32, 32)), "ICO") << QSize();
    QTest::newRow("svg text") << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"468\" height=\"60\"/>")
                              << QSize();
    QTest::newRow("html error page") << QByteArray("<html>not here</html>") << QSize();
    QTest::newRow("empty") << QByteArray() << QSize();
    QTest::newRow("png cut in half") << encoded(filled(banner), "PNG").left(60) << QSize();
    // A big plain picture compresses to a few kilobytes and would need 8 MB decoded.
    QTest::newRow("png of 2000 x 1000") << encoded(filled(QSize(2000, 1000)), "PNG") << QSize();
    // 1000 x 1000 is accepted; at 4 bytes per pixel that is 4,000,000 bytes, half of the refused
    // 2000 x 1000.
    QTest::newRow("png of 1000 x 1000") << encoded(filled(QSize(1000, 1000)), "PNG") << QSize(1000, 1000);
}

void TestBanner::pictureIsDecodedOnlyAsPngJpegOrGif()
{
    QFETCH(QByteArray, data);
    QFETCH(QSize, size);
    // Saved so the test can check that decodePicture restores the global limit it changes.
    const int limitBefore = QImageReader::allocationLimit();
    const QImage image = Banner::decodePicture(data);
    // A null QImage has size 0 x 0, which is what refused rows expect.
    QCOMPARE(image.size(), size.isValid() ? size : QSize(0, 0));
    // Every refused row is a picture the toolkit would have shown, or plain garbage.
    if (!size.isValid() && !data.startsWith("<") && !data.isEmpty() && !data.startsWith("\x89PNG"))
        QVERIFY(!QImage::fromData(data).isNull());
    QCOMPARE(image.isNull(), !size.isValid());
    // The decoder's limit is the banner's only while it decodes.
    QCOMPARE(QImageReader::allocationLimit(), limitBefore);
}

void TestBanner::pictureHeaderCannotClaimMoreThanTheLimit()
{
    // A PNG whose header claims 30000 x 30000 pixels (3.6 GB decoded) over a few bytes of data:
    // refused before anything is allocated for it.
    QByteArray png = encoded(filled(QSize(8, 8)), "PNG");
    // The chunk type sits at offset 12, after the 8-byte PNG signature and the 4-byte chunk
    // length.
    QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
    // 17 bytes are the 4-byte type plus the 13 data bytes, the span that the chunk's CRC covers.
    QByteArray header = png.mid(12, 17);
    const quint32 side = 30000;
    // Width and height follow the type at offsets 4 and 8 of this slice, each stored big-endian.
    for (int at : { 4, 8 }) {
        header[at] = char(side >> 24);
        header[at + 1] = char(side >> 16);
        header[at + 2] = char(side >> 8);
        header[at + 3] = char(side);
    }
    // The chunk's CRC-32 is made right again, so that only the size is wrong with this picture.
    quint32 crc = 0xffffffffu;
    for (char c : header) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xffffffffu;
    // The replacement has the same length, so the offsets of the following bytes do not move.
    png.replace(12, 17, header);
    for (int i = 0; i < 4; ++i)
        png[29 + i] = char(crc >> (24 - 8 * i));
    QBuffer buffer(&png);
    QImageReader reader(&buffer);
    // The reader accepts the header as claiming 30000 x 30000, so the refusal below is for size
    // and not for a broken file.
    QCOMPARE(reader.size(), QSize(30000, 30000));
    QCOMPARE(Banner::decodePicture(png), QImage());
}

QTEST_GUILESS_MAIN(TestBanner)
#include "tst_banner.moc"
