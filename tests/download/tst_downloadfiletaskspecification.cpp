/*
 * Tests DownloadFileTaskSpecification, which downloads one file entry from a mirror pool into the
 * configured temp directory and then checks it against the entry's MD5 digest and size. Each test
 * starts one or more FaultHttpServer mirrors, builds a pool of their root URLs, creates the task
 * from an entry whose digest is computed from the content the servers should send, and observes
 * its finished, canceled and message signals. Together the tests cover a plain success, digest
 * case, a mismatch that drops the serving mirror and retries elsewhere, exhausting every mirror, a
 * user cancel during the check, reset, and optional files that may be given up. init must run
 * before each test so the fixture's manager and directory exist, and cleanup destroys the task
 * before the downloads and servers it refers to.
 */
#include <QCryptographicHash>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/configuration.h"
#include "download/downloadfiletaskspecification.h"
#include "download/downloadtaskspecification.h"
#include "download/mirrors.h"
#include "plan/filedownloadspecification.h"
#include "support/downloadfixture.h"
#include "support/faulthttpserver.h"
#include "support/mirrorsini.h"
#include "support/spytexts.h"
#include "support/testfiles.h"

using Reply = FaultHttpServer::Reply;

// Test case that relies on DownloadFixture for the network manager, the temporary directory and
// the mirror pool (dir, manager, mirrors, startDownloads, makePool), and keeps its own servers,
// configuration and task.
class TestDownloadFileTaskSpecification : public QObject, protected DownloadFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void downloadsAndVerifies();
    void upperCaseDigestMatches();
    void mismatchDropsServingMirrorAndRetries();
    void digestNeverMatchingTriesEachMirrorOnce();
    void userCancelDuringFailedCheckEndsTask();
    void resetDiscardsSubtasks();
    void optionalFileIsAskedOfEachMirrorOnce_data();
    void optionalFileIsAskedOfEachMirrorOnce();

private:
    void startServers(int count);
    FileDownloadSpecification entry(const QString& fileName, const QByteArray& content) const;
    DownloadFileTaskSpecification* makeTask(const FileDownloadSpecification& file);

    std::vector<std::unique_ptr<FaultHttpServer>> servers;
    Configuration configuration;
    std::unique_ptr<DownloadFileTaskSpecification> task;
};

void TestDownloadFileTaskSpecification::init()
{
    // The downloaded files must land in the fixture's temporary directory, because the tests read
    // them back from dir.
    QVERIFY(startDownloads(99));
    configuration.tempDir = dir->path();
}

void TestDownloadFileTaskSpecification::cleanup()
{
    // Destroy the task first: it holds raw pointers to the manager, the pool and the
    // configuration, which the following lines tear down.
    task.reset();
    stopDownloads();
    servers.clear();
}

// Starts count servers on free ports and replaces the fixture's pool with one made of their root
// URLs, in order, so the first server is the pool's first entry; a server that fails to listen
// fails the test at once.
void TestDownloadFileTaskSpecification::startServers(int count)
{
    QStringList urls;
    for (int i = 0; i < count; ++i) {
        servers.push_back(std::make_unique<FaultHttpServer>());
        QVERIFY(servers.back()->listen());
        urls.append(servers.back()->url(QStringLiteral("/")));
    }
    // The test paths below all begin with /9/ followed by section and file name, matching the pool
    // built here.
    mirrors = makePool(urls, 5, 9);
    QVERIFY(mirrors);
}

// Builds an entry in section client whose digest is the lowercase hex MD5 of content and whose
// size is content's length, so a server that sends exactly content passes the check.
FileDownloadSpecification TestDownloadFileTaskSpecification::entry(const QString& fileName,
                                                                    const QByteArray& content) const
{
    FileDownloadSpecification file;
    file.section = QStringLiteral("client");
    file.fileName = fileName;
    file.md5 = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
    file.size = quint64(content.size());
    return file;
}

// Any earlier task is destroyed when the new one takes its place; the returned pointer stays valid
// until the next makeTask or cleanup.
DownloadFileTaskSpecification* TestDownloadFileTaskSpecification::makeTask(const FileDownloadSpecification& file)
{
    task = std::make_unique<DownloadFileTaskSpecification>(file, manager.get(), mirrors.get(), &configuration,
                                                           nullptr, 1.0);
    return task.get();
}

void TestDownloadFileTaskSpecification::downloadsAndVerifies()
{
    startServers(1);
    const QByteArray content(20000, 'q');
    servers[0]->setReply(QStringLiteral("/9/client/voice.so"), Reply::ok(content));
    makeTask(entry(QStringLiteral("voice.so"), content));
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy messages(task.get(), &TaskSpecification::message);

    task->execute();
    // The task works asynchronously, so the test waits in the event loop for the single finished
    // signal.
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(task->getState(), TaskSpecification::Finished);
    QCOMPARE(task->getProgress(), 1.0);
    QCOMPARE(texts(messages), (QStringList { QStringLiteral("Downloading client/voice.so"),
                                             QStringLiteral("Downloading client/voice.so finished") }));
    QFile file(dir->filePath(QStringLiteral("voice.so")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
    // A successful run leaves exactly two subtasks, the download and the check, which share the
    // parent's progress 0.8 and 0.2, adding up to the 1.0 checked above.
    QCOMPARE(task->getAllSubTasks().size(), 2);
    QCOMPARE(task->getAllSubTasks().at(0)->getParentProgressRange(), 0.8);
    QCOMPARE(task->getAllSubTasks().at(1)->getParentProgressRange(), 0.2);
    // The download subtask takes its expected size from the entry's size, here 20000.
    QCOMPARE(task->getDownload()->getExpectedSize(), qint64(content.size()));
}

void TestDownloadFileTaskSpecification::upperCaseDigestMatches()
{
    startServers(1);
    const QByteArray content("upper case digest");
    servers[0]->setReply(QStringLiteral("/9/client/f"), Reply::ok(content));
    FileDownloadSpecification file = entry(QStringLiteral("f"), content);
    // Only the digest's letters change case; the content stays the same, so a case-insensitive
    // comparison must accept it on the first try, which is why a single request is expected.
    file.md5 = file.md5.toUpper();
    makeTask(file);
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    task->execute();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(servers[0]->totalRequests(), 1);
}

void TestDownloadFileTaskSpecification::mismatchDropsServingMirrorAndRetries()
{
    startServers(2);
    const QByteArray content("the right content");
    // Whichever mirror is asked first serves a wrong file; the other then gets the right one.
    for (int i = 0; i < 2; ++i) {
        FaultHttpServer* self = servers[size_t(i)].get();
        FaultHttpServer* other = servers[size_t(1 - i)].get();
        self->setReply(QStringLiteral("/9/client/f"), Reply::ok("the wrong content"));
        // Each server's handler fires on its own requests: on the first request to the first-asked
        // server, while the other server has had none, the other server is switched to the right
        // content before it is ever asked.
        connect(self, &FaultHttpServer::requestReceived, this, [other, self, content] {
            if (other->totalRequests() == 0 && self->totalRequests() == 1)
                other->setReply(QStringLiteral("/9/client/f"), Reply::ok(content));
        });
    }
    makeTask(entry(QStringLiteral("f"), content));
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy messages(task.get(), &TaskSpecification::message);

    task->execute();
    QTRY_COMPARE(finished.count(), 1);
    // One request per server proves that the bad mirror was not asked again and that the retry
    // went to the other one.
    QCOMPARE(servers[0]->totalRequests(), 1);
    QCOMPARE(servers[1]->totalRequests(), 1);
    // Only the mirror that served the right file is left in the pool, and it is the one the final
    // download used.
    QCOMPARE(mirrors->getEntries().size(), 1);
    QCOMPARE(mirrors->getEntries().at(0).name, task->getDownload()->getMirror().name);
    QVERIFY(texts(messages).contains(QStringLiteral("md5 sum for f failed, invalidating mirror and retrying")));
    QVERIFY(texts(messages).contains(QStringLiteral("Signature check failed for %1").arg(dir->filePath(QStringLiteral("f")))));
    QFile file(dir->filePath(QStringLiteral("f")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
    // The retry does not add subtasks: a successful run still ends with exactly two, and progress
    // still reaches 1.0.
    QCOMPARE(task->getAllSubTasks().size(), 2);
    QCOMPARE(task->getProgress(), 1.0);
}

void TestDownloadFileTaskSpecification::digestNeverMatchingTriesEachMirrorOnce()
{
    startServers(3);
    // Every server sends the uppercase text while the digest is of the lowercase one, so the check
    // fails on every mirror.
    for (auto& server : servers)
        server->setReply(QStringLiteral("/9/client/f"), Reply::ok("EXPECTED"));
    makeTask(entry(QStringLiteral("f"), "expected"));
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy messages(task.get(), &TaskSpecification::message);
    QSignalSpy poolMessages(mirrors.get(), &Mirrors::message);

    task->execute();
    QTRY_COMPARE(canceled.count(), 1);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    // Each mirror is tried once and then dropped, three md5 failures in all, until the empty pool
    // cancels the task with the pool's single message.
    for (auto& server : servers)
        QCOMPARE(server->totalRequests(), 1);
    QCOMPARE(texts(messages).count(QStringLiteral("md5 sum for f failed, invalidating mirror and retrying")), 3);
    QVERIFY(mirrors->getEntries().isEmpty());
    QCOMPARE(texts(poolMessages), QStringList { QStringLiteral("There are no (more) known working mirrors available") });
}

void TestDownloadFileTaskSpecification::userCancelDuringFailedCheckEndsTask()
{
    startServers(2);
    for (auto& server : servers)
        server->setReply(QStringLiteral("/9/client/f"), Reply::ok("wrong"));
    makeTask(entry(QStringLiteral("f"), "right"));
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    // The user cancels while the check runs: its failure must not start another download.
    connect(task.get(), &TaskSpecification::message, this, [this](const QString& text) {
        // The cancel is issued from inside the message handler, that is, while the failed check is
        // still being handled.
        if (text.startsWith(QLatin1String("Signature check failed")))
            task->userCanceled();
    });

    task->execute();
    QTRY_COMPARE(canceled.count(), 1);
    QCOMPARE(task->getState(), TaskSpecification::UserCanceled);
    // The pause gives a wrongly started retry time to send a request or signal again; the counts
    // after it must be unchanged.
    QTest::qWait(100);
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(finished.count(), 0);
    // Only one request was made across both servers, and the mirror that served the wrong file was
    // still dropped, leaving one of the two.
    QCOMPARE(servers[0]->totalRequests() + servers[1]->totalRequests(), 1);
    QCOMPARE(mirrors->getEntries().size(), 1);
}

void TestDownloadFileTaskSpecification::resetDiscardsSubtasks()
{
    startServers(1);
    const QByteArray content("x");
    servers[0]->setReply(QStringLiteral("/9/client/f"), Reply::ok(content));
    makeTask(entry(QStringLiteral("f"), content));
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    task->execute();
    QTRY_COMPARE(finished.count(), 1);

    // Resetting a finished task returns it to Idle and drops its subtasks and download, so a
    // second execute builds them anew and sends a second request.
    task->reset();
    QCOMPARE(task->getState(), TaskSpecification::Idle);
    QVERIFY(task->getAllSubTasks().isEmpty());
    QVERIFY(!task->getDownload());
    QCOMPARE(task->getProgress(), 0.0);

    task->execute();
    QTRY_COMPARE(finished.count(), 2);
    QCOMPARE(servers[0]->totalRequests(), 2);
}

void TestDownloadFileTaskSpecification::optionalFileIsAskedOfEachMirrorOnce_data()
{
    // What each of the two mirrors answers: "ok", "404" or "other" (a file that does not match).
    QTest::addColumn<QString>("first");
    // The rows list both orders of every mixed pair because the pool may ask either mirror first,
    // and only one of the two orders forces a second request.
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("arrives");
    QTest::addColumn<QString>("lastMessage"); // when it does not arrive; empty: depends on the order
    // Column order per row: first mirror's answer, second mirror's answer, whether the file
    // arrives, and a text the last message must contain.
    QTest::newRow("served by both") << "ok" << "ok" << true << "";
    QTest::newRow("missing on one") << "404" << "ok" << true << "";
    QTest::newRow("wrong on one") << "ok" << "other" << true << "";
    // Both orders: whichever mirror is chosen first, one of the two rows has to ask again.
    QTest::newRow("missing on the other") << "ok" << "404" << true << "";
    QTest::newRow("wrong on the other") << "other" << "ok" << true << "";
    QTest::newRow("missing on both") << "404" << "404" << false << "returned 404";
    QTest::newRow("wrong on both") << "other" << "other" << false
                                   << "md5 sum for 0123/voice.so.zst failed, doing without it";
    // With one 404 and one wrong file the last reason depends on which mirror was asked last, so
    // no text is checked.
    QTest::newRow("missing on one, wrong on the other") << "404" << "other" << false << "";
}

void TestDownloadFileTaskSpecification::optionalFileIsAskedOfEachMirrorOnce()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, arrives);
    QFETCH(QString, lastMessage);
    startServers(2);
    const QByteArray content("a patch");
    const QString path = QStringLiteral("/9/deltas/0123/voice.so.zst");
    const QStringList answers { first, second };
    // A server given no reply for the path is the one that stands for the 404 answer.
    for (int i = 0; i < 2; ++i) {
        if (answers[i] == QLatin1String("ok"))
            servers[i]->setReply(path, Reply::ok(content));
        else if (answers[i] == QLatin1String("other"))
            servers[i]->setReply(path, Reply::ok("a patc!"));
    }
    // The remote name includes a subdirectory and the section is deltas, so the request path is
    // /9/deltas/0123/voice.so.zst, while the local name puts the file under patches/0123, which is
    // created beforehand.
    FileDownloadSpecification file = entry(QStringLiteral("0123/voice.so.zst"), content);
    file.section = QStringLiteral("deltas");
    file.localName = QStringLiteral("patches/0123/voice.so.zst");
    file.optional = true;
    QVERIFY(QDir().mkpath(dir->filePath(QStringLiteral("patches/0123"))));
    makeTask(file);
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy messages(task.get(), &TaskSpecification::message);
    QSignalSpy poolMessages(mirrors.get(), &Mirrors::message);

    task->execute();
    // An optional file ends in finished, never canceled, whether or not it arrived.
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(canceled.count(), 0);
    QCOMPARE(task->getState(), TaskSpecification::Finished);
    // Each mirror is asked once at most, and stays as good as before, whatever it answered.
    const int asked0 = servers[0]->requestCount(path);
    const int asked1 = servers[1]->requestCount(path);
    // At least one mirror was asked, neither more than once.
    QVERIFY(asked0 <= 1 && asked1 <= 1 && asked0 + asked1 >= 1);
    // Failures of an optional file cost the mirrors nothing: both stay in the pool with no errors,
    // and the pool says nothing.
    QCOMPARE(mirrors->getEntries().size(), 2);
    for (const FTPSiteAccessData& entry : mirrors->getEntries())
        QCOMPARE(entry.errorCount, 0);
    QCOMPARE(texts(poolMessages), QStringList());
    const QStringList lines = texts(messages);
    QCOMPARE(lines.first(), QStringLiteral("Downloading deltas/0123/voice.so.zst"));
    const QString local = dir->filePath(QStringLiteral("patches/0123/voice.so.zst"));
    if (arrives) {
        QCOMPARE(TestFiles::readFile(local), content);
        QCOMPARE(lines.last(), QStringLiteral("Downloading deltas/0123/voice.so.zst finished"));
        return;
    }
    // Given up only once both have been asked; the last answer says why, once.
    QCOMPARE(asked0 + asked1, 2);
    QVERIFY(!QFileInfo::exists(local));
    if (lastMessage.isEmpty())
        return;
    QVERIFY2(lines.last().contains(lastMessage), qPrintable(lines.join(QLatin1Char('\n'))));
    // Each 404 answer gets its own line, so when both mirrors answered 404 the reason appears
    // twice; in every other failing row it appears once.
    QCOMPARE(lines.filter(lastMessage).size(), first == second && first == QLatin1String("404") ? 2 : 1);
}

QTEST_GUILESS_MAIN(TestDownloadFileTaskSpecification)
#include "tst_downloadfiletaskspecification.moc"
