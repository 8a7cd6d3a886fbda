/*
 * Exercises IniDownloadTaskSpecification, the task that brings the product ini and its .sig file
 * into the temporary dir, reusing valid copies found there and checking the signature.
 * initTestCase signs one release for the whole run. init gives each test fresh fixture state
 * (download dir and HTTP server) and points the configuration at it. A test then picks mirrors,
 * sets server replies and files on disk, calls makeTask, spies on the task's signals and runs
 * execute, checking requests, messages, sub-task shares and failed verifications. cleanup resets
 * the task first, since it was built with pointers taken from the fixture and the configuration.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/configuration.h"
#include "download/downloadtaskspecification.h"
#include "download/inidownloadtaskspecification.h"
#include "download/mirrors.h"
#include "support/downloadfixture.h"
#include "support/faulthttpserver.h"
#include "support/mirrorsini.h"
#include "support/releasebuilder.h"
#include "support/spytexts.h"
#include "support/testfiles.h"

using Reply = FaultHttpServer::Reply;

class TestIniDownloadTaskSpecification : public QObject, protected DownloadFixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fetchesAndVerifiesProductIni();
    void reusesFilesOnDisk_data();
    void reusesFilesOnDisk();
    void invalidSignatureOnDiskFetchesBoth();
    void badSignatureOnMirrorIsRetriedFromAnyMirror();
    void givesUpAfterTooManyFailedVerifications();
    void noMirrorLeftCancels();
    void endlessProductIniIsCapped();
    void drippingProductIniIsCutAndFetchedElsewhere();
    void userCancelDuringFailedCheckEndsTask();
    void resetClearsFailedVerifications();

private:
    void useMirrors(const QStringList& baseUrls);
    void serveSigned(FaultHttpServer* target);
    void putOnDisk(const QString& name, const QByteArray& content);
    // range is the share of the parent's progress given to the task; fetchesAndVerifiesProductIni
    // passes 0.1 and expects the finished task to report exactly that share. Each call destroys
    // the previous task.
    IniDownloadTaskSpecification* makeTask(double range = 1.0);
    // Rounds each sub-task's share to four places so thirds compare exactly: 1/3 becomes 0.3333,
    // and the tests expect the last third as 0.3334, so the three shares add up to 1.
    static QList<double> weights(const IniDownloadTaskSpecification* task);

    // Set once in initTestCase and shared by every test; tests that need a damaged signature flip
    // bits in a local copy instead.
    QByteArray ini;
    QByteArray signature;
    // Holds the release written by ReleaseBuilder; it lives as long as the test object, so for the
    // whole run.
    QTemporaryDir releaseDir;
    // The task keeps a pointer to this object; init rewrites tempDir and clientType before each
    // test.
    Configuration configuration;
    // Owned here so cleanup can destroy it before the fixture stops; makeTask fills it.
    std::unique_ptr<IniDownloadTaskSpecification> task;
};

void TestIniDownloadTaskSpecification::initTestCase()
{
    // A product ini signed with the development key, as the release process makes it.
    QVERIFY(releaseDir.isValid());
    // Release 5, so every served path starts with /5/, holding one file to add and one to delete;
    // the product ini and its signature are taken from servedFiles.
    ReleaseBuilder release(releaseDir.path(), 5);
    release.addFile(QStringLiteral("client"), QStringLiteral("update"), "updater binary");
    release.addDelete(QStringLiteral("old.txt"));
    QVERIFY(release.write());
    const QMap<QString, QByteArray> served = release.servedFiles();
    ini = served.value(QStringLiteral("/5/client_linux_amd64.ini"));
    signature = served.value(QStringLiteral("/5/client_linux_amd64.ini.sig"));
    QVERIFY(!ini.isEmpty());
    // The signature must be exactly 128 bytes; the damaged copies made later keep that length.
    QCOMPARE(signature.size(), 128);
}

void TestIniDownloadTaskSpecification::init()
{
    // The download dir comes from the fixture and is new for each test, so files written by
    // putOnDisk or by a download never reach the next test.
    QVERIFY(startDownloads(5));
    configuration.tempDir = dir->path();
    // The client type names the files the task asks for: client_linux_amd64.ini and
    // client_linux_amd64.ini.sig under /5/.
    configuration.clientType = QStringLiteral("client_linux_amd64");
    QVERIFY(startServer());
}

void TestIniDownloadTaskSpecification::cleanup()
{
    // The task holds pointers to the fixture's manager and mirror pool, so it goes before
    // stopDownloads.
    task.reset();
    stopDownloads();
}

void TestIniDownloadTaskSpecification::useMirrors(const QStringList& baseUrls)
{
    mirrors = makePool(baseUrls);
    QVERIFY(mirrors);
}

void TestIniDownloadTaskSpecification::serveSigned(FaultHttpServer* target)
{
    // Serves the signed pair as plain successful answers; tests override single paths afterwards
    // with setReply.
    target->setReply(QStringLiteral("/5/client_linux_amd64.ini"), Reply::ok(ini));
    target->setReply(QStringLiteral("/5/client_linux_amd64.ini.sig"), Reply::ok(signature));
}

void TestIniDownloadTaskSpecification::putOnDisk(const QString& name, const QByteArray& content)
{
    // Writes straight into the task's temporary dir, where the task looks for files it can reuse.
    QVERIFY(TestFiles::writeFile(dir->filePath(name), content));
}

IniDownloadTaskSpecification* TestIniDownloadTaskSpecification::makeTask(double range)
{
    task = std::make_unique<IniDownloadTaskSpecification>(manager.get(), mirrors.get(), &configuration, nullptr, range);
    return task.get();
}

QList<double> TestIniDownloadTaskSpecification::weights(const IniDownloadTaskSpecification* task)
{
    QList<double> result;
    // getAllSubTasks lists the sub-tasks the last execute built; after reset it is empty, as
    // resetClearsFailedVerifications checks.
    for (const TaskSpecification* subTask : task->getAllSubTasks())
        result.append(qRound(subTask->getParentProgressRange() * 10000) / 10000.0);
    return result;
}

// Plain path with nothing on disk: the ini is requested before its signature, each download
// reports its start and end, the file on disk matches the served one and no verification fails.
void TestIniDownloadTaskSpecification::fetchesAndVerifiesProductIni()
{
    useMirrors({ server->url(QStringLiteral("/")) });
    serveSigned(server.get());
    makeTask(0.1);
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy messages(task.get(), &TaskSpecification::message);

    task->execute();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(task->getState(), TaskSpecification::Finished);
    // A finished task reports its whole range, 0.1 here, not 1.
    QVERIFY(qAbs(task->getProgress() - 0.1) < 1e-9);
    QCOMPARE(server->requestedPaths(), (QStringList { QStringLiteral("/5/client_linux_amd64.ini"),
                                                      QStringLiteral("/5/client_linux_amd64.ini.sig") }));
    // Three sub-tasks, a third each, when neither file is on disk.
    QCOMPARE(weights(task.get()), (QList<double> { 0.3333, 0.3333, 0.3334 }));
    QCOMPARE(texts(messages), (QStringList { QStringLiteral("Download / check product ini"),
                                             QStringLiteral("Downloading client_linux_amd64.ini"),
                                             QStringLiteral("Downloading client_linux_amd64.ini finished"),
                                             QStringLiteral("Downloading client_linux_amd64.ini.sig"),
                                             QStringLiteral("Downloading client_linux_amd64.ini.sig finished") }));
    QFile local(dir->filePath(QStringLiteral("client_linux_amd64.ini")));
    QVERIFY(local.open(QIODevice::ReadOnly));
    QCOMPARE(local.readAll(), ini);
    QCOMPARE(task->getFailedVerifications(), 0);
}

// Each row states which files already sit on disk, which paths the task must then request and the
// shares it gives its sub-tasks. A file found on disk drops its download: with one of them present
// there are two sub-tasks at 0.3333 and 0.6667, and with both present a single sub-task takes the
// whole range and nothing is requested.
void TestIniDownloadTaskSpecification::reusesFilesOnDisk_data()
{
    QTest::addColumn<bool>("iniOnDisk");
    QTest::addColumn<bool>("signatureOnDisk");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QList<double>>("expectedWeights");

    const QString iniPath = QStringLiteral("/5/client_linux_amd64.ini");
    const QString sigPath = QStringLiteral("/5/client_linux_amd64.ini.sig");
    QTest::newRow("neither") << false << false << QStringList { iniPath, sigPath } << QList<double> { 0.3333, 0.3333, 0.3334 };
    QTest::newRow("ini only") << true << false << QStringList { sigPath } << QList<double> { 0.3333, 0.6667 };
    QTest::newRow("signature only") << false << true << QStringList { iniPath } << QList<double> { 0.3333, 0.6667 };
    QTest::newRow("both") << true << true << QStringList {} << QList<double> { 1.0 };
}

void TestIniDownloadTaskSpecification::reusesFilesOnDisk()
{
    QFETCH(bool, iniOnDisk);
    QFETCH(bool, signatureOnDisk);
    QFETCH(QStringList, requests);
    QFETCH(QList<double>, expectedWeights);

    useMirrors({ server->url(QStringLiteral("/")) });
    serveSigned(server.get());
    if (iniOnDisk)
        putOnDisk(QStringLiteral("client_linux_amd64.ini"), ini);
    if (signatureOnDisk)
        putOnDisk(QStringLiteral("client_linux_amd64.ini.sig"), signature);
    makeTask();
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    task->execute();
    // Shares are checked right after execute, before the event loop runs, so execute must have
    // built the sub-tasks synchronously.
    QCOMPARE(weights(task.get()), expectedWeights);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(server->requestedPaths(), requests);
    // The files put on disk are the valid signed pair, so reusing them never counts as a failed
    // verification.
    QCOMPARE(task->getFailedVerifications(), 0);
}

// A valid ini with a damaged signature on disk: the check fails, both files are fetched again and
// the second check passes, so the task finishes without being canceled.
void TestIniDownloadTaskSpecification::invalidSignatureOnDiskFetchesBoth()
{
    useMirrors({ server->url(QStringLiteral("/")) });
    serveSigned(server.get());
    putOnDisk(QStringLiteral("client_linux_amd64.ini"), ini);
    QByteArray broken = signature;
    // Flipping the lowest bit of one byte keeps the length at 128 but makes the check fail.
    broken[10] = char(broken.at(10) ^ 0x01);
    putOnDisk(QStringLiteral("client_linux_amd64.ini.sig"), broken);
    makeTask();
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy messages(task.get(), &TaskSpecification::message);

    task->execute();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(canceled.count(), 0);
    // Both files again, although both were there.
    QCOMPARE(server->requestedPaths(), (QStringList { QStringLiteral("/5/client_linux_amd64.ini"),
                                                      QStringLiteral("/5/client_linux_amd64.ini.sig") }));
    const QStringList lines = texts(messages);
    // The check on disk runs before any download; its failure names the ini's full path, then the
    // retry is announced.
    QCOMPARE(lines.mid(0, 3), (QStringList { QStringLiteral("Download / check product ini"),
                                             QStringLiteral("Signature check failed for %1")
                                                 .arg(dir->filePath(QStringLiteral("client_linux_amd64.ini"))),
                                             QStringLiteral("Could not verify the product ini file. Retrying") }));
    QCOMPARE(task->getFailedVerifications(), 1);
    // For the retry the task rebuilt three sub-tasks, as if nothing had been on disk.
    QCOMPARE(weights(task.get()), (QList<double> { 0.3333, 0.3333, 0.3334 }));
    QFile local(dir->filePath(QStringLiteral("client_linux_amd64.ini.sig")));
    QVERIFY(local.open(QIODevice::ReadOnly));
    // The damaged signature on disk was overwritten by the downloaded one.
    QCOMPARE(local.readAll(), signature);
    // A failed verification charges no mirror.
    QCOMPARE(mirrors->getEntries().at(0).errorCount, 0);
}

// Two mirrors that both serve a wrong signature at first: the failed check must lead to a fresh
// fetch of both files from whichever mirror the pool picks, and neither mirror may be removed for
// it.
void TestIniDownloadTaskSpecification::badSignatureOnMirrorIsRetriedFromAnyMirror()
{
    FaultHttpServer second;
    QVERIFY(second.listen());
    useMirrors({ server->url(QStringLiteral("/")), second.url(QStringLiteral("/")) });
    serveSigned(server.get());
    serveSigned(&second);
    // The first signature served anywhere is wrong, every later one right (the switch happens
    // when the second request has arrived, before it is answered).
    QByteArray wrong = signature;
    // Flips one bit of the first byte; the size stays the same.
    wrong[0] = char(wrong.at(0) ^ 0x40);
    for (FaultHttpServer* s : { server.get(), &second })
        s->setReply(QStringLiteral("/5/client_linux_amd64.ini.sig"), Reply::ok(wrong));
    int signatureRequests = 0;
    for (FaultHttpServer* s : { server.get(), &second }) {
        // The counter is shared by the handlers of both servers, so it counts signature requests
        // over the two together.
        connect(s, &FaultHttpServer::requestReceived, this, [&, this](const QString& path) {
            if (path.endsWith(QLatin1String(".sig")) && ++signatureRequests == 2) {
                server->setReply(QStringLiteral("/5/client_linux_amd64.ini.sig"), Reply::ok(signature));
                second.setReply(QStringLiteral("/5/client_linux_amd64.ini.sig"), Reply::ok(signature));
            }
        });
    }
    makeTask();
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    task->execute();
    QTRY_COMPARE(finished.count(), 1);
    // Two signature requests and two ini requests in all: one failed round and one retry.
    QCOMPARE(signatureRequests, 2);
    QCOMPARE(server->requestCount(QStringLiteral("/5/client_linux_amd64.ini"))
                 + second.requestCount(QStringLiteral("/5/client_linux_amd64.ini")),
             2);
    QCOMPARE(task->getFailedVerifications(), 1);
    QCOMPARE(mirrors->getEntries().size(), 2);
}

// A signature that can never verify: each failed check starts a new round until the count passes
// maxFailedVerifications, then the task cancels itself with ErrorCanceled.
void TestIniDownloadTaskSpecification::givesUpAfterTooManyFailedVerifications()
{
    useMirrors({ server->url(QStringLiteral("/")) });
    serveSigned(server.get());
    server->setReply(QStringLiteral("/5/client_linux_amd64.ini.sig"), Reply::ok("not a signature"));
    makeTask();
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy messages(task.get(), &TaskSpecification::message);

    task->execute();
    // A real event loop: QTRY_* would sleep between its rounds, which adds up over 2000 requests.
    QVERIFY(canceled.wait(120000));
    // Gives late signals a moment to arrive, so the counts below also show that nothing follows
    // the cancel.
    QTest::qWait(50);
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    const int limit = IniDownloadTaskSpecification::maxFailedVerifications;
    // With limit L, failures 1 to L each announce a retry and failure L + 1 aborts, so the
    // signature is requested L + 1 times; for L = 3 that is three Retrying lines, one Aborting
    // line and four requests.
    QCOMPARE(task->getFailedVerifications(), limit + 1);
    const QStringList lines = texts(messages);
    QCOMPARE(lines.count(QStringLiteral("Could not verify the product ini file. Retrying")), limit);
    QCOMPARE(lines.count(QStringLiteral("Could not verify the product ini file. Aborting")), 1);
    QCOMPARE(lines.last(), QStringLiteral("Could not verify the product ini file. Aborting"));
    QCOMPARE(server->requestCount(QStringLiteral("/5/client_linux_amd64.ini.sig")), limit + 1);
    // Verification failures never charge the mirror, so the only mirror is still in the pool.
    QCOMPARE(mirrors->getEntries().size(), 1);
}

// No replies are set, so the server answers 404; the task cancels after that single request
// instead of trying again.
void TestIniDownloadTaskSpecification::noMirrorLeftCancels()
{
    useMirrors({ server->url(QStringLiteral("/")) });
    makeTask();
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy messages(task.get(), &TaskSpecification::message);
    task->execute();
    QTRY_COMPARE(canceled.count(), 1);
    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    QCOMPARE(server->totalRequests(), 1);
    QVERIFY(texts(messages).contains(
        QStringLiteral("%1 returned 404").arg(server->url(QStringLiteral("/5/client_linux_amd64.ini")))));
}

void TestIniDownloadTaskSpecification::endlessProductIniIsCapped()
{
    // The size of the product ini is not known beforehand; a mirror must still not fill the disk.
    useMirrors({ server->url(QStringLiteral("/")) });
    // The server keeps sending data for the ini without end.
    server->setReply(QStringLiteral("/5/client_linux_amd64.ini"), Reply::endless());
    makeTask();
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy messages(task.get(), &TaskSpecification::message);
    task->execute();
    QVERIFY(canceled.wait(20000));
    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    // Sending more than unknownSizeLimit bytes removes the mirror at once, which leaves the pool
    // empty and cancels the task.
    QVERIFY(mirrors->getEntries().isEmpty());
    QVERIFY(texts(messages).contains(QStringLiteral("%1 sent more than %2 bytes, invalidating mirror")
                                         .arg(server->url(QStringLiteral("/5/client_linux_amd64.ini")))
                                         .arg(DownloadTaskSpecification::unknownSizeLimit)));
    // Whatever reached the disk is no larger than the limit.
    QVERIFY(QFileInfo(dir->filePath(QStringLiteral("client_linux_amd64.ini"))).size()
            <= DownloadTaskSpecification::unknownSizeLimit);
}

void TestIniDownloadTaskSpecification::drippingProductIniIsCutAndFetchedElsewhere()
{
    // Each mirror drips its first answer for the product ini, one byte at a time, and answers
    // properly afterwards. Five ticks pass per byte: a byte every five seconds, as a hostile
    // mirror would send it to keep the idle time-out quiet.
    FaultHttpServer second;
    QVERIFY(second.listen());
    useMirrors({ server->url(QStringLiteral("/")), second.url(QStringLiteral("/")) });
    const QString iniPath = QStringLiteral("/5/client_linux_amd64.ini");
    makeTask();
    for (FaultHttpServer* s : { server.get(), &second }) {
        serveSigned(s);
        // The first ini request to each server drips and later ones are answered normally; the
        // signature is always served normally.
        s->setReplies(iniPath, { Reply::drip(ini, 10), Reply::ok(ini) });
        // Every dripped byte advances the task's clock by five ticks; the values timeTick writes
        // back are discarded.
        connect(s, &FaultHttpServer::dripped, this, [this] {
            quint64 done = 0, total = 0, speed = 0;
            bool downloading = false;
            for (int i = 0; i < 5; ++i)
                task->timeTick(done, total, speed, downloading);
        });
    }
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy messages(task.get(), &TaskSpecification::message);

    task->execute();
    // Waits for either ending, so a cancel fails the next check instead of running into the
    // time-out.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count() + canceled.count(), 1, 20000);
    QCOMPARE(finished.count(), 1);
    const QStringList lines = texts(messages);
    const QStringList cuts = lines.filter(QStringLiteral("file client_linux_amd64.ini too slow on mirror mirror"));
    QVERIFY2(!cuts.isEmpty(), qPrintable(lines.join('\n')));
    // At most one cut per mirror, as each drips only its first answer.
    QVERIFY(cuts.size() <= 2);
    // The slow-transfer check must end the drip, not the idle time-out.
    QVERIFY(lines.filter(QStringLiteral("timed out")).isEmpty());
    // Each cut was charged to the mirror that dripped; the verified file is the whole one.
    int errors = 0;
    for (const FTPSiteAccessData& entry : mirrors->getEntries())
        errors += entry.errorCount;
    QCOMPARE(errors, cuts.size());
    // Every cut is followed by one new request, and the last request brings the whole file: one
    // cut gives two ini requests, two cuts give three.
    QCOMPARE(server->requestCount(iniPath) + second.requestCount(iniPath), cuts.size() + 1);
    QFile local(dir->filePath(QStringLiteral("client_linux_amd64.ini")));
    QVERIFY(local.open(QIODevice::ReadOnly));
    QCOMPARE(local.readAll(), ini);
}

// The user cancels from inside the handler of the Signature check failed message; the retry that
// would follow must not start.
void TestIniDownloadTaskSpecification::userCancelDuringFailedCheckEndsTask()
{
    useMirrors({ server->url(QStringLiteral("/")) });
    serveSigned(server.get());
    putOnDisk(QStringLiteral("client_linux_amd64.ini"), ini);
    putOnDisk(QStringLiteral("client_linux_amd64.ini.sig"), "garbage");
    makeTask();
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    connect(task.get(), &TaskSpecification::message, this, [this](const QString& text) {
        if (text.startsWith(QLatin1String("Signature check failed")))
            task->userCanceled();
    });
    task->execute();
    QTRY_COMPARE(canceled.count(), 1);
    // A user cancel ends in UserCanceled, not ErrorCanceled, and still emits canceled.
    QCOMPARE(task->getState(), TaskSpecification::UserCanceled);
    QTest::qWait(50);
    QCOMPARE(finished.count(), 0);
    // No request at all: the downloads of the retry never began.
    QCOMPARE(server->totalRequests(), 0);
}

// The first run fails one check on the garbage signature, fetches both files again and finishes;
// reset must then clear the counter, the state and the sub-tasks.
void TestIniDownloadTaskSpecification::resetClearsFailedVerifications()
{
    useMirrors({ server->url(QStringLiteral("/")) });
    serveSigned(server.get());
    putOnDisk(QStringLiteral("client_linux_amd64.ini"), ini);
    putOnDisk(QStringLiteral("client_linux_amd64.ini.sig"), "garbage");
    makeTask();
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    task->execute();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(task->getFailedVerifications(), 1);

    task->reset();
    QCOMPARE(task->getFailedVerifications(), 0);
    QCOMPARE(task->getState(), TaskSpecification::Idle);
    QVERIFY(task->getAllSubTasks().isEmpty());
    // Both files are valid on disk now: the next execution checks only.
    task->execute();
    // Only the check remains, so one sub-task takes the whole range.
    QCOMPARE(weights(task.get()), QList<double> { 1.0 });
    QTRY_COMPARE(finished.count(), 2);
    // Still the two requests of the first run: the second run downloads nothing.
    QCOMPARE(server->totalRequests(), 2);
}

QTEST_GUILESS_MAIN(TestIniDownloadTaskSpecification)
#include "tst_inidownloadtaskspecification.moc"
