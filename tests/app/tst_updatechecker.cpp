#include <QtTest>

#include <QRandomGenerator>

#include <atomic>
#include <thread>

#include "app/updatechecker.h"
#include "support/otheruser.h"
#include "support/udpresponder.h"

class TestUpdateChecker : public QObject
{
    Q_OBJECT

private slots:
    void reply_data();
    void reply();
    void noReplyGivesUp();
    void unresolvableHostFails();
    void randomRepliesGiveExactlyTheirPieces();
    void answerOfAnotherUserIsIgnored();
};

// Each row gives the datagram the responder sends and the three versions expected from it. Empty
// pieces are dropped before assignment, so "12,,14" yields beta "14" and an empty alpha.
void TestUpdateChecker::reply_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("stable");
    QTest::addColumn<QString>("beta");
    QTest::addColumn<QString>("alpha");

    QTest::newRow("12,13,14") << QByteArray("12,13,14") << "12" << "13" << "14";
    QTest::newRow("12,,14") << QByteArray("12,,14") << "12" << "14" << "";
    QTest::newRow("12") << QByteArray("12") << "12" << "" << "";
    QTest::newRow("leading and trailing commas") << QByteArray(",,7,8,") << "7" << "8" << "";
    QTest::newRow("extra pieces ignored") << QByteArray("1,2,3,4,5") << "1" << "2" << "3";
    QTest::newRow("empty datagram") << QByteArray() << "" << "" << "";
    // The explicit size of 6 keeps the embedded zero byte in the array; parsing stops there, so
    // ",9" never counts.
    QTest::newRow("stops at zero byte") << QByteArray("5,6\0,9", 6) << "5" << "6" << "";
    // The answer is 32 bytes and only the first 31 are used, so the third piece loses its last
    // digit.
    QTest::newRow("longer than 31 bytes is cut")
        << QByteArray("1234567890,1234567890,1234567890") << "1234567890" << "1234567890" << "123456789";
}

void TestUpdateChecker::reply()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, stable);
    QFETCH(QString, beta);
    QFETCH(QString, alpha);

    UdpResponder server(answer);
    QVERIFY(server.isListening());
    UpdateChecker checker(QStringLiteral("127.0.0.1"), server.port(), 2000);
    QVERIFY(checker.checkUpdate());
    QCOMPARE(QString::fromStdString(checker.getClientStableVersion()), stable);
    QCOMPARE(QString::fromStdString(checker.getClientBetaVersion()), beta);
    QCOMPARE(QString::fromStdString(checker.getClientAlphaVersion()), alpha);
    // Exactly one request is expected: two bytes, '2' then a zero byte, which the size argument
    // keeps.
    QCOMPARE(server.requests(), QList<QByteArray>() << QByteArray("2\0", 2));
}

void TestUpdateChecker::noReplyGivesUp()
{
    // The second argument makes the responder record requests without answering, so checkUpdate
    // has to wait out the 150 ms timeout.
    UdpResponder silent(QByteArray(), true);
    UpdateChecker checker(QStringLiteral("127.0.0.1"), silent.port(), 150);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!checker.checkUpdate());
    // This allows 10 ms of slack below the timeout, and a single request shows there was no retry.
    QVERIFY(timer.elapsed() >= 140);
    QCOMPARE(silent.requests().size(), 1);
    QVERIFY(checker.getClientStableVersion().empty());
}

void TestUpdateChecker::unresolvableHostFails()
{
    // A numeric address outside IPv4 syntax cannot resolve for AF_INET; no lookup leaves the machine.
    UpdateChecker checker(QStringLiteral("::1"), 17384, 100);
    QVERIFY(!checker.checkUpdate());
}

// What a reply must give: the first 31 bytes, up to a zero byte, split at commas, empty pieces
// dropped; the first three pieces are the versions.
static QList<QByteArray> expectedPieces(const QByteArray& datagram)
{
    QByteArray text = datagram.left(31);
    const int zero = text.indexOf('\0');
    if (zero >= 0)
        text.truncate(zero);
    QList<QByteArray> pieces;
    for (const QByteArray& piece : text.split(','))
        if (!piece.isEmpty())
            pieces << piece;
    // Padding to three and taking mid(0, 3) mirror the checker's rule. For example, ",,7,8," gives
    // pieces 7 and 8 plus one empty alpha.
    while (pieces.size() < 3)
        pieces << QByteArray();
    return pieces.mid(0, 3);
}

static QByteArray randomReply(QRandomGenerator& random)
{
    // Mostly the reply's own alphabet, so that pieces, separators and zero bytes all occur.
    static const QByteArray alphabet("0123456789,,,,,\0\0 -+xZ\xff\x80", 25);
    // Lengths 0 to 47 cover the empty datagram and replies past the 31-byte cut. One byte in four
    // is drawn from all 256 values instead of the alphabet.
    QByteArray datagram(random.bounded(0, 48), Qt::Uninitialized);
    for (char& c : datagram)
        c = random.bounded(4) == 0 ? char(random.bounded(256)) : alphabet.at(random.bounded(int(alphabet.size())));
    return datagram;
}

void TestUpdateChecker::randomRepliesGiveExactlyTheirPieces()
{
    UdpResponder server(QByteArray("1,2,3"));
    QVERIFY(server.isListening());
    // The fixed seed gives the same 3000 datagrams on every run, and the hex dump in each QVERIFY2
    // names a failing one.
    QRandomGenerator random(20261212);
    for (int i = 0; i < 3000; ++i) {
        const QByteArray datagram = randomReply(random);
        server.setReply(datagram);
        // A fresh checker per datagram keeps earlier versions out of the comparison, while
        // setReply changes what the one responder answers.
        UpdateChecker checker(QStringLiteral("127.0.0.1"), server.port(), 2000);
        QVERIFY2(checker.checkUpdate(), datagram.toHex().constData());
        const QList<QByteArray> pieces = expectedPieces(datagram);
        const QList<QByteArray> got { QByteArray::fromStdString(checker.getClientStableVersion()),
                                      QByteArray::fromStdString(checker.getClientBetaVersion()),
                                      QByteArray::fromStdString(checker.getClientAlphaVersion()) };
        QVERIFY2(got == pieces, datagram.toHex().constData());
    }
    QCOMPARE(server.requests().size(), 3000);
}

// Another local user sees which UDP port waits for the answer (ss, /proc/net/udp) and answers
// first, from a port of its own, with an old version.
void TestUpdateChecker::answerOfAnotherUserIsIgnored()
{
    const QString unavailable = OtherUser::unavailableReason();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    UdpResponder host(QByteArray(), true);
    QVERIFY(host.isListening());
    UpdateChecker checker(QStringLiteral("127.0.0.1"), host.port(), 10000);
    std::atomic<bool> answered { false };
    // checkUpdate blocks until it gets an answer or reaches the 10 s timeout. It therefore runs on
    // its own thread while this thread drives the responder, and the atomic carries its result
    // back.
    std::thread asking([&] { answered = checker.checkUpdate(); });
    // The guard joins the thread on every exit, including the early return of a failed QTRY or
    // QCOMPARE. Destroying a joinable std::thread would call std::terminate.
    struct Joiner {
        std::thread& thread;
        ~Joiner() { thread.join(); } // also when a check below fails
    } joiner { asking };

    // The recorded request reveals the local port on which the checker waits for its answer.
    QTRY_COMPARE(host.requestPorts().size(), 1);
    const unsigned short waiting = host.requestPorts().first();
    const QString spoof = QStringLiteral(
        "import socket, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.sendto(b'1,1,1', ('127.0.0.1', int(sys.argv[1])))\n");
    const int spoofed = OtherUser::run(spoof, { QString::number(waiting) });
    // Only now does the host answer: the forged datagram is there first.
    QVERIFY(host.sendTo(waiting, QByteArray("5,6,7")));
    QTRY_VERIFY(answered.load());
    QCOMPARE(spoofed, 0);
    // Stable "5" and alpha "7" come from the host's reply, so the earlier "1,1,1" from another
    // port was discarded.
    QCOMPARE(QString::fromStdString(checker.getClientStableVersion()), QStringLiteral("5"));
    QCOMPARE(QString::fromStdString(checker.getClientAlphaVersion()), QStringLiteral("7"));
}

QTEST_GUILESS_MAIN(TestUpdateChecker)
#include "tst_updatechecker.moc"
