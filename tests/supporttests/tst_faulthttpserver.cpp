/*
 * Exercises the fault-injecting HTTP server through a real QNetworkAccessManager, one kind of
 * canned reply per test. init gives each test a fresh listening server and manager, and cleanup
 * drops the manager first, then the server. A test registers replies by path, fetches them with
 * get, and checks two things: what the client saw, and the server's own per-path counters for
 * requests and bytes sent, plus its counts of open, stalled and dripping connections.
 */
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

#include "support/faulthttpserver.h"

// The fault-injecting server is what the download tests stand on: check that each kind of
// answer reaches a Qt client as intended.
class TestFaultHttpServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void completeBody();
    void unknownPathIs404();
    void status_data();
    void status();
    void unauthorized();
    void repliesInTurnLastRepeats();
    void stallKeepsConnectionOpenUntilClientLeaves();
    void truncatedBodyIsAnError();
    void oversizedBodyIsCutAtAnnouncedLength();
    void slowBodyArrivesInSteps();
    void dripSendsOneByteAtATime();
    void feedStalledSendsOnlyWhatIsAskedFor();
    void endlessBodyRunsUntilAbort();
    void twoInstancesAreTwoMirrors();

private:
    // Redirects are left to the caller, so a 3xx answer reaches the test as itself instead of
    // being followed.
    QNetworkReply* get(const QString& url);

    std::unique_ptr<FaultHttpServer> server;
    std::unique_ptr<QNetworkAccessManager> manager;
};

void TestFaultHttpServer::init()
{
    server = std::make_unique<FaultHttpServer>();
    // listen takes no port. twoInstancesAreTwoMirrors shows that each instance gets a different
    // one.
    QVERIFY(server->listen());
    manager = std::make_unique<QNetworkAccessManager>();
}

void TestFaultHttpServer::cleanup()
{
    manager.reset();
    server.reset();
}

QNetworkReply* TestFaultHttpServer::get(const QString& url)
{
    QNetworkRequest request { QUrl(url) };
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return manager->get(request);
}

void TestFaultHttpServer::completeBody()
{
    server->setReply(QStringLiteral("/1/a.bin"), FaultHttpServer::Reply::ok("hello world"));
    QNetworkReply* reply = get(server->url(QStringLiteral("/1/a.bin")));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    // ok("hello world") announces its length, 11 bytes, in Content-Length.
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 11);
    QCOMPARE(reply->readAll(), QByteArray("hello world"));
    QCOMPARE(server->requestCount(QStringLiteral("/1/a.bin")), 1);
    QCOMPARE(server->bytesSent(QStringLiteral("/1/a.bin")), 11);
    delete reply;
}

void TestFaultHttpServer::unknownPathIs404()
{
    QNetworkReply* reply = get(server->url(QStringLiteral("/nothing")));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
    QCOMPARE(reply->error(), QNetworkReply::ContentNotFoundError);
    // A path with no registered reply still appears in requestedPaths, even though the answer is
    // 404.
    QCOMPARE(server->requestedPaths(), QStringList { QStringLiteral("/nothing") });
    delete reply;
}

void TestFaultHttpServer::status_data()
{
    QTest::addColumn<FaultHttpServer::Reply>("answer");
    QTest::addColumn<int>("status");
    QTest::newRow("404") << FaultHttpServer::Reply::withStatus(404) << 404;
    QTest::newRow("500") << FaultHttpServer::Reply::withStatus(500) << 500;
    // Port 1 is never contacted, because get uses the manual redirect policy.
    QTest::newRow("302") << FaultHttpServer::Reply::redirect(302, "http://127.0.0.1:1/elsewhere") << 302;
}

void TestFaultHttpServer::status()
{
    QFETCH(FaultHttpServer::Reply, answer);
    QFETCH(int, status);
    server->setReply(QStringLiteral("/f"), answer);
    QNetworkReply* reply = get(server->url(QStringLiteral("/f")));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    // A single request for each row confirms that the 302 was not followed.
    QCOMPARE(server->totalRequests(), 1);
    delete reply;
}

void TestFaultHttpServer::unauthorized()
{
    server->setReply(QStringLiteral("/f"), FaultHttpServer::Reply::unauthorized());
    QNetworkReply* reply = get(server->url(QStringLiteral("/f")));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->error(), QNetworkReply::AuthenticationRequiredError);
    delete reply;
}

void TestFaultHttpServer::repliesInTurnLastRepeats()
{
    // Replies are used in order, one per request, and the last one repeats: two entries give 500,
    // 200, 200 for three requests.
    server->setReplies(QStringLiteral("/f"), { FaultHttpServer::Reply::withStatus(500), FaultHttpServer::Reply::ok("a") });
    QList<int> statuses;
    for (int i = 0; i < 3; ++i) {
        QNetworkReply* reply = get(server->url(QStringLiteral("/f")));
        QTRY_VERIFY(reply->isFinished());
        statuses.append(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        delete reply;
    }
    QCOMPARE(statuses, (QList<int> { 500, 200, 200 }));
}

void TestFaultHttpServer::stallKeepsConnectionOpenUntilClientLeaves()
{
    // The stall reply sends 300 of its 1000 bytes and then holds the connection open without
    // ending the answer.
    server->setReply(QStringLiteral("/f"), FaultHttpServer::Reply::stall(QByteArray(1000, 's'), 300));
    QSignalSpy gone(server.get(), &FaultHttpServer::clientWentAway);
    QNetworkReply* reply = get(server->url(QStringLiteral("/f")));
    QTRY_COMPARE(reply->bytesAvailable(), 300);
    // The pause shows that the reply stays unfinished, not merely that it had not finished at the
    // moment the 300 bytes arrived.
    QTest::qWait(100);
    QVERIFY(!reply->isFinished());
    QCOMPARE(server->openConnections(), 1);
    reply->abort();
    delete reply;
    QTRY_COMPARE(gone.count(), 1);
    // clientWentAway carries the path of the request that was left.
    QCOMPARE(gone.at(0).at(0).toString(), QStringLiteral("/f"));
    QTRY_COMPARE(server->openConnections(), 0);
}

void TestFaultHttpServer::truncatedBodyIsAnError()
{
    // Only 400 of the 1000 bytes are sent before the connection ends, so the body is shorter than
    // announced and the client reports an error.
    server->setReply(QStringLiteral("/f"), FaultHttpServer::Reply::truncated(QByteArray(1000, 't'), 400));
    QNetworkReply* reply = get(server->url(QStringLiteral("/f")));
    QTRY_VERIFY(reply->isFinished());
    QVERIFY(reply->error() != QNetworkReply::NoError);
    QCOMPARE(server->bytesSent(QStringLiteral("/f")), 400);
    delete reply;
}

void TestFaultHttpServer::oversizedBodyIsCutAtAnnouncedLength()
{
    // The answer announces 1000 bytes but the server writes all 5000. The client keeps only the
    // announced 1000, while bytesSent counts everything written.
    server->setReply(QStringLiteral("/f"), FaultHttpServer::Reply::oversized(QByteArray(5000, 'o'), 1000));
    QNetworkReply* reply = get(server->url(QStringLiteral("/f")));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 1000);
    QCOMPARE(reply->readAll().size(), 1000);
    QCOMPARE(server->bytesSent(QStringLiteral("/f")), 5000);
    delete reply;
}

void TestFaultHttpServer::slowBodyArrivesInSteps()
{
    server->setReply(QStringLiteral("/f"), FaultHttpServer::Reply::slow(QByteArray(500, 'w'), 100, 20));
    QNetworkReply* reply = get(server->url(QStringLiteral("/f")));
    // The spy is attached right after get, before the event loop runs, so no readyRead signal is
    // missed.
    QSignalSpy readyRead(reply, &QNetworkReply::readyRead);
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    // The body arrives in parts, so a 500-byte answer gives at least three readyRead signals
    // instead of one.
    QVERIFY(readyRead.count() >= 3);
    QCOMPARE(reply->readAll(), QByteArray(500, 'w'));
    delete reply;
}

void TestFaultHttpServer::dripSendsOneByteAtATime()
{
    server->setReply(QStringLiteral("/f"), FaultHttpServer::Reply::drip("drip", 30));
    QSignalSpy dripped(server.get(), &FaultHttpServer::dripped);
    QNetworkReply* reply = get(server->url(QStringLiteral("/f")));
    QByteArray received;
    QList<int> sentAtEachByte;
    // The count is taken inside each dripped signal, which shows that bytesSent grows by exactly
    // one per signal: 1, 2, 3, 4 for "drip".
    connect(server.get(), &FaultHttpServer::dripped, this,
            [&] { sentAtEachByte.append(int(server->bytesSent(QStringLiteral("/f")))); });
    connect(reply, &QNetworkReply::readyRead, this, [&] { received += reply->readAll(); });
    // drippingCount is 1 while bytes are still trickling and drops back to 0 once the answer is
    // done.
    QTRY_COMPARE(server->drippingCount(), 1);
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(received, QByteArray("drip"));
    QCOMPARE(dripped.count(), 4);
    QCOMPARE(dripped.at(0).at(0).toString(), QStringLiteral("/f"));
    QCOMPARE(sentAtEachByte, (QList<int> { 1, 2, 3, 4 }));
    QCOMPARE(server->drippingCount(), 0);
    delete reply;
}

void TestFaultHttpServer::feedStalledSendsOnlyWhatIsAskedFor()
{
    // A stall with 0 sends nothing on its own, so the client receives only what the test feeds.
    server->setReply(QStringLiteral("/f"), FaultHttpServer::Reply::stall(QByteArray(1000, 'f'), 0));
    QNetworkReply* reply = get(server->url(QStringLiteral("/f")));
    QTRY_COMPARE(server->stalledCount(), 1);
    // feedStalled returns how many bytes it released. After 300 and then 650, 50 of the 1000 bytes
    // remain for resumeStalled.
    QCOMPARE(server->feedStalled(300), 300);
    QTRY_COMPARE(reply->bytesAvailable(), 300);
    // The pause shows that nothing beyond the fed 300 bytes arrives unasked.
    QTest::qWait(50);
    QCOMPARE(reply->bytesAvailable(), 300);
    QVERIFY(!reply->isFinished());
    QCOMPARE(server->feedStalled(650), 650);
    QTRY_COMPARE(reply->bytesAvailable(), 950);
    // The rest, and the end of the answer.
    server->resumeStalled();
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->readAll(), QByteArray(1000, 'f'));
    QCOMPARE(server->bytesSent(QStringLiteral("/f")), 1000);
    delete reply;
}

void TestFaultHttpServer::endlessBodyRunsUntilAbort()
{
    server->setReply(QStringLiteral("/f"), FaultHttpServer::Reply::endless());
    QSignalSpy gone(server.get(), &FaultHttpServer::clientWentAway);
    QNetworkReply* reply = get(server->url(QStringLiteral("/f")));
    qint64 received = 0;
    connect(reply, &QNetworkReply::readyRead, this, [&] { received += reply->readAll().size(); });
    // More than 4 MiB arrives while the reply is still unfinished, which shows the body has no
    // end.
    QTRY_VERIFY(received > 4 * 1024 * 1024);
    QVERIFY(!reply->isFinished());
    reply->abort();
    delete reply;
    QTRY_COMPARE(gone.count(), 1);
    // Once the client is gone the server must stop writing. The count taken here must not grow
    // during the next 100 ms.
    const qint64 total = server->bytesSent(QStringLiteral("/f"));
    QTest::qWait(100);
    QCOMPARE(server->bytesSent(QStringLiteral("/f")), total);
}

void TestFaultHttpServer::twoInstancesAreTwoMirrors()
{
    FaultHttpServer other;
    QVERIFY(other.listen());
    // Separate ports make the two instances separate mirrors, each with its own replies for the
    // same path.
    QVERIFY(other.port() != server->port());
    other.setReply(QStringLiteral("/f"), FaultHttpServer::Reply::ok("other"));
    server->setReply(QStringLiteral("/f"), FaultHttpServer::Reply::ok("first"));
    QNetworkReply* a = get(server->url(QStringLiteral("/f")));
    QNetworkReply* b = get(other.url(QStringLiteral("/f")));
    QTRY_VERIFY(a->isFinished() && b->isFinished());
    QCOMPARE(a->readAll(), QByteArray("first"));
    QCOMPARE(b->readAll(), QByteArray("other"));
    delete a;
    delete b;
}

QTEST_GUILESS_MAIN(TestFaultHttpServer)
#include "tst_faulthttpserver.moc"
