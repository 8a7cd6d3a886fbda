/*
 * Tests the step that fetches a delta index and its signature from one mirror and loads the index
 * into a DeltaIndex, against a loopback HTTP server whose replies each test scripts. signedIndex
 * makes the served texts by building and saving a two-patch index, then signing it with the
 * development key. init seeds the index with a leftover patch, so a failed fetch can be seen to
 * empty it. Every outcome, good or bad, ends in finished with one message, and the mirror pool is
 * never charged. cleanup destroys the task before the downloads it was wired to stop.
 */
#include <QtTest>

#include <QNetworkAccessManager>

#include "app/configuration.h"
#include "download/deltaindextaskspecification.h"
#include "download/downloadtaskspecification.h"
#include "download/mirrors.h"
#include "plan/deltaindex.h"
#include "support/downloadfixture.h"
#include "support/faulthttpserver.h"
#include "support/mirrorsini.h"
#include "support/releasebuilder.h"
#include "support/spytexts.h"
#include "support/testfiles.h"

using Reply = FaultHttpServer::Reply;

// The delta index step against a real HTTP server on loopback, with indexes signed by the
// development key like the product ini.
class TestDeltaIndexTaskSpecification : public QObject, protected DownloadFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void outcomes_data();
    void outcomes();
    void staleIndexIsNeverTrusted();
    void cancelWhileFetchingEndsCancelled();

private:
    // A signed index for the given product ini digest (and format), as served: text and signature.
    QPair<QByteArray, QByteArray> signedIndex(const QString& productMd5, const QByteArray& formatLine = QByteArray());
    // Replaces the fixture's pool with one built from this single base URL.
    void useMirror(const QString& baseUrl);
    DeltaIndexTaskSpecification* makeTask();
    // Where the task keeps a downloaded index inside the temporary directory;
    // staleIndexIsNeverTrusted plants files here.
    QString localIndex() const;

    // Scratch space for building and signing indexes, apart from the directory the task works in.
    QTemporaryDir vendorDir;
    Configuration configuration;
    // Filled by the task through the pointer makeTask gives it; read back by the tests.
    DeltaIndex index;
    std::unique_ptr<DeltaIndexTaskSpecification> task;
    // The product ini written by init; the md5 of these bytes is what a valid index must name.
    QByteArray productIni;
};

// The server paths the task asks for, named after the configured clientType.
static const QString indexPath = QStringLiteral("/5/client_linux_amd64.delta.ini");
static const QString signaturePath = QStringLiteral("/5/client_linux_amd64.delta.ini.sig");

void TestDeltaIndexTaskSpecification::init()
{
    QVERIFY(startDownloads(3));
    configuration.tempDir = dir->path();
    configuration.clientType = QStringLiteral("client_linux_amd64");
    // One entry is enough: only the md5 of the whole text matters to the index checks.
    productIni = "[client]\nupdate=" + TestFiles::md5Hex("x").toLatin1() + "::1\n";
    QVERIFY(TestFiles::writeFile(dir->filePath(QStringLiteral("client_linux_amd64.ini")), productIni));
    QVERIFY(startServer());
    // Reset, then give the index an entry no served index contains, so that emptiness or a size of
    // 2 afterwards proves the old content was dropped.
    index = DeltaIndex();
    DeltaPatch leftover;
    leftover.targetMd5 = TestFiles::md5Hex("left over");
    index.add(QStringLiteral("from/before"), TestFiles::md5Hex("before"), leftover);
}

void TestDeltaIndexTaskSpecification::cleanup()
{
    // The task was handed raw pointers to the manager and the pool, so it goes first.
    task.reset();
    stopDownloads();
}

QPair<QByteArray, QByteArray> TestDeltaIndexTaskSpecification::signedIndex(const QString& productMd5,
                                                                           const QByteArray& formatLine)
{
    DeltaIndex made;
    for (const QString& name : { QStringLiteral("update"), QStringLiteral("lib/libvoice.so") }) {
        DeltaPatch patch;
        patch.targetMd5 = TestFiles::md5Hex(name.toUtf8() + " new");
        patch.patchPath = TestFiles::md5Hex(name.toUtf8() + " old") + '/' + name + QStringLiteral(".zst");
        patch.patchMd5 = TestFiles::md5Hex(name.toUtf8() + " patch");
        patch.patchSize = 123;
        // Each patch is keyed by the md5 of "<name> old"; outcomes looks up lib/libvoice.so by
        // that md5 and expects the md5 of "lib/libvoice.so new" as target.
        made.add(name, TestFiles::md5Hex(name.toUtf8() + " old"), patch);
    }
    const QString path = vendorDir.filePath(QStringLiteral("index.ini"));
    if (!made.save(path, productMd5))
        return {};
    QByteArray text = TestFiles::readFile(path);
    if (!formatLine.isEmpty()) {
        // A no-op if the saved text has no "format=1" line, in which case the other-format row
        // would serve a normal index.
        text.replace("format=1", formatLine);
        if (!TestFiles::writeFile(path, text))
            return {};
    }
    // Signing after the rewrite means the signature verifies, so the format line is the only fault
    // the task can find.
    if (!ReleaseBuilder::sign(path, ReleaseBuilder::developmentPrivateKey()))
        return {};
    return { text, TestFiles::readFile(path + QStringLiteral(".sig")) };
}

void TestDeltaIndexTaskSpecification::useMirror(const QString& baseUrl)
{
    mirrors = makePool({ baseUrl }, 1);
    QVERIFY(mirrors);
}

DeltaIndexTaskSpecification* TestDeltaIndexTaskSpecification::makeTask()
{
    task = std::make_unique<DeltaIndexTaskSpecification>(manager.get(), mirrors.get(), &configuration, &index, nullptr,
                                                         0.01);
    return task.get();
}

QString TestDeltaIndexTaskSpecification::localIndex() const
{
    return dir->filePath(QStringLiteral(".corvela_deltas/client_linux_amd64.delta.ini"));
}

void TestDeltaIndexTaskSpecification::outcomes_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason"); // empty: the index is loaded
    // The signature is only asked for once the index itself arrived, so it is 0 for every row
    // where the index request fails.
    QTest::addColumn<int>("signatureRequests");

    QTest::newRow("signed index of this product ini") << "good" << "" << 1;
    QTest::newRow("no index") << "missing" << "returned 404" << 0;
    QTest::newRow("index without signature") << "unsigned" << "returned 404" << 1;
    QTest::newRow("signature of another text") << "badly signed" << "its signature does not verify" << 1;
    QTest::newRow("signature of garbage") << "garbage signature" << "its signature does not verify" << 1;
    QTest::newRow("index of another product ini") << "other product" << "belongs to another product ini" << 1;
    QTest::newRow("index of another format") << "other format" << "unknown format" << 1;
    QTest::newRow("server error") << "500" << "returned 500" << 0;
    QTest::newRow("mirror refuses connections") << "refused" << "Connection refused" << 0;
}

void TestDeltaIndexTaskSpecification::outcomes()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QFETCH(int, signatureRequests);
    const QString productMd5 = TestFiles::md5Hex(productIni);
    // Built for every row because most kinds serve its text or signature.
    const auto good = signedIndex(productMd5);
    QVERIFY(!good.first.isEmpty() && !good.second.isEmpty());
    QString base = server->url(QStringLiteral("/"));
    if (kind == QLatin1String("good")) {
        server->setReply(indexPath, Reply::ok(good.first));
        server->setReply(signaturePath, Reply::ok(good.second));
    } else if (kind == QLatin1String("unsigned")) {
        server->setReply(indexPath, Reply::ok(good.first));
    } else if (kind == QLatin1String("badly signed")) {
        // A valid signature, but of a different text, so it cannot match the good index.
        const auto other = signedIndex(TestFiles::md5Hex("another product ini"));
        server->setReply(indexPath, Reply::ok(good.first));
        server->setReply(signaturePath, Reply::ok(other.second));
    } else if (kind == QLatin1String("garbage signature")) {
        server->setReply(indexPath, Reply::ok(good.first));
        server->setReply(signaturePath, Reply::ok(TestFiles::pattern(128, 9)));
    } else if (kind == QLatin1String("other product")) {
        const auto other = signedIndex(TestFiles::md5Hex("another product ini"));
        server->setReply(indexPath, Reply::ok(other.first));
        server->setReply(signaturePath, Reply::ok(other.second));
    } else if (kind == QLatin1String("other format")) {
        const auto other = signedIndex(productMd5, "format=2");
        server->setReply(indexPath, Reply::ok(other.first));
        server->setReply(signaturePath, Reply::ok(other.second));
    } else if (kind == QLatin1String("500")) {
        server->setReply(indexPath, Reply::withStatus(500, "broken"));
    } else if (kind == QLatin1String("refused")) {
        // Listens only to get a free port; the server is destroyed at the end of this block, so
        // the URL kept in base then refuses connections.
        FaultHttpServer closed;
        QVERIFY(closed.listen());
        base = closed.url(QStringLiteral("/"));
    }
    useMirror(base);
    makeTask();
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy messages(task.get(), &TaskSpecification::message);
    QSignalSpy errors(task.get(), &TaskSpecification::error);
    QSignalSpy poolMessages(mirrors.get(), &Mirrors::message);

    task->execute();
    // A missing or bad index is not a task failure: every row finishes, nothing is cancelled and
    // no error is raised.
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(canceled.count(), 0);
    QCOMPARE(task->getState(), TaskSpecification::Finished);
    QCOMPARE(task->getProgress(), 0.01);
    const QStringList lines = texts(messages);
    QCOMPARE(lines.size(), 1);
    if (reason.isEmpty()) {
        // Two patches because signedIndex builds two entries.
        QCOMPARE(lines.first(), QStringLiteral("Delta index: 2 patch(es) offered"));
        // Two, not three: the leftover entry from init is gone.
        QCOMPARE(index.size(), 2);
        const DeltaPatch* patch = index.find(QStringLiteral("lib/libvoice.so"), TestFiles::md5Hex("lib/libvoice.so old"));
        QVERIFY(patch);
        QCOMPARE(patch->targetMd5, TestFiles::md5Hex("lib/libvoice.so new"));
    } else {
        QVERIFY2(lines.first().startsWith(QStringLiteral("No delta index: ")), qPrintable(lines.first()));
        QVERIFY2(lines.first().contains(reason), qPrintable(lines.first()));
        QVERIFY2(lines.first().endsWith(QStringLiteral("; fetching whole files")), qPrintable(lines.first()));
        // Nothing of an earlier run, nor of this one, is left to use.
        QVERIFY(index.isEmpty());
    }
    QCOMPARE(errors.count(), 0);
    // Whatever the mirror answered, it is as good as before for the files of the release.
    QCOMPARE(texts(poolMessages), QStringList());
    QCOMPARE(mirrors->getEntries().size(), 1);
    QCOMPARE(mirrors->getEntries().first().errorCount, 0);
    QCOMPARE(mirrors->getEntries().first().useCount, 0);
    // The refused mirror is a different server, so server logged no requests.
    if (kind != QLatin1String("refused")) {
        QCOMPARE(server->requestCount(indexPath), 1);
        QCOMPARE(server->requestCount(signaturePath), signatureRequests);
    }
}

void TestDeltaIndexTaskSpecification::staleIndexIsNeverTrusted()
{
    // A correctly signed index of this very product ini, left by an earlier session: the mirror
    // no longer offers one, so there is none.
    const auto good = signedIndex(TestFiles::md5Hex(productIni));
    QVERIFY(TestFiles::writeFile(localIndex(), good.first));
    QVERIFY(TestFiles::writeFile(localIndex() + QStringLiteral(".sig"), good.second));
    // The server has no reply set for indexPath; as the "missing" row shows, that answers 404.
    useMirror(server->url(QStringLiteral("/")));
    makeTask();
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy messages(task.get(), &TaskSpecification::message);

    task->execute();
    QTRY_COMPARE(finished.count(), 1);
    QVERIFY(index.isEmpty());
    QCOMPARE(messages.count(), 1);
    QVERIFY(texts(messages).first().startsWith(QStringLiteral("No delta index: ")));
    // Both stale files are removed, not just ignored.
    QVERIFY(!QFileInfo::exists(localIndex()));
    QVERIFY(!QFileInfo::exists(localIndex() + QStringLiteral(".sig")));
    QCOMPARE(server->requestCount(indexPath), 1);
}

void TestDeltaIndexTaskSpecification::cancelWhileFetchingEndsCancelled()
{
    // The stalled reply keeps the index fetch open until the test cancels.
    server->setReply(indexPath, Reply::stall(QByteArray(5000, 'i'), 10));
    useMirror(server->url(QStringLiteral("/")));
    makeTask();
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy messages(task.get(), &TaskSpecification::message);

    task->execute();
    // Cancels only once the request is held, so the cancel hits a transfer in flight.
    QTRY_COMPARE(server->stalledCount(), 1);
    task->userCanceled();
    QTRY_COMPARE(canceled.count(), 1);
    // A cancelled task never reports finished, gives no "No delta index" message and never asks
    // for the signature.
    QCOMPARE(finished.count(), 0);
    QCOMPARE(task->getState(), TaskSpecification::UserCanceled);
    QCOMPARE(texts(messages), QStringList());
    QCOMPARE(server->requestCount(signaturePath), 0);
    QCOMPARE(mirrors->getEntries().first().useCount, 0);
    QCOMPARE(mirrors->getEntries().first().errorCount, 0);
}

QTEST_GUILESS_MAIN(TestDeltaIndexTaskSpecification)
#include "tst_deltaindextaskspecification.moc"
