/*
 * Tests the task that downloads a list of files from a mirror pool into the temporary directory,
 * one subtask per file and at most downloadStreams at once. serve() scripts the fault server's
 * reply for a file and appends its record to list, which the task reads through a pointer given by
 * makeTask. The tests check directories made before any request, local names, equal progress
 * shares, the stream limit, the byte totals reported by timeTick, md5 failures that exhaust the
 * mirrors, a full disk, and a 300-file release served by nginx.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/configuration.h"
#include "download/downloadfilelisttaskspecification.h"
#include "download/mirrors.h"
#include "plan/filedownloadspecification.h"
#include "support/downloadfixture.h"
#include "support/faulthttpserver.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/scratchmount.h"
#include "support/spytexts.h"
#include "support/testfiles.h"

using Reply = FaultHttpServer::Reply;

// Each test builds a pool over one or more servers, fills list, makes the task and watches its
// signals; the fixture provides dir, manager, server and mirrors.
class TestDownloadFileListTaskSpecification : public QObject, protected DownloadFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void emptyListNeedsNoDownloads_data();
    void emptyListNeedsNoDownloads();
    void subdirectoriesAreMadeBeforeDownloading();
    void localNameReceivesTheFile();
    void uncreatableSubdirectoryCancels();
    void everyFileWeighsTheSame();
    void streamsLimitParallelFiles();
    void totalCoversWholeListFromTheStart();
    void fileThatNeverVerifiesCancelsList();
    void fullTemporaryDirectoryStopsEveryDownload();
    void realMirrorsServeAReleaseTree();

private:
    void useMirrors(const QStringList& baseUrls);
    FileDownloadSpecification serve(const QString& fileName, const QByteArray& content,
                                     const Reply& reply = Reply());
    DownloadFileListTaskSpecification* makeTask(double range = 1.0);
    QStringList subdirectories() const;
    // Needs no fixture state: it writes the release under root and returns the records a plan
    // would make.
    static QList<FileDownloadSpecification> buildReleaseTree(const QString& root, int version, int count);

    Configuration configuration;
    // Read by the task through a pointer, so it must outlive the task; init clears it.
    QList<FileDownloadSpecification> list;
    // Owned here so cleanup can destroy it before the downloads stop.
    std::unique_ptr<DownloadFileListTaskSpecification> task;
};

void TestDownloadFileListTaskSpecification::init()
{
    QVERIFY(startDownloads(7));
    configuration.tempDir = dir->path();
    // Six streams unless a test lowers the value before makeTask.
    configuration.downloadStreams = 6;
    QVERIFY(startServer());
    list.clear();
}

void TestDownloadFileListTaskSpecification::cleanup()
{
    task.reset();
    stopDownloads();
}

void TestDownloadFileListTaskSpecification::useMirrors(const QStringList& baseUrls)
{
    mirrors = makePool(baseUrls, 5, 3);
    QVERIFY(mirrors);
}

// The md5 and size come from content even when reply serves other bytes, which is how
// fileThatNeverVerifiesCancelsList serves a file that fails its check.
FileDownloadSpecification TestDownloadFileListTaskSpecification::serve(const QString& fileName,
                                                                        const QByteArray& content, const Reply& reply)
{
    FileDownloadSpecification file;
    file.section = QStringLiteral("sec");
    file.fileName = fileName;
    file.md5 = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
    file.size = quint64(content.size());
    Reply answer = reply;
    // A default Reply has no body and is Complete, so it becomes a plain 200 of content; any other
    // reply is served as given.
    if (answer.body.isEmpty() && answer.kind == Reply::Complete)
        answer = Reply::ok(content);
    // The path the task is expected to request: /3/, the section, then the file name.
    server->setReply(QStringLiteral("/3/sec/") + fileName, answer);
    list.append(file);
    return file;
}

DownloadFileListTaskSpecification* TestDownloadFileListTaskSpecification::makeTask(double range)
{
    task = std::make_unique<DownloadFileListTaskSpecification>(&list, manager.get(), mirrors.get(), &configuration,
                                                               nullptr, range);
    return task.get();
}

QStringList TestDownloadFileListTaskSpecification::subdirectories() const
{
    QStringList found;
    QDirIterator it(dir->path(), QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(QDir(dir->path()).relativeFilePath(it.next()));
    // Sorted so comparisons do not depend on the iterator's order.
    found.sort();
    return found;
}

// A reproducible release of count files in a few sections and subdirectories, every fifth one
// gzip-compressed, and the download records that a plan would make of it.
QList<FileDownloadSpecification> TestDownloadFileListTaskSpecification::buildReleaseTree(const QString& root,
                                                                                         int version, int count)
{
    // A fixed seed, so every run builds the same sizes and bytes.
    QRandomGenerator random(20261212);
    ReleaseBuilder release(root, version);
    const QStringList sections { QStringLiteral("client"), QStringLiteral("data"), QStringLiteral("plugins") };
    const QStringList subDirs { QString(), QStringLiteral("lib/"), QStringLiteral("sounds/effects/"),
                                QStringLiteral("translations/"), QStringLiteral("a/b/c/") };
    for (int i = 0; i < count; ++i) {
        // File 0 is empty; the others take up to 160 KiB.
        const int size = i == 0 ? 0 : int(random.bounded(160 * 1024));
        // Half noise, half pattern, so that compression has something to do.
        QList<quint32> noise((size / 2 + 3) / 4);
        random.fillRange(noise.data(), noise.size());
        QByteArray content(""); // empty, not null: the first file is an empty one
        content.append(reinterpret_cast<const char*>(noise.constData()), size / 2);
        for (int k = size / 2; k < size; ++k)
            content.append(char('a' + k % 7));
        // Sections cycle every 3 files and subdirectories every 5: file 7 goes to data as
        // sounds/effects/file7.bin.
        const QString section = sections.at(i % sections.size());
        const QString name = subDirs.at(i % subDirs.size()) + QStringLiteral("file%1.bin").arg(i);
        // Files 1, 6, 11 and so on: 60 of 300, all under lib/ since 1 % 5 also picks that
        // subdirectory; they are served with a .gz suffix.
        if (i % 5 == 1)
            release.addCompressed(section, name + QStringLiteral(".gz"), content, name);
        else
            release.addFile(section, name, content);
    }
    if (!release.write())
        return {};

    QList<FileDownloadSpecification> downloads;
    const QString prefix = QStringLiteral("/%1/").arg(version);
    const QMap<QString, QByteArray> served = release.servedFiles();
    for (auto it = served.begin(); it != served.end(); ++it) {
        // Drops "/3/" for version 3, leaving section/name.
        const QString path = it.key().mid(prefix.size());
        const qsizetype slash = path.indexOf(QLatin1Char('/'));
        if (slash < 0)
            continue; // the product ini and its signature
        FileDownloadSpecification file;
        file.section = path.left(slash);
        file.fileName = path.mid(slash + 1);
        // Hashes the bytes as served, so a compressed file is checked as its .gz form.
        file.md5 = QString::fromLatin1(QCryptographicHash::hash(it.value(), QCryptographicHash::Md5).toHex());
        file.size = quint64(it.value().size());
        downloads.append(file);
    }
    return downloads;
}

void TestDownloadFileListTaskSpecification::emptyListNeedsNoDownloads_data()
{
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<QStringList>("expectedMessages");
    QTest::newRow("says so") << false << QStringList { QStringLiteral("No downloads needed") };
    QTest::newRow("quiet when empty") << true << QStringList();
}

// No QTRY: an empty list finishes inside execute, at the full range, without touching the disk or
// the server.
void TestDownloadFileListTaskSpecification::emptyListNeedsNoDownloads()
{
    QFETCH(bool, quiet);
    useMirrors({ server->url(QStringLiteral("/")) });
    makeTask(0.4);
    task->setQuietWhenEmpty(quiet);
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy messages(task.get(), &TaskSpecification::message);
    task->execute();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(task->getState(), TaskSpecification::Finished);
    QCOMPARE(task->getProgress(), 0.4);
    QTEST(texts(messages), "expectedMessages");
    QVERIFY(QDir(dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    QCOMPARE(server->totalRequests(), 0);
}

// The message handler records the state at "Downloading files"; the check right after execute
// shows that message comes inside execute, before any request.
void TestDownloadFileListTaskSpecification::subdirectoriesAreMadeBeforeDownloading()
{
    useMirrors({ server->url(QStringLiteral("/")) });
    serve(QStringLiteral("a/x"), "ax");
    serve(QStringLiteral("a/y"), "ay");
    serve(QStringLiteral("b/c/z"), "bcz");
    serve(QStringLiteral("top"), "top");
    makeTask();
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy verified(task.get(), &DownloadFileListTaskSpecification::fileVerified);
    QStringList dirsAtStart;
    int requestsAtStart = -1;
    connect(task.get(), &TaskSpecification::message, this, [&](const QString& text) {
        if (text == QLatin1String("Downloading files")) {
            dirsAtStart = subdirectories();
            requestsAtStart = server->totalRequests();
        }
    });

    task->execute();
    // "top" needs no directory; b/c implies b.
    QCOMPARE(dirsAtStart, (QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("b/c") }));
    QCOMPARE(requestsAtStart, 0);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(subdirectories(), (QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("b/c") }));
    QFile file(dir->filePath(QStringLiteral("b/c/z")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("bcz"));
    QCOMPARE(server->requestCount(QStringLiteral("/3/sec/b/c/z")), 1);
    // Each file once it has passed its check, whatever order the streams finish in.
    QStringList names;
    // Argument 0 of fileVerified is the file's name.
    for (const QList<QVariant>& arguments : std::as_const(verified))
        names << arguments.at(0).toString();
    names.sort();
    QCOMPARE(names, (QStringList { QStringLiteral("a/x"), QStringLiteral("a/y"), QStringLiteral("b/c/z"),
                                   QStringLiteral("top") }));
}

// The request still uses fileName; localName only picks where the bytes land.
void TestDownloadFileListTaskSpecification::localNameReceivesTheFile()
{
    // A patch: fetched from its place on the mirror into a place of the updater's own.
    useMirrors({ server->url(QStringLiteral("/")) });
    serve(QStringLiteral("0123/lib/x.so.zst"), "patch bytes");
    list.last().localName = QStringLiteral(".corvela_deltas/0123/lib/x.so.zst");
    makeTask();
    // The list is not empty, so quiet mode changes nothing here.
    task->setQuietWhenEmpty(true);
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy messages(task.get(), &TaskSpecification::message);
    QSignalSpy verified(task.get(), &DownloadFileListTaskSpecification::fileVerified);

    task->execute();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(verified.count(), 1);
    QCOMPARE(verified.at(0).at(0).toString(), QStringLiteral(".corvela_deltas/0123/lib/x.so.zst"));
    // 11 is the length of "patch bytes".
    QCOMPARE(task->getTotalBytes(), quint64(11));
    QCOMPARE(TestFiles::readFile(dir->filePath(QStringLiteral(".corvela_deltas/0123/lib/x.so.zst"))),
             QByteArray("patch bytes"));
    // Nothing is written at the mirror-side path.
    QVERIFY(!QFileInfo::exists(dir->filePath(QStringLiteral("0123"))));
    QCOMPARE(server->requestCount(QStringLiteral("/3/sec/0123/lib/x.so.zst")), 1);
    QVERIFY(texts(messages).contains(QStringLiteral("Downloading sec/0123/lib/x.so.zst finished")));
}

void TestDownloadFileListTaskSpecification::uncreatableSubdirectoryCancels()
{
    useMirrors({ server->url(QStringLiteral("/")) });
    // A plain file where the directory must go.
    QFile blocker(dir->filePath(QStringLiteral("a")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A file whose directory can be made, listed first: the failure on a still cancels before any
    // request is made.
    serve(QStringLiteral("ok/first"), "1");
    serve(QStringLiteral("a/x"), "ax");
    makeTask();
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy messages(task.get(), &TaskSpecification::message);

    task->execute();
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    // The message uses the canonical path, which can differ from dir->path().
    QCOMPARE(texts(messages),
             QStringList { QStringLiteral("could not make dir %1/a: File exists").arg(QDir(dir->path()).canonicalPath()) });
    QVERIFY(task->getAllSubTasks().isEmpty());
    // Gives any stray request time to reach the server before the count is checked.
    QTest::qWait(50);
    QCOMPARE(server->totalRequests(), 0);
}

void TestDownloadFileListTaskSpecification::everyFileWeighsTheSame()
{
    useMirrors({ server->url(QStringLiteral("/")) });
    for (int i = 0; i < 10; ++i)
        serve(QStringLiteral("f%1").arg(i), QByteArray(1 + i * i * 500, char('a' + i)));
    makeTask(0.4);
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy progress(task.get(), &TaskSpecification::updateProgress);
    task->execute();
    QCOMPARE(task->getAllSubTasks().size(), 10);
    for (const TaskSpecification* file : task->getAllSubTasks())
        QCOMPARE(file->getParentProgressRange(), 0.1);
    QTRY_COMPARE(finished.count(), 1);
    QVERIFY(qAbs(task->getProgress() - 0.4) < 1e-9);
    // Rising to the end, never beyond it.
    for (const QList<QVariant>& args : progress)
        QVERIFY(args.at(0).toDouble() <= 0.4 + 1e-9);
}

void TestDownloadFileListTaskSpecification::streamsLimitParallelFiles()
{
    configuration.downloadStreams = 2;
    useMirrors({ server->url(QStringLiteral("/")) });
    const QByteArray first(3000, '1');
    const QByteArray second(3000, '2');
    // Both stall, filling the two streams.
    serve(QStringLiteral("first"), first, Reply::stall(first, 1000));
    serve(QStringLiteral("second"), second, Reply::stall(second, 1000));
    serve(QStringLiteral("third"), "third");
    serve(QStringLiteral("fourth"), "fourth");
    makeTask();
    QCOMPARE(task->getMaxParallel(), 2);
    QSignalSpy finished(task.get(), &TaskSpecification::finished);

    task->execute();
    QTRY_COMPARE(server->stalledCount(), 2);
    QTest::qWait(100);
    // The mirror has a third place; the stream limit keeps it free.
    QCOMPARE(server->requestCount(QStringLiteral("/3/sec/third")), 0);
    // Both stalled files count as uses of the one mirror.
    QCOMPARE(mirrors->getEntries().at(0).useCount, 2);

    // Frees one stream; third and fourth then go through it one after the other while second stays
    // stalled, so the list is still running.
    server->resumeStalled(1);
    QTRY_COMPARE(server->requestCount(QStringLiteral("/3/sec/third")), 1);
    QTRY_COMPARE(server->requestCount(QStringLiteral("/3/sec/fourth")), 1);
    QVERIFY(task->getState() == TaskSpecification::Running);
    server->resumeStalled();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(server->totalRequests(), 4);
}

void TestDownloadFileListTaskSpecification::totalCoversWholeListFromTheStart()
{
    useMirrors({ server->url(QStringLiteral("/")) });
    const QByteArray big(5000, 'b');
    serve(QStringLiteral("big"), big, Reply::stall(big, 2000));
    serve(QStringLiteral("small"), QByteArray(700, 's'));
    serve(QStringLiteral("empty"), QByteArray());
    makeTask();
    QSignalSpy finished(task.get(), &TaskSpecification::finished);

    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    task->execute();
    // 5000 + 700 + 0 is known as soon as execute returns, before any byte arrives.
    QCOMPARE(task->getTotalBytes(), quint64(5700));
    task->timeTick(done, total, speed, downloading);
    QCOMPARE(total, quint64(5700));
    QCOMPARE(done, quint64(0));

    QTRY_COMPARE(server->stalledCount(), 1);
    QTRY_COMPARE(server->requestCount(QStringLiteral("/3/sec/empty")), 1);
    QTRY_VERIFY(task->getAllSubTasks().at(1)->getState() == TaskSpecification::Finished);
    QTRY_VERIFY(task->getAllSubTasks().at(2)->getState() == TaskSpecification::Finished);
    // Calling timeTick also sets the point the next speed is measured from.
    const auto doneNow = [this] {
        quint64 d = 0, t = 0, s = 0;
        bool active = false;
        task->timeTick(d, t, s, active);
        return d;
    };
    // 700 of small plus the 2000 bytes big has sent before stalling.
    QTRY_COMPARE(doneNow(), quint64(2700));
    done = total = speed = 0;
    task->timeTick(done, total, speed, downloading);
    QCOMPARE(done, quint64(2700));
    QCOMPARE(total, quint64(5700));
    // Nothing arrived since doneNow's last tick, so the speed is 0 even though downloading is
    // true.
    QCOMPARE(speed, quint64(0));
    QVERIFY(downloading);

    server->resumeStalled();
    QTRY_COMPARE(finished.count(), 1);
    done = total = speed = 0;
    task->timeTick(done, total, speed, downloading);
    QCOMPARE(done, quint64(5700));
    QCOMPARE(total, quint64(5700));
    // The bytes gained since the previous tick: 5700 − 2700 = 3000.
    QCOMPARE(speed, quint64(3000));
    QVERIFY(!downloading);

    // reset forgets the total.
    task->reset();
    QCOMPARE(task->getTotalBytes(), quint64(0));
}

void TestDownloadFileListTaskSpecification::fileThatNeverVerifiesCancelsList()
{
    FaultHttpServer second;
    QVERIFY(second.listen());
    useMirrors({ server->url(QStringLiteral("/")), second.url(QStringLiteral("/")) });
    // One stream, so later waits until bad is settled.
    configuration.downloadStreams = 1;
    FileDownloadSpecification bad = serve(QStringLiteral("bad"), "good");
    // serve recorded the md5 of "good", but both mirrors send "evil".
    server->setReply(QStringLiteral("/3/sec/bad"), Reply::ok("evil"));
    second.setReply(QStringLiteral("/3/sec/bad"), Reply::ok("evil"));
    serve(QStringLiteral("later"), "later");
    makeTask();
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy messages(task.get(), &TaskSpecification::message);
    QSignalSpy verified(task.get(), &DownloadFileListTaskSpecification::fileVerified);

    task->execute();
    QTRY_COMPARE(canceled.count(), 1);
    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    // A file that failed its check is never handed on to be installed.
    QCOMPARE(verified.count(), 0);
    // One try per mirror; each failure drops that mirror, so the pool ends empty and the list
    // cancels with later never requested.
    QCOMPARE(server->requestCount(QStringLiteral("/3/sec/bad")), 1);
    QCOMPARE(second.requestCount(QStringLiteral("/3/sec/bad")), 1);
    QCOMPARE(texts(messages).count(QStringLiteral("md5 sum for bad failed, invalidating mirror and retrying")), 2);
    QCOMPARE(server->requestCount(QStringLiteral("/3/sec/later")), 0);
    QVERIFY(mirrors->getEntries().isEmpty());
}

void TestDownloadFileListTaskSpecification::fullTemporaryDirectoryStopsEveryDownload()
{
    const QString unavailable = ScratchMount::unavailableReason();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    // The temporary directory holds about one and a half of ten files of 100 KB.
    ScratchMount full;
    QVERIFY(full.mountTmpfs(dir->path(), 160 * 1024));
    FaultHttpServer second;
    QVERIFY(second.listen());
    useMirrors({ server->url(QStringLiteral("/")), second.url(QStringLiteral("/")) });
    qint64 total = 0;
    for (int i = 0; i < 10; ++i) {
        const QByteArray content = TestFiles::pattern(100 * 1024, quint32(i + 1));
        const FileDownloadSpecification file = serve(QStringLiteral("f%1").arg(i), content);
        second.setReply(QStringLiteral("/3/sec/") + file.fileName, Reply::ok(content));
        total += content.size();
    }
    makeTask();
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy errors(task.get(), &TaskSpecification::error);
    QSignalSpy poolMessages(mirrors.get(), &Mirrors::message);
    // As in the window, where an error opens a modal box: the event loop runs on inside the
    // error's emission. A loop of its own, as the box's: QTest::qWait would also delete what was
    // given to deleteLater() beneath it, which no modal box does.
    connect(task.get(), &TaskSpecification::error, this, [] {
        QEventLoop box;
        QTimer::singleShot(300, &box, &QEventLoop::quit);
        box.exec();
    });

    task->execute();
    QTRY_COMPARE(canceled.count(), 1);

    // One error that names the file and the reason; the other downloads stop without their own.
    QCOMPARE(task->getState(), TaskSpecification::ErrorCanceled);
    const QStringList lines = texts(errors);
    // Only one error even though several transfers hit the full disk.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.at(0).startsWith(QStringLiteral("No space left on device while writing %1/f").arg(dir->path())),
             qPrintable(lines.at(0)));
    // No mirror is charged or dropped, and no file is asked for twice.
    QCOMPARE(mirrors->getEntries().size(), 2);
    for (const FTPSiteAccessData& entry : mirrors->getEntries())
        QCOMPARE(entry.errorCount, 0);
    QVERIFY(texts(poolMessages).isEmpty());
    qint64 sent = 0;
    for (const FileDownloadSpecification& file : std::as_const(list)) {
        const QString path = QStringLiteral("/3/sec/") + file.fileName;
        // A failed write is not retried on the other mirror.
        QVERIFY2(server->requestCount(path) + second.requestCount(path) <= 1, qPrintable(path));
        sent += server->bytesSent(path) + second.bytesSent(path);
    }
    // The aborted transfers sent no more than the list's bytes in total.
    QVERIFY(sent <= total);
    // The task and its replies must go before the tmpfs can be unmounted.
    task.reset();
    QTest::qWait(50); // the aborted replies go
    QVERIFY(full.unmount());
}

void TestDownloadFileListTaskSpecification::realMirrorsServeAReleaseTree()
{
    if (NginxServer::binary().isEmpty())
        QSKIP("nginx is not installed (scripts/setup.sh installs it)");
    QTemporaryDir documentRoot;
    QVERIFY(documentRoot.isValid());
    // Version 3 matches the /3/ prefix; the list holds every served file below the product ini.
    list = buildReleaseTree(documentRoot.path(), 3, 300);
    QCOMPARE(list.size(), 300);
    quint64 treeBytes = 0;
    for (const FileDownloadSpecification& file : std::as_const(list))
        treeBytes += file.size;

    NginxServer nginx;
    QVERIFY2(nginx.start(documentRoot.path(), 2), qPrintable(nginx.errorLog()));
    // Both bases point at the same nginx with its document root, one per listener.
    useMirrors({ nginx.url(0) + QStringLiteral("/"), nginx.url(1) });
    configuration.downloadStreams = 6;
    makeTask(0.4);
    QCOMPARE(task->getMaxParallel(), 6);
    QSignalSpy finished(task.get(), &TaskSpecification::finished);
    QSignalSpy canceled(task.get(), &TaskSpecification::canceled);
    QSignalSpy messages(task.get(), &TaskSpecification::message);

    // The engine's tick, faster: it must not disturb the transfers.
    QTimer ticker;
    quint64 maxTotal = 0;
    connect(&ticker, &QTimer::timeout, this, [&] {
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        task->timeTick(done, total, speed, downloading);
        // The largest total seen across ticks must be the tree's size: never more, at no point.
        maxTotal = qMax(maxTotal, total);
    });
    ticker.start(20);
    // A plain event loop: the QTRY_* macros sleep between rounds and would slow the transfers.
    QEventLoop loop;
    connect(task.get(), &TaskSpecification::finished, &loop, &QEventLoop::quit);
    connect(task.get(), &TaskSpecification::canceled, &loop, &QEventLoop::quit);
    // A two-minute guard, so a stalled download ends the loop rather than hanging the test.
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    task->execute();
    loop.exec();
    ticker.stop();
    QCOMPARE(canceled.count(), 0);
    QCOMPARE(maxTotal, treeBytes);
    QVERIFY(qAbs(task->getProgress() - 0.4) < 1e-9);
    QCOMPARE(mirrors->getEntries().size(), 2);
    QCOMPARE(texts(messages).count(QStringLiteral("Downloading files")), 1);

    int compressed = 0;
    for (const FileDownloadSpecification& file : std::as_const(list)) {
        // Files land under their served names, so compressed ones are stored still compressed.
        QFile downloaded(dir->filePath(file.fileName));
        QVERIFY2(downloaded.open(QIODevice::ReadOnly), qPrintable(file.fileName));
        const QByteArray content = downloaded.readAll();
        QCOMPARE(quint64(content.size()), file.size);
        QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex()), file.md5);
        if (file.fileName.endsWith(QLatin1String(".gz"))) {
            ++compressed;
            // 1f 8b is the gzip magic number.
            QVERIFY(content.startsWith("\x1f\x8b"));
        }
    }
    // The tree makes 60 compressed files.
    QVERIFY(compressed >= 50);
    QVERIFY(subdirectories().contains(QStringLiteral("a/b/c")));
    nginx.stop();
}

QTEST_GUILESS_MAIN(TestDownloadFileListTaskSpecification)
#include "tst_downloadfilelisttaskspecification.moc"
