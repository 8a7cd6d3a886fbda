/*
 * Tests DownloadTaskSpecification, the single transfer of one remote path from a mirror pool to a
 * local file, against FaultHttpServer mirrors that can stall, truncate, send endlessly or answer
 * with any status. The tests drive the task with execute, userCanceled and reset, and call
 * timeTick by hand to simulate the clock, so that idle time-outs and the sliding speed window can
 * be hit at exact ticks. Along with the written file they check the pool: each mirror's use and
 * error counts, removal, the places that make extra downloads wait, and the messages of the task
 * and the pool. Local failures (write errors, an uncreatable file, a failing proxy) and probe
 * downloads must end the task without charging any mirror.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

#include "download/downloadtaskspecification.h"
#include "download/mirrors.h"
#include "support/downloadfixture.h"
#include "support/faulthttpserver.h"
#include "support/mirrorsini.h"
#include "support/spytexts.h"
#include "support/testfiles.h"

using Reply = FaultHttpServer::Reply;

// Test case on DownloadFixture, which supplies server, dir, manager, mirrors and makePool; every
// task made is kept in tasks so cleanup can delete it.
class TestDownloadTaskSpecification : public QObject, protected DownloadFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void downloadsFile();
    void stallTimesOutAndRestartsFromByteZero();
    void idleTicksCountOnlyWithoutData();
    void speedWindowCutsSlowTransfers_data();
    void speedWindowCutsSlowTransfers();
    void statusOtherThan200RemovesMirrorAtOnce_data();
    void statusOtherThan200RemovesMirrorAtOnce();
    void authenticationRequiredRemovesMirror();
    void failuresChargeOneErrorEach_data();
    void failuresChargeOneErrorEach();
    void retryMovesToAnotherMirror();
    void unknownSizeKeepsProgressAtZero();
    void knownSizeGivesProgressAndSpeed();
    void endlessBodyIsStoppedAndMirrorDropped();
    void endlessBodyOfUnknownSizeIsCapped();
    void tenthDownloadWaitsForAPlace();
    void droppedTransferWakesWaitingDownload();
    void userCancelDuringTransfer();
    void userCancelOfIdleTaskOnlyRecords();
    void cancelOrResetWhileWaitingEndsTheWait_data();
    void cancelOrResetWhileWaitingEndsTheWait();
    void localWriteFailureStopsAtOnce_data();
    void localWriteFailureStopsAtOnce();
    void uncreatableFileCancels();
    void proxyFailureStopsWithoutChargingMirrors_data();
    void proxyFailureStopsWithoutChargingMirrors();
    void emptyPoolCancels();
    void resetAfterFinishKeepsOtherPlaces();
    void probeFetchesFileQuietly();
    void probeFailureEndsQuietlyAndChargesNoMirror_data();
    void probeFailureEndsQuietlyAndChargesNoMirror();

private:
    DownloadTaskSpecification* makeTask(const QString& remotePath, long long expectedSize,
                                        const QString& localName = QStringLiteral("out.bin"));
    static QByteArray randomBytes(int size);

    QList<DownloadTaskSpecification*> tasks;
};

void TestDownloadTaskSpecification::init()
{
    // init starts a fresh fixture and the default server for each test; tests build their own pool
    // with makePool afterwards.
    QVERIFY(startDownloads(4242));
    QVERIFY(startServer());
}

void TestDownloadTaskSpecification::cleanup()
{
    // Tasks are deleted before stopDownloads so none outlives the manager and pool it points to.
    qDeleteAll(tasks);
    tasks.clear();
    stopDownloads();
}

// An absolute localName is used as it stands (a device or a prepared directory); a relative one is
// placed in the temporary directory. An expectedSize of -1 means the size is not known in advance.
DownloadTaskSpecification* TestDownloadTaskSpecification::makeTask(const QString& remotePath, long long expectedSize,
                                                                   const QString& localName)
{
    const QString local = QDir::isAbsolutePath(localName) ? localName : dir->filePath(localName);
    // The task is built with no parent; it is owned by tasks and deleted in cleanup.
    auto* task = new DownloadTaskSpecification(manager.get(), mirrors.get(), remotePath, local, expectedSize, nullptr, 1.0);
    tasks.append(task);
    return task;
}

QByteArray TestDownloadTaskSpecification::randomBytes(int size)
{
    // Another seed for every body, so that no two bodies of a test are alike.
    static quint32 seed = 0;
    // The static seed survives across test functions too, so bodies also differ between tests.
    return TestFiles::pattern(size, ++seed);
}

void TestDownloadTaskSpecification::downloadsFile()
{
    const QByteArray body = randomBytes(100000);
    // Replies sit under /5/ followed by the remote path, which is the request path the pool's
    // mirror URL leads to, as the final check of this test shows.
    server->setReply(QStringLiteral("/5/dir/file.bin"), Reply::ok(body));
    mirrors = makePool({ server->url(QStringLiteral("/")) });
    DownloadTaskSpecification* task = makeTask(QStringLiteral("dir/file.bin"), body.size());
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);

    task->execute();
    // execute only starts the transfer; the task is Running until the answer has been read.
    QCOMPARE(task->getState(), TaskSpecification::Running);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(canceled.count(), 0);
    QCOMPARE(task->getState(), TaskSpecification::Finished);
    QCOMPARE(task->getProgress(), 1.0);
    QCOMPARE(TestFiles::readFile(dir->filePath(QStringLiteral("out.bin"))), body);
    QCOMPARE(texts(messages), (QStringList { QStringLiteral("Downloading dir/file.bin"),
                                             QStringLiteral("Downloading dir/file.bin finished") }));
    // After finishing, the task has let go of its reply and closed its file.
    QVERIFY(!task->hasReply());
    QVERIFY(!task->isFileOpen());
    // Released, but the copy still names the mirror that served the file.
    QCOMPARE(mirrors->getEntries().at(0).useCount, 0);
    QCOMPARE(task->getMirror().name, QStringLiteral("mirror1"));
    QCOMPARE(server->requestedPaths(), QStringList { QStringLiteral("/5/dir/file.bin") });
}

void TestDownloadTaskSpecification::stallTimesOutAndRestartsFromByteZero()
{
    // The first answer stalls after 3000 bytes; the second, shorter one completes. Appending or
    // resuming would leave more than the second body in the file.
    const QByteArray first = randomBytes(8000);
    const QByteArray second = randomBytes(1200);
    // The first request gets the stalling reply and the second gets the short complete one, in
    // that order.
    server->setReplies(QStringLiteral("/5/f"), { Reply::stall(first, 3000), Reply::ok(second) });
    mirrors = makePool({ server->url(QStringLiteral("/")) });
    DownloadTaskSpecification* task = makeTask(QStringLiteral("f"), -1);
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy messages(task, &TaskSpecification::message);
    QSignalSpy gone(server.get(), &FaultHttpServer::clientWentAway);

    task->execute();
    // Wait until the stall point is reached, so every tick below counts as idle.
    QTRY_COMPARE(task->getBytesReceived(), qint64(3000));
    QCOMPARE(QFileInfo(dir->filePath(QStringLiteral("out.bin"))).size(), qint64(3000));

    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    // Fifteen silent ticks are tolerated: each one raises the idle count and the task still
    // reports itself downloading, without a new request or a time-out message.
    for (int tick = 1; tick <= 15; ++tick) {
        task->timeTick(done, total, speed, downloading);
        QVERIFY(downloading);
        QCOMPARE(task->getIdleTicks(), tick);
    }
    QCOMPARE(server->requestCount(QStringLiteral("/5/f")), 1);
    QVERIFY(!messages.contains({ QStringLiteral("file f timed out on mirror mirror1") }));

    // The sixteenth silent tick triggers the time-out: the task stops downloading, says so, drops
    // the connection, charges the mirror one error and starts again.
    task->timeTick(done, total, speed, downloading);
    QVERIFY(!downloading);
    QVERIFY(texts(messages).contains(QStringLiteral("file f timed out on mirror mirror1")));
    QTRY_COMPARE(gone.count(), 1);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(server->requestCount(QStringLiteral("/5/f")), 2);
    QCOMPARE(TestFiles::readFile(dir->filePath(QStringLiteral("out.bin"))), second);
    // The digest taken while writing covers the file as it is, not the abandoned first answer.
    QCOMPARE(task->getWrittenMd5(),
             QString::fromLatin1(QCryptographicHash::hash(second, QCryptographicHash::Md5).toHex()));
    // The time-out cost the mirror one error, and the place it held was given back after the retry
    // finished.
    QCOMPARE(mirrors->getEntries().at(0).errorCount, 1);
    QCOMPARE(mirrors->getEntries().at(0).useCount, 0);
}

void TestDownloadTaskSpecification::idleTicksCountOnlyWithoutData()
{
    const QByteArray body = randomBytes(6000);
    server->setReply(QStringLiteral("/5/f"), Reply::stall(body, 2000));
    mirrors = makePool({ server->url(QStringLiteral("/")) });
    DownloadTaskSpecification* task = makeTask(QStringLiteral("f"), body.size());
    QSignalSpy finished(task, &TaskSpecification::finished);

    task->execute();
    QTRY_COMPARE(task->getBytesReceived(), qint64(2000));
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    // Twelve silent ticks, fewer than the sixteen that trigger a time-out.
    for (int tick = 0; tick < 12; ++tick)
        task->timeTick(done, total, speed, downloading);
    QCOMPARE(task->getIdleTicks(), 12);

    // Data arriving clears the count: twelve more silent ticks would have been too many.
    server->resumeStalled();
    QTRY_COMPARE(finished.count(), 1);
    // Only one request was needed: twelve plus twelve silent ticks would have exceeded the limit,
    // but the data in between reset the count.
    QCOMPARE(task->getIdleTicks(), 0);
    QCOMPARE(server->requestCount(QStringLiteral("/5/f")), 1);
    QCOMPARE(TestFiles::readFile(dir->filePath(QStringLiteral("out.bin"))), body);

    // A finished task has no reply and counts nothing.
    task->timeTick(done, total, speed, downloading);
    QVERIFY(!downloading);
    QCOMPARE(task->getIdleTicks(), 0);
}

void TestDownloadTaskSpecification::speedWindowCutsSlowTransfers_data()
{
    // Bytes the mirror sends before each tick: a pattern that repeats, and a first tick apart.
    QTest::addColumn<QList<int>>("pattern");
    // Column order: the repeating per-tick pattern, the bytes before the first tick, and the tick
    // at which the transfer is cut.
    QTest::addColumn<int>("firstTick");
    QTest::addColumn<int>("cutAtTick"); // 0: still running after 90 ticks
    // The rows are built from the task's own window length and minimum, so they follow those
    // constants if they change.
    const int window = DownloadTaskSpecification::speedWindowTicks;
    const int minimum = int(DownloadTaskSpecification::minimumSpeed);
    // One byte in five ticks stays below the minimum for the window, so the cut comes as soon as
    // the window is full.
    QTest::newRow("one byte every five ticks") << QList<int> { 0, 0, 0, 0, 1 } << 0 << window;
    // A steady rate one byte below the minimum per tick is cut at the first full window, while
    // exactly the minimum is never cut.
    QTest::newRow("one byte below the minimum") << QList<int> { minimum - 1 } << minimum - 1 << window;
    QTest::newRow("at the minimum") << QList<int> { minimum } << minimum << 0;
    QTest::newRow("slow honest line, 2 KB/s") << QList<int> { 2048 } << 2048 << 0;
    QTest::newRow("bursts every ten ticks, enough on average") << QList<int> { 0, 0, 0, 0, 0, 0, 0, 0, 0, 1300 }
                                                                << 0 << 0;
    // The window slides: a fast start buys nothing once it has left the window.
    QTest::newRow("fast start, then a drip") << QList<int> { 0, 0, 0, 0, 1 } << 20000 << window + 1;
}

// Feeds the stalled reply byte by byte per tick, ticks the task by hand for up to 90 ticks and
// records the tick at which it stops downloading.
void TestDownloadTaskSpecification::speedWindowCutsSlowTransfers()
{
    QFETCH(QList<int>, pattern);
    QFETCH(int, firstTick);
    QFETCH(int, cutAtTick);
    const QByteArray body = randomBytes(300000);
    const QByteArray second = randomBytes(700);
    // The mirror sends exactly what the test feeds it; the retry gets a whole answer.
    server->setReplies(QStringLiteral("/5/f"), { Reply::stall(body, 0), Reply::ok(second) });
    mirrors = makePool({ server->url(QStringLiteral("/")) });
    DownloadTaskSpecification* task = makeTask(QStringLiteral("f"), -1);
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy messages(task, &TaskSpecification::message);

    task->execute();
    // Wait until the server holds the request, so no byte is sent before the loop feeds it.
    QTRY_COMPARE(server->stalledCount(), 1);
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    qint64 sent = 0;
    int cutAt = 0;
    for (int tick = 1; tick <= 90 && cutAt == 0; ++tick) {
        // Tick 1 uses firstTick; tick n after it uses pattern[(n - 1) % size], so with a
        // five-entry pattern tick 6 uses pattern[0] again.
        const int bytes = tick == 1 ? firstTick : pattern.at((tick - 1) % pattern.size());
        if (bytes > 0) {
            sent += server->feedStalled(bytes);
            // The tick must come only after every fed byte has arrived, otherwise the window would
            // see fewer bytes than the row intends.
            QVERIFY(QTest::qWaitFor([&] { return task->getBytesReceived() == sent; }, 5000));
        }
        task->timeTick(done, total, speed, downloading);
        // Slowness is what ends it here, never silence.
        QVERIFY(task->getIdleTicks() <= 10);
        if (!downloading) {
            cutAt = tick;
            // The retry starts a window of its own.
            QCOMPARE(task->getSpeedWindowFill(), 0);
        } else {
            // While running, the window fills by one per tick until it holds speedWindowTicks
            // entries, then slides.
            QCOMPARE(task->getSpeedWindowFill(), qMin(tick, DownloadTaskSpecification::speedWindowTicks));
        }
    }
    QCOMPARE(cutAt, cutAtTick);
    const QStringList lines = texts(messages);
    QVERIFY(!lines.contains(QStringLiteral("file f timed out on mirror mirror1")));
    if (cutAtTick == 0) {
        // A transfer that was never cut costs the mirror nothing and still completes the first,
        // long answer once it is released.
        QCOMPARE(mirrors->getEntries().at(0).errorCount, 0);
        QCOMPARE(server->requestCount(QStringLiteral("/5/f")), 1);
        server->resumeStalled();
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(TestFiles::readFile(dir->filePath(QStringLiteral("out.bin"))), body);
        return;
    }
    // An error of the mirror like any other: charged, and the file fetched again from byte 0.
    const int window = DownloadTaskSpecification::speedWindowTicks;
    int windowBytes = 0;
    // Sums exactly the last window ticks up to the cut; for the fast start cut at window + 1 the
    // sum runs from tick 2 and leaves out the 20000 bytes of tick 1.
    for (int tick = cutAtTick - window + 1; tick <= cutAtTick; ++tick)
        windowBytes += tick == 1 ? firstTick : pattern.at((tick - 1) % pattern.size());
    // The message reports the bytes seen in the window and the window's length as seconds.
    QVERIFY2(lines.contains(QStringLiteral("file f too slow on mirror mirror1: %1 bytes in %2 seconds")
                                .arg(windowBytes)
                                .arg(window)),
             qPrintable(lines.join('\n')));
    QCOMPARE(mirrors->getEntries().at(0).errorCount, 1);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(server->requestCount(QStringLiteral("/5/f")), 2);
    QCOMPARE(TestFiles::readFile(dir->filePath(QStringLiteral("out.bin"))), second);
    QCOMPARE(mirrors->getEntries().at(0).useCount, 0);
}

void TestDownloadTaskSpecification::statusOtherThan200RemovesMirrorAtOnce_data()
{
    // Each status, including redirections, is taken as a refusal by the mirror.
    QTest::addColumn<int>("status");
    QTest::newRow("404") << 404;
    QTest::newRow("302") << 302;
    QTest::newRow("301") << 301;
    QTest::newRow("500") << 500;
    QTest::newRow("403") << 403;
}

void TestDownloadTaskSpecification::statusOtherThan200RemovesMirrorAtOnce()
{
    QFETCH(int, status);
    // A redirection points at a server that would deliver the file: it must not be followed.
    FaultHttpServer elsewhere;
    QVERIFY(elsewhere.listen());
    elsewhere.setReply(QStringLiteral("/5/sub/f.dat"), Reply::ok("from elsewhere"));
    // Every answer carries a Location header pointing at the other server, so following it would
    // yield a 200 there.
    Reply answer = Reply::withStatus(status);
    answer.headers.append("Location: " + elsewhere.url(QStringLiteral("/5/sub/f.dat")).toLatin1());
    server->setReply(QStringLiteral("/5/sub/f.dat"), answer);
    // The mirror's URL has a /base/ prefix, so the request goes to /base/5/sub/f.dat; the pool is
    // given an error budget of 5 that a single answer must bypass.
    mirrors = makePool({ server->url(QStringLiteral("/base/")) }, 5);
    server->setReply(QStringLiteral("/base/5/sub/f.dat"), answer);
    DownloadTaskSpecification* task = makeTask(QStringLiteral("sub/f.dat"), 100);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    QSignalSpy poolMessages(mirrors.get(), &Mirrors::message);

    task->execute();
    QTRY_COMPARE(canceled.count(), 1);
    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    // One answer was enough, not the mirror's error budget.
    QCOMPARE(server->totalRequests(), 1);
    QCOMPARE(elsewhere.totalRequests(), 0);
    QVERIFY(mirrors->getEntries().isEmpty());
    const QString url = server->url(QStringLiteral("/base/5/sub/f.dat"));
    QCOMPARE(texts(messages), (QStringList { QStringLiteral("Downloading sub/f.dat"),
                                             QStringLiteral("%1 returned %2").arg(url).arg(status) }));
    QCOMPARE(texts(poolMessages), QStringList { QStringLiteral("There are no (more) known working mirrors available") });
    // The failed request leaves the task with no reply and no open file.
    QVERIFY(!task->hasReply());
    QVERIFY(!task->isFileOpen());
}

void TestDownloadTaskSpecification::authenticationRequiredRemovesMirror()
{
    server->setReply(QStringLiteral("/5/f"), Reply::unauthorized());
    mirrors = makePool({ server->url(QStringLiteral("/")) }, 5);
    DownloadTaskSpecification* task = makeTask(QStringLiteral("f"), -1);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy poolMessages(mirrors.get(), &Mirrors::message);

    task->execute();
    QTRY_COMPARE(canceled.count(), 1);
    QCOMPARE(server->totalRequests(), 1);
    QVERIFY(mirrors->getEntries().isEmpty());
    // The mirror goes at the first 401, not by using up its error budget, so the "failed too many
    // times" message must not appear.
    QVERIFY(!texts(poolMessages).contains(QStringLiteral("Mirror mirror1 failed too many times, removing")));
}

void TestDownloadTaskSpecification::failuresChargeOneErrorEach_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expectedText");
    // The truncated row checks no text: only the count of attempts and the pool's messages.
    QTest::newRow("truncated body") << "truncated" << QString();
    QTest::newRow("connection refused") << "refused" << QStringLiteral("Connection refused");
    QTest::newRow("unsupported scheme") << "ftp" << QStringLiteral("Protocol \"ftp\" is unknown");
}

void TestDownloadTaskSpecification::failuresChargeOneErrorEach()
{
    QFETCH(QString, kind);
    QFETCH(QString, expectedText);
    QString base = server->url(QStringLiteral("/"));
    if (kind == QLatin1String("truncated")) {
        server->setReply(QStringLiteral("/5/f"), Reply::truncated(randomBytes(5000), 1000));
    } else if (kind == QLatin1String("refused")) {
        // The server is destroyed when this block ends, so its port no longer accepts connections
        // by the time the task connects.
        FaultHttpServer closed;
        QVERIFY(closed.listen());
        base = closed.url(QStringLiteral("/"));
    } else {
        // An ftp URL on port 1: the request fails before any connection is made.
        base = QStringLiteral("ftp://127.0.0.1:1/");
    }
    mirrors = makePool({ base }, 2);
    DownloadTaskSpecification* task = makeTask(QStringLiteral("f"), 5000);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    QSignalSpy poolMessages(mirrors.get(), &Mirrors::message);

    task->execute();
    QTRY_COMPARE(canceled.count(), 1);
    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    // Budget 2: removed at the third error, so three attempts in all.
    const QStringList lines = texts(messages);
    // One "Downloading f" line plus one line per failed attempt, three attempts in all.
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.at(0), QStringLiteral("Downloading f"));
    if (!expectedText.isEmpty())
        QVERIFY2(lines.at(1).contains(expectedText), qPrintable(lines.at(1)));
    if (kind == QLatin1String("truncated"))
        QCOMPARE(server->requestCount(QStringLiteral("/5/f")), 3);
    QCOMPARE(texts(poolMessages), (QStringList { QStringLiteral("Mirror mirror1 failed too many times, removing"),
                                                 QStringLiteral("There are no (more) known working mirrors available") }));
}

void TestDownloadTaskSpecification::retryMovesToAnotherMirror()
{
    FaultHttpServer good;
    QVERIFY(good.listen());
    const QByteArray body = randomBytes(3000);
    server->setReply(QStringLiteral("/5/f"), Reply::withStatus(404));
    good.setReply(QStringLiteral("/5/f"), Reply::ok(body));
    // Two mirrors, the first always answering 404; the pool may choose either first.
    mirrors = makePool({ server->url(QStringLiteral("/")), good.url(QStringLiteral("/")) });
    DownloadTaskSpecification* task = makeTask(QStringLiteral("f"), body.size());
    QSignalSpy finished(task, &TaskSpecification::finished);

    task->execute();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(TestFiles::readFile(dir->filePath(QStringLiteral("out.bin"))), body);
    // The 404 mirror is asked at most once, and only if it happened to be chosen first; in that
    // case it is removed, otherwise both stay.
    QVERIFY(server->totalRequests() <= 1);
    QCOMPARE(good.totalRequests(), 1);
    // Mirrors are named in the order of their URLs, so the good server is mirror2.
    QCOMPARE(task->getMirror().name, QStringLiteral("mirror2"));
    QCOMPARE(mirrors->getEntries().size(), server->totalRequests() == 1 ? 1 : 2);
}

void TestDownloadTaskSpecification::unknownSizeKeepsProgressAtZero()
{
    const QByteArray body = randomBytes(7000);
    Reply stalled = Reply::stall(body, 4000);
    // With no announced length the task cannot compute a fraction, so progress stays at 0 until
    // the end.
    stalled.announcedLength = -1;
    server->setReply(QStringLiteral("/5/f"), stalled);
    mirrors = makePool({ server->url(QStringLiteral("/")) });
    DownloadTaskSpecification* task = makeTask(QStringLiteral("f"), -1);
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy progress(task, &TaskSpecification::updateProgress);

    task->execute();
    QTRY_COMPARE(task->getBytesReceived(), qint64(4000));
    QCOMPARE(task->getProgress(), 0.0);
    QCOMPARE(task->getExpectedSize(), qint64(-1));
    // The output values start at 9 so the test sees that timeTick overwrites each of them.
    quint64 done = 9, total = 9, speed = 9;
    bool downloading = false;
    task->timeTick(done, total, speed, downloading);
    QCOMPARE(done, quint64(4000));
    QCOMPARE(total, quint64(0));
    // With no size known, the total is reported as 0, and the speed is the bytes received since
    // the previous tick, here all 4000.
    QCOMPARE(speed, quint64(4000));
    QVERIFY(downloading);

    server->resumeStalled();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(TestFiles::readFile(dir->filePath(QStringLiteral("out.bin"))), body);
    // No intermediate values: nothing until the jump to the end.
    QCOMPARE(progress.count(), 1);
    QCOMPARE(progress.at(0).at(0).toDouble(), 1.0);
}

void TestDownloadTaskSpecification::knownSizeGivesProgressAndSpeed()
{
    const QByteArray body = randomBytes(1000);
    server->setReply(QStringLiteral("/5/f"), Reply::stall(body, 250));
    mirrors = makePool({ server->url(QStringLiteral("/")) });
    DownloadTaskSpecification* task = makeTask(QStringLiteral("f"), 1000);
    // Progress is scaled by the parent range: 250 of 1000 bytes gives 0.25 * 0.8 = 0.2.
    task->setParentProgressRange(0.8);
    QSignalSpy finished(task, &TaskSpecification::finished);

    task->execute();
    QTRY_COMPARE(task->getBytesReceived(), qint64(250));
    QCOMPARE(task->getProgress(), 0.25 * 0.8);

    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    task->timeTick(done, total, speed, downloading);
    QCOMPARE(done, quint64(250));
    QCOMPARE(total, quint64(1000));
    QCOMPARE(speed, quint64(250));
    QVERIFY(downloading);
    task->timeTick(done, total, speed, downloading);
    // No bytes arrived since the last tick, so the speed falls to 0.
    QCOMPARE(speed, quint64(0));

    server->resumeStalled();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(task->getProgress(), 0.8);
    task->timeTick(done, total, speed, downloading);
    QCOMPARE(done, quint64(1000));
    // The remaining 750 bytes arrived after the previous tick, so the last tick reports them as
    // the speed, and the finished task is no longer downloading.
    QCOMPARE(speed, quint64(750));
    QVERIFY(!downloading);
}

void TestDownloadTaskSpecification::endlessBodyIsStoppedAndMirrorDropped()
{
    FaultHttpServer good;
    QVERIFY(good.listen());
    const QByteArray body = randomBytes(1000);
    server->setReply(QStringLiteral("/5/f"), Reply::endless());
    good.setReply(QStringLiteral("/5/f"), Reply::ok(body));
    // The endless mirror is the only one at first, so it is certainly tried.
    mirrors = makePool({ server->url(QStringLiteral("/")) });
    DownloadTaskSpecification* task = makeTask(QStringLiteral("f"), body.size());
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    QSignalSpy gone(server.get(), &FaultHttpServer::clientWentAway);

    task->execute();
    QTRY_COMPARE(canceled.count(), 1);
    QTRY_COMPARE(gone.count(), 1);
    QVERIFY(mirrors->getEntries().isEmpty());
    QVERIFY(texts(messages).contains(
        QStringLiteral("%1 sent more than 1000 bytes, invalidating mirror").arg(server->url(QStringLiteral("/5/f")))));
    // The task stops writing at the expected size; nothing beyond 1000 bytes reaches the file.
    QVERIFY(QFileInfo(dir->filePath(QStringLiteral("out.bin"))).size() <= 1000);
    const qint64 sent = server->bytesSent(QStringLiteral("/5/f"));
    QTest::qWait(50);
    // The server sent nothing more during the pause, which shows the task closed the connection
    // rather than just ignoring the excess.
    QCOMPARE(server->bytesSent(QStringLiteral("/5/f")), sent);

    // Beside a good mirror the file still arrives, from the good one; a mirror that announces
    // and sends more than the file's size is dropped like the endless one.
    server->setReply(QStringLiteral("/5/f"), Reply::ok(randomBytes(5000)));
    // mirror1 was removed by the first part, so a new pool holds it again beside the good server.
    mirrors = makePool({ server->url(QStringLiteral("/")), good.url(QStringLiteral("/")) });
    DownloadTaskSpecification* second = makeTask(QStringLiteral("f"), body.size(), QStringLiteral("second.bin"));
    QSignalSpy finished(second, &TaskSpecification::finished);
    second->execute();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(TestFiles::readFile(dir->filePath(QStringLiteral("second.bin"))), body);
    QCOMPARE(second->getMirror().name, QStringLiteral("mirror2"));
    // mirror1 was asked at most once more; if it was asked, it sent too much again and was
    // removed, otherwise it is still the first entry.
    QVERIFY(server->requestCount(QStringLiteral("/5/f")) <= 2);
    QCOMPARE(mirrors->getMirrorIndex(QStringLiteral("mirror1")),
             server->requestCount(QStringLiteral("/5/f")) == 2 ? -1 : 0);
}

void TestDownloadTaskSpecification::endlessBodyOfUnknownSizeIsCapped()
{
    server->setReply(QStringLiteral("/5/product.ini"), Reply::endless());
    mirrors = makePool({ server->url(QStringLiteral("/")) });
    DownloadTaskSpecification* task = makeTask(QStringLiteral("product.ini"), -1);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);

    task->execute();
    // The cap of unknownSizeLimit bytes must be sent in full before the task stops, hence the
    // longer timeout.
    QTRY_COMPARE_WITH_TIMEOUT(canceled.count(), 1, 20000);
    QVERIFY(mirrors->getEntries().isEmpty());
    QVERIFY(texts(messages).contains(QStringLiteral("%1 sent more than %2 bytes, invalidating mirror")
                                         .arg(server->url(QStringLiteral("/5/product.ini")))
                                         .arg(DownloadTaskSpecification::unknownSizeLimit)));
    // The server sent more than the cap, but the file keeps at most unknownSizeLimit bytes.
    QVERIFY(server->bytesSent(QStringLiteral("/5/product.ini")) > DownloadTaskSpecification::unknownSizeLimit);
    QVERIFY(QFileInfo(dir->filePath(QStringLiteral("out.bin"))).size() <= DownloadTaskSpecification::unknownSizeLimit);
}

void TestDownloadTaskSpecification::tenthDownloadWaitsForAPlace()
{
    FaultHttpServer second;
    FaultHttpServer third;
    QVERIFY(second.listen());
    QVERIFY(third.listen());
    QList<FaultHttpServer*> servers { server.get(), &second, &third };
    const QByteArray held = randomBytes(2000);
    const QByteArray tenthBody = randomBytes(500);
    for (FaultHttpServer* s : servers) {
        // Each held reply stalls after 100 bytes so the nine transfers keep their places.
        s->setReply(QStringLiteral("/5/held"), Reply::stall(held, 100));
        s->setReply(QStringLiteral("/5/tenth"), Reply::ok(tenthBody));
    }
    mirrors = makePool({ server->url(QStringLiteral("/")), second.url(QStringLiteral("/")), third.url(QStringLiteral("/")) });

    QList<DownloadTaskSpecification*> nine;
    for (int i = 0; i < 9; ++i) {
        nine.append(makeTask(QStringLiteral("held"), held.size(), QStringLiteral("held%1").arg(i)));
        nine.last()->execute();
    }
    QTRY_COMPARE(server->stalledCount() + second.stalledCount() + third.stalledCount(), 9);
    for (FaultHttpServer* s : servers)
        QCOMPARE(s->stalledCount(), 3);

    DownloadTaskSpecification* tenth = makeTask(QStringLiteral("tenth"), tenthBody.size(), QStringLiteral("tenth"));
    QSignalSpy finished(tenth, &TaskSpecification::finished);
    tenth->execute();
    // A tenth download finds no free place: it stays Running and waits instead of failing.
    QCOMPARE(tenth->getState(), TaskSpecification::Running);
    QVERIFY(tenth->isWaitingForMirror());
    QTest::qWait(100);
    for (FaultHttpServer* s : servers)
        QCOMPARE(s->requestCount(QStringLiteral("/5/tenth")), 0);
    // A waiting download neither counts idle ticks nor reports itself active.
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = true;
    for (int i = 0; i < 20; ++i)
        tenth->timeTick(done, total, speed, downloading);
    QVERIFY(!downloading);
    QCOMPARE(tenth->getIdleTicks(), 0);
    QCOMPARE(tenth->getState(), TaskSpecification::Running);

    // One of the nine ends; its place goes to the tenth.
    second.resumeStalled(1);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(TestFiles::readFile(dir->filePath(QStringLiteral("tenth"))), tenthBody);
    QCOMPARE(second.requestCount(QStringLiteral("/5/tenth")), 1);
    int finishedOfNine = 0;
    for (DownloadTaskSpecification* task : nine)
        finishedOfNine += task->getState() == TaskSpecification::Finished;
    QCOMPARE(finishedOfNine, 1);

    // Cancel the remaining held transfers; afterwards no place may still be counted as in use.
    for (DownloadTaskSpecification* task : nine)
        task->userCanceled();
    int places = 0;
    int inUse = -1;
    mirrors->calcUseStats(places, inUse);
    QCOMPARE(inUse, 0);
}

void TestDownloadTaskSpecification::droppedTransferWakesWaitingDownload()
{
    // A transfer that is dropped rather than finished (cancel, time-out, bad status) also frees
    // its place for a waiting download.
    server->setReply(QStringLiteral("/5/held"), Reply::stall(randomBytes(100), 10));
    server->setReply(QStringLiteral("/5/fourth"), Reply::ok("fourth"));
    mirrors = makePool({ server->url(QStringLiteral("/")) });
    QList<DownloadTaskSpecification*> three;
    for (int i = 0; i < 3; ++i) {
        three.append(makeTask(QStringLiteral("held"), 100, QStringLiteral("held%1").arg(i)));
        three.last()->execute();
    }
    QTRY_COMPARE(server->stalledCount(), 3);
    DownloadTaskSpecification* fourth = makeTask(QStringLiteral("fourth"), 6, QStringLiteral("fourth"));
    QSignalSpy finished(fourth, &TaskSpecification::finished);
    fourth->execute();
    QVERIFY(fourth->isWaitingForMirror());

    // Canceling the middle transfer frees a place, which must wake the waiting fourth.
    three.at(1)->userCanceled();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(TestFiles::readFile(dir->filePath(QStringLiteral("fourth"))), QByteArray("fourth"));

    // The remaining two are canceled so that no stalled transfer is left running.
    for (DownloadTaskSpecification* task : { three.at(0), three.at(2) })
        task->userCanceled();
}

void TestDownloadTaskSpecification::userCancelDuringTransfer()
{
    server->setReply(QStringLiteral("/5/f"), Reply::stall(randomBytes(9000), 3000));
    mirrors = makePool({ server->url(QStringLiteral("/")) });
    DownloadTaskSpecification* task = makeTask(QStringLiteral("f"), 9000);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy gone(server.get(), &FaultHttpServer::clientWentAway);

    task->execute();
    QTRY_COMPARE(task->getBytesReceived(), qint64(3000));
    QVERIFY(task->hasReply());
    QVERIFY(task->isFileOpen());
    // A running transfer holds one place of its mirror.
    QCOMPARE(mirrors->getEntries().at(0).useCount, 1);

    task->userCanceled();
    // The canceled signal is emitted within userCanceled itself, carrying the task as its
    // argument.
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(canceled.at(0).at(0).value<TaskSpecification*>(), static_cast<TaskSpecification*>(task));
    QCOMPARE(task->getState(), TaskSpecification::UserCanceled);
    QVERIFY(task->isCancelRequested());
    QVERIFY(!task->hasReply());
    QVERIFY(!task->isFileOpen());
    // A user cancel frees the place and is not charged to the mirror.
    QCOMPARE(mirrors->getEntries().at(0).useCount, 0);
    QCOMPARE(mirrors->getEntries().at(0).errorCount, 0);
    QTRY_COMPARE(gone.count(), 1);
    // The pause gives a late finished or second canceled signal time to appear; the counts must
    // stay unchanged.
    QTest::qWait(50);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(server->totalRequests(), 1);
}

void TestDownloadTaskSpecification::userCancelOfIdleTaskOnlyRecords()
{
    mirrors = makePool({ server->url(QStringLiteral("/")) });
    DownloadTaskSpecification* task = makeTask(QStringLiteral("f"), 10);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    // Canceling a task that never ran emits nothing and leaves it Idle; only the request to cancel
    // is recorded.
    task->userCanceled();
    QCOMPARE(canceled.count(), 0);
    QCOMPARE(task->getState(), TaskSpecification::Idle);
    QVERIFY(task->isCancelRequested());
    QCOMPARE(server->totalRequests(), 0);
}

void TestDownloadTaskSpecification::cancelOrResetWhileWaitingEndsTheWait_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("user cancel") << true;
    QTest::newRow("reset") << false;
}

void TestDownloadTaskSpecification::cancelOrResetWhileWaitingEndsTheWait()
{
    QFETCH(bool, cancel);
    server->setReply(QStringLiteral("/5/other"), Reply::ok("x"));
    server->setReply(QStringLiteral("/5/f"), Reply::ok("y"));
    mirrors = makePool({ server->url(QStringLiteral("/")) });
    // Take every place by hand.
    for (int i = 0; i < 3; ++i) {
        FTPSiteAccessData held;
        // Each call takes one place on mirror1, the pool's only entry at index 0, and holds it
        // until released.
        QCOMPARE(mirrors->getRandomMirror(held), 0);
    }
    DownloadTaskSpecification* task = makeTask(QStringLiteral("f"), 1);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    task->execute();
    QVERIFY(task->isWaitingForMirror());

    if (cancel) {
        task->userCanceled();
        QCOMPARE(canceled.count(), 1);
        QCOMPARE(task->getState(), TaskSpecification::UserCanceled);
    } else {
        task->reset();
        QCOMPARE(task->getState(), TaskSpecification::Idle);
    }
    // Whether canceled or reset, the task is no longer waiting for a place.
    QVERIFY(!task->isWaitingForMirror());

    // Free a place and let another download of the manager end: the ended task stays ended.
    mirrors->releaseMirror(QStringLiteral("mirror1"));
    // Another download through the same manager finishing is a further event that must not wake
    // the ended task.
    QNetworkReply* other = manager->get(QNetworkRequest(QUrl(server->url(QStringLiteral("/5/other")))));
    QTRY_VERIFY(other->isFinished());
    delete other;
    QTest::qWait(50);
    QCOMPARE(server->requestCount(QStringLiteral("/5/f")), 0);
    QCOMPARE(messages.count(), 1);
    // Two of the three hand-held places remain in use: the ended task took none when the third was
    // released.
    QCOMPARE(mirrors->getEntries().at(0).useCount, 2);
}

void TestDownloadTaskSpecification::localWriteFailureStopsAtOnce_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    // A device that is always full; a file size limit, which makes a write come back short first.
    QTest::newRow("no space") << "full" << QStringLiteral("No space left on device");
    QTest::newRow("short write") << "limit" << QStringLiteral("File too large");
}

void TestDownloadTaskSpecification::localWriteFailureStopsAtOnce()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    // The full row writes to /dev/full, which fails every write; the limit row writes to a file in
    // the temporary directory under a 1000-byte file size limit.
    const bool full = kind == QLatin1String("full");
    if (full && !QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("needs /dev/full");
    FaultHttpServer second;
    QVERIFY(second.listen());
    const QByteArray body = randomBytes(30000);
    server->setReply(QStringLiteral("/5/f"), Reply::ok(body));
    second.setReply(QStringLiteral("/5/f"), Reply::ok(body));
    // Two mirrors with an error budget of 1, so a wrongly charged error or a retry would be
    // visible.
    mirrors = makePool({ server->url(QStringLiteral("/")), second.url(QStringLiteral("/")) }, 1);
    const QString local = full ? QStringLiteral("/dev/full") : dir->filePath(QStringLiteral("limited.bin"));
    DownloadTaskSpecification* task = makeTask(QStringLiteral("f"), body.size(), local);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    QSignalSpy errors(task, &TaskSpecification::error);
    QSignalSpy poolMessages(mirrors.get(), &Mirrors::message);

    struct rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored so that exceeding the size limit makes the write fail instead of ending
    // the test process.
    const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (!full) {
        struct rlimit limited = saved;
        limited.rlim_cur = 1000;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    task->execute();
    const bool ended = QTest::qWaitFor([&] { return canceled.count() == 1; }, 5000);
    // The limit and the handler are restored before QVERIFY, which would return early and leave
    // them in place if the wait failed.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler);
    QVERIFY(ended);

    // One error naming the file and the system's reason, no retry, no mirror charged or dropped.
    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    // A local write failure stops the whole run, not just this download.
    QVERIFY(task->stopsTheRun());
    // The error is the system's reason followed by the local path.
    QCOMPARE(texts(errors), QStringList { QStringLiteral("%1 while writing %2").arg(reason, local) });
    QCOMPARE(texts(messages), QStringList { QStringLiteral("Downloading f") });
    // Only one request in all: a local failure is not retried on the other mirror.
    QCOMPARE(server->totalRequests() + second.totalRequests(), 1);
    QCOMPARE(mirrors->getEntries().size(), 2);
    for (const FTPSiteAccessData& entry : mirrors->getEntries()) {
        QCOMPARE(entry.errorCount, 0);
        QCOMPARE(entry.useCount, 0);
    }
    QVERIFY(texts(poolMessages).isEmpty());
    // The part written is removed, a device is left alone.
    if (full)
        QVERIFY(QFileInfo::exists(QStringLiteral("/dev/full")));
    else
        QVERIFY(!QFileInfo::exists(local));
}

void TestDownloadTaskSpecification::uncreatableFileCancels()
{
    mirrors = makePool({ server->url(QStringLiteral("/")) });
    // A directory already occupies the local path, so the file cannot be created.
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("taken")));
    const QString local = dir->filePath(QStringLiteral("taken"));
    DownloadTaskSpecification* task = makeTask(QStringLiteral("f"), 10, local);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy errors(task, &TaskSpecification::error);

    task->execute();
    // The failure happens inside execute, before any request, so canceled is already emitted when
    // execute returns.
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    QCOMPARE(texts(errors),
             QStringList { QStringLiteral("Unable to create file %1 for saving: Is a directory").arg(local) });
    QVERIFY(task->stopsTheRun());
    // The directory is left in place.
    QVERIFY(QFileInfo(local).isDir());
    QCOMPARE(mirrors->getEntries().at(0).useCount, 0);
    QCOMPARE(mirrors->getEntries().at(0).errorCount, 0);
    // The pause gives a wrongly sent request time to reach the server; there must be none.
    QTest::qWait(20);
    QCOMPARE(server->totalRequests(), 0);
}

void TestDownloadTaskSpecification::proxyFailureStopsWithoutChargingMirrors_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("nothing listens") << "refused" << QStringLiteral("Connection refused");
    QTest::newRow("proxy wants a password") << "auth" << QStringLiteral("authentication");
}

void TestDownloadTaskSpecification::proxyFailureStopsWithoutChargingMirrors()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    FaultHttpServer second;
    QVERIFY(second.listen());
    // Two mirrors with an error budget of 1, so that a charged error or a retry on the second
    // mirror would show.
    mirrors = makePool({ server->url(QStringLiteral("/")), second.url(QStringLiteral("/")) }, 1);
    // The proxy: a port where nothing listens any more, or a server that demands credentials.
    FaultHttpServer proxyServer;
    QVERIFY(proxyServer.listen());
    // The auth row uses the live server as the proxy; the refused row replaces its port with one
    // that is closed again once its block ends.
    quint16 proxyPort = proxyServer.port();
    if (kind == QLatin1String("refused")) {
        FaultHttpServer closed;
        QVERIFY(closed.listen());
        proxyPort = closed.port();
    } else {
        Reply demand = Reply::withStatus(407);
        // The 407 answer carries a Proxy-Authenticate header demanding Basic credentials.
        demand.headers = { QByteArrayLiteral("Proxy-Authenticate: Basic realm=\"corvela\"") };
        // A request through an HTTP proxy carries the full mirror URL, so the proxy's replies are
        // keyed by each mirror's full URL.
        for (const FaultHttpServer* mirror : { server.get(), &second })
            proxyServer.setReply(mirror->url(QStringLiteral("/5/f")), demand);
    }
    manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxyPort));
    DownloadTaskSpecification* task = makeTask(QStringLiteral("f"), 5000);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    QSignalSpy errors(task, &TaskSpecification::error);
    QSignalSpy poolMessages(mirrors.get(), &Mirrors::message);

    task->execute();
    QTRY_COMPARE(canceled.count(), 1);
    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    QVERIFY2(task->stopsTheRun(), qPrintable(texts(messages).join('|')));
    const QStringList lines = texts(errors);
    QCOMPARE(lines.size(), 1);
    // The error names the proxy's host and port, then the system's reason, and it also contains
    // the requested path.
    const QString prefix = QStringLiteral("Proxy 127.0.0.1:%1 failed: ").arg(proxyPort);
    QVERIFY2(lines.at(0).startsWith(prefix), qPrintable(lines.at(0)));
    QVERIFY2(lines.at(0).contains(reason, Qt::CaseInsensitive), qPrintable(lines.at(0)));
    QVERIFY2(lines.at(0).contains(QStringLiteral("/5/f")), qPrintable(lines.at(0)));
    QCOMPARE(texts(messages), QStringList { QStringLiteral("Downloading f") });
    // Asked once, through the proxy; no mirror saw a request, none is charged or dropped.
    QCOMPARE(server->totalRequests() + second.totalRequests(), 0);
    if (kind == QLatin1String("auth"))
        QCOMPARE(proxyServer.totalRequests(), 1);
    QCOMPARE(mirrors->getEntries().size(), 2);
    for (const FTPSiteAccessData& entry : mirrors->getEntries()) {
        QCOMPARE(entry.errorCount, 0);
        QCOMPARE(entry.useCount, 0);
    }
    QVERIFY(texts(poolMessages).isEmpty());
}

void TestDownloadTaskSpecification::emptyPoolCancels()
{
    mirrors = makePool({});
    DownloadTaskSpecification* task = makeTask(QStringLiteral("f"), 10);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy poolMessages(mirrors.get(), &Mirrors::message);
    // With no mirror to choose, execute cancels at once, and the pool reports that none is left.
    task->execute();
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    QCOMPARE(texts(poolMessages), QStringList { QStringLiteral("There are no (more) known working mirrors available") });
}

void TestDownloadTaskSpecification::resetAfterFinishKeepsOtherPlaces()
{
    server->setReply(QStringLiteral("/5/quick"), Reply::ok("quick"));
    server->setReply(QStringLiteral("/5/held"), Reply::stall(randomBytes(100), 10));
    mirrors = makePool({ server->url(QStringLiteral("/")) });
    DownloadTaskSpecification* quick = makeTask(QStringLiteral("quick"), 5, QStringLiteral("quick"));
    DownloadTaskSpecification* held = makeTask(QStringLiteral("held"), 100, QStringLiteral("held"));
    QSignalSpy finished(quick, &TaskSpecification::finished);
    // held starts first and keeps its place, while quick finishes and gives its own back.
    held->execute();
    quick->execute();
    QTRY_COMPARE(finished.count(), 1);
    QTRY_VERIFY(held->getBytesReceived() == 10);
    QCOMPARE(mirrors->getEntries().at(0).useCount, 1);

    // The finished download gave its place back already; resetting it must not give it twice.
    quick->reset();
    QCOMPARE(quick->getState(), TaskSpecification::Idle);
    QCOMPARE(quick->getProgress(), 0.0);
    // reset of a finished task must not release its place again, which would take away the place
    // held still in use.
    QCOMPARE(mirrors->getEntries().at(0).useCount, 1);
    held->userCanceled();
    QCOMPARE(mirrors->getEntries().at(0).useCount, 0);
}

void TestDownloadTaskSpecification::probeFetchesFileQuietly()
{
    const QByteArray body = randomBytes(3000);
    server->setReply(QStringLiteral("/5/maybe.ini"), Reply::ok(body));
    mirrors = makePool({ server->url(QStringLiteral("/")) });
    DownloadTaskSpecification* task = makeTask(QStringLiteral("maybe.ini"), -1);
    // A probe downloads like any other task but writes no messages.
    task->setProbe(true);
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy messages(task, &TaskSpecification::message);

    task->execute();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(task->getState(), TaskSpecification::Finished);
    QCOMPARE(TestFiles::readFile(dir->filePath(QStringLiteral("out.bin"))), body);
    // A successful probe records no failure text.
    QVERIFY(task->getFailure().isNull());
    QCOMPARE(texts(messages), QStringList());
    QCOMPARE(mirrors->getEntries().at(0).useCount, 0);
}

void TestDownloadTaskSpecification::probeFailureEndsQuietlyAndChargesNoMirror_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("failure"); // a part of the reason
    QTest::newRow("not found") << "404" << "returned 404";
    QTest::newRow("server error") << "500" << "returned 500";
    QTest::newRow("redirection") << "302" << "returned 302";
    QTest::newRow("authentication demanded") << "401" << "returned 401";
    QTest::newRow("truncated body") << "truncated" << "";
    // The endless row only shows the probe's size cap; the stall row needs the hand ticks below to
    // time out.
    QTest::newRow("body beyond the limit") << "endless" << "sent more than";
    QTest::newRow("stalled answer") << "stall" << "timed out";
    QTest::newRow("connection refused") << "refused" << "Connection refused";
}

void TestDownloadTaskSpecification::probeFailureEndsQuietlyAndChargesNoMirror()
{
    QFETCH(QString, kind);
    QFETCH(QString, failure);
    const QString path = QStringLiteral("/5/maybe.ini");
    QString base = server->url(QStringLiteral("/"));
    if (kind == QLatin1String("truncated"))
        server->setReply(path, Reply::truncated(randomBytes(5000), 1000));
    else if (kind == QLatin1String("endless"))
        server->setReply(path, Reply::endless());
    else if (kind == QLatin1String("stall"))
        server->setReply(path, Reply::stall(randomBytes(5000), 100));
    else if (kind == QLatin1String("302"))
        server->setReply(path, Reply::redirect(302, "http://127.0.0.1:1/elsewhere"));
    else if (kind == QLatin1String("401"))
        server->setReply(path, Reply::unauthorized());
    else if (kind == QLatin1String("refused")) {
        // A port that was just listened on and is closed again.
        FaultHttpServer closed;
        QVERIFY(closed.listen());
        base = closed.url(QStringLiteral("/"));
    } else
        server->setReply(path, Reply::withStatus(kind.toInt(), "<html>no</html>"));
    // A pool with one mirror and no budget for errors: any charge would remove it.
    mirrors = makePool({ base }, 1);
    DownloadTaskSpecification* task = makeTask(QStringLiteral("maybe.ini"), -1);
    task->setProbe(true);
    QVERIFY(task->isProbe());
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    QSignalSpy messages(task, &TaskSpecification::message);
    QSignalSpy errors(task, &TaskSpecification::error);
    QSignalSpy poolMessages(mirrors.get(), &Mirrors::message);

    task->execute();
    if (kind == QLatin1String("stall")) {
        QTRY_COMPARE(task->getBytesReceived(), qint64(100));
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        // Up to seventeen ticks, enough to pass the sixteenth silent tick that triggers a
        // time-out, stopping early once the task is canceled.
        for (int tick = 0; tick <= 16 && canceled.isEmpty(); ++tick)
            task->timeTick(done, total, speed, downloading);
    }
    QTRY_COMPARE_WITH_TIMEOUT(canceled.count(), 1, 20000);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    // The failure text records why the probe ended; for the truncated row the expected part is
    // empty, so only the next check applies.
    QVERIFY2(task->getFailure().contains(failure), qPrintable(task->getFailure()));
    QVERIFY(!task->getFailure().isEmpty());
    // Not a word in the log, and the mirror is as it was: present, uncharged, not in use.
    QCOMPARE(texts(messages), QStringList());
    QCOMPARE(errors.count(), 0);
    QCOMPARE(texts(poolMessages), QStringList());
    QCOMPARE(mirrors->getEntries().size(), 1);
    QCOMPARE(mirrors->getEntries().at(0).errorCount, 0);
    QCOMPARE(mirrors->getEntries().at(0).useCount, 0);
    // Asked once, and nothing left that could pass for the file.
    if (kind != QLatin1String("refused"))
        QCOMPARE(server->requestCount(path), 1);
    // The partly written file is removed, so nothing is left that could be taken for the
    // downloaded file.
    QVERIFY(!QFileInfo::exists(dir->filePath(QStringLiteral("out.bin"))));
    QVERIFY(!task->hasReply());
    QVERIFY(!task->isFileOpen());
}

QTEST_GUILESS_MAIN(TestDownloadTaskSpecification)
#include "tst_downloadtaskspecification.moc"
