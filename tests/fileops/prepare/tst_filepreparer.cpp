#include <QtTest>

#include "app/configuration.h"
#include "fileops/filecopytaskspecification.h"
#include "fileops/prepare/filepreparer.h"
#include "fileops/prepare/preparedwaittaskspecification.h"
#include "plan/filereplacespecification.h"
#include "support/powercutmount.h"
#include "support/releasebuilder.h"
#include "support/scratchmount.h"
#include "support/testfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

class TestFilePreparer : public QObject
{
    Q_OBJECT
private slots:
    void preparesCheckedDownloads_data();
    void preparesCheckedDownloads();
    void preparedWithTheModeOfTheInstalledFile_data();
    void preparedWithTheModeOfTheInstalledFile();
    void ignoresWhatItDoesNotInstall();
    void stopDropsFilesNotBegun();
    void waitTaskEndsWhenNothingIsPrepared();
    void waitTaskWaitsForTheFileBeingPrepared();
    void waitTaskEndsAtOnceOnCancel();
    void abortGivesUpTheFileInProgress();
    void destructionDoesNotWaitForTheFile();
    void onlyTheMoveFlushes();
    void plainFilesAreNotCopiedAcrossFileSystems();
};

namespace {

struct Fixture {
    QTemporaryDir base;
    Configuration configuration;
    QList<FileReplaceSpecification> replaceList;

    Fixture()
    {
        configuration.tempDir = base.filePath(QStringLiteral("tmp"));
        // The installation on the temporary directory's file system, where plain files are prepared too.
        Configuration::setAppRootPath(base.path());
    }
    QString temp(const QString& rel) const { return configuration.tempDir + QLatin1Char('/') + rel; }

    void addPlain(const QString& path, const QByteArray& content)
    {
        FileReplaceSpecification entry;
        entry.section = QStringLiteral("1234");
        entry.fileName = path;
        replaceList.append(entry);
        QVERIFY(TestFiles::writeFile(temp(path), content));
    }
    void addPacked(const QString& path, const QByteArray& stored, const QByteArray& unpacked)
    {
        FileReplaceSpecification entry;
        entry.section = QStringLiteral("1234");
        entry.fileName = path + QStringLiteral(".gz");
        entry.unzippedFileName = path;
        entry.unzippedMd5 = TestFiles::md5Hex(unpacked);
        entry.unzippedSize = quint64(unpacked.size());
        replaceList.append(entry);
        QVERIFY(TestFiles::writeFile(temp(entry.fileName), stored));
    }
};

mode_t modeOf(const QString& path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A download that arrives through a pipe the test holds: the unpacking of it blocks until the test
// writes more, which makes "a file in progress" last exactly as long as a test needs it.
struct BlockingDownload {
    int fd = -1; // the writing end, opened for reading too so that neither side waits to open
    QByteArray stream;
    qsizetype sent = 0;

    BlockingDownload(Fixture& f, const QString& path, int size)
    {
        // Incompressible: every piece written is unpacked into about as many bytes.
        const QByteArray content = TestFiles::pattern(size, 77);
        stream = ReleaseBuilder::gzip(content);
        f.addPacked(path, QByteArray(), content);
        const QByteArray fifo = QFile::encodeName(f.temp(f.replaceList.last().fileName));
        QFile::remove(QString::fromLocal8Bit(fifo));
        if (::mkfifo(fifo.constData(), 0600) == 0)
            fd = ::open(fifo.constData(), O_RDWR | O_CLOEXEC);
    }
    ~BlockingDownload() { close(); }
    // Writes up to n more bytes of the stream without waiting for the reader.
    void feed(qsizetype n)
    {
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        const ssize_t put = ::write(fd, stream.constData() + sent, size_t(qMin(n, stream.size() - sent)));
        if (put > 0)
            sent += put;
    }
    // Keeps feeding, never all of the stream, until the spy has caught a signal: only a stop can
    // end the unpacking meanwhile. False after ten seconds without it.
    bool feedUntil(QSignalSpy& spy)
    {
        QElapsedTimer waited;
        waited.start();
        while (spy.isEmpty() && waited.elapsed() < 10000) {
            feed(qMin<qsizetype>(64 * 1024, stream.size() - 1 - sent));
            spy.wait(20);
        }
        return !spy.isEmpty() && sent < stream.size();
    }
    // The end of the pipe: the unpacking reads the end of its input and fails.
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Waits until the file threads a test left behind have ended and their objects are deleted.
bool threadsEnded(int before)
{
    QElapsedTimer waited;
    waited.start();
    while (threadCount() > before && waited.elapsed() < 10000)
        QTest::qWait(10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return threadCount() <= before;
}

// Lets the preparer work until it has nothing left, as the wait before the replacement does.
bool stopAndWait(FilePreparer& preparer)
{
    QSignalSpy idle(&preparer, &FilePreparer::idle);
    preparer.stop();
    return idle.count() == 1 || idle.wait(10000);
}

}

void TestFilePreparer::preparesCheckedDownloads_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("prepared");
    QTest::newRow("packed: unpacked and checked") << "packed" << true;
    QTest::newRow("plain: copied") << "plain" << true;
    QTest::newRow("packed, left from an earlier attempt: made again") << "stale" << true;
    QTest::newRow("packed, unpacked MD5 differs") << "wrong md5" << false;
    QTest::newRow("packed, corrupt stream") << "corrupt" << false;
}

void TestFilePreparer::preparesCheckedDownloads()
{
    QFETCH(QString, kind);
    QFETCH(bool, prepared);
    Fixture f;
    const QByteArray content = TestFiles::pattern(300000, 4);
    const QString path = QStringLiteral("lib/libvoice.so");
    const QString target = f.temp(QStringLiteral(".corvela_prepared/") + path);
    if (kind == QLatin1String("plain")) {
        f.addPlain(path, content);
    } else {
        QByteArray stored = ReleaseBuilder::gzip(content);
        if (kind == QLatin1String("corrupt"))
            stored[12] = char(stored.at(12) ^ 0x5a);
        f.addPacked(path, stored, kind == QLatin1String("wrong md5") ? QByteArray("other") : content);
        if (kind == QLatin1String("stale"))
            QVERIFY(TestFiles::writeFile(target, "half a file from the run before"));
    }

    FilePreparer preparer(&f.replaceList, &f.configuration);
    preparer.prepare(f.replaceList.first().fileName);
    QVERIFY(stopAndWait(preparer));

    const FileReplaceSpecification& entry = f.replaceList.first();
    if (!prepared) {
        // Left to the replacement, which unpacks and checks the download as always.
        QVERIFY(entry.preparedFile.isEmpty());
        QVERIFY(!QFileInfo::exists(target));
        return;
    }
    QCOMPARE(entry.preparedFile, QStringLiteral(".corvela_prepared/") + path);
    QCOMPARE(TestFiles::readFile(target), content);
    // The mode it will have installed (a library is executable), so that moving it is enough.
    QCOMPARE(modeOf(target), mode_t(0755));
    // The download stays for a resumed run.
    QVERIFY(QFileInfo::exists(f.temp(entry.fileName)));
}

// The preparer decides the mode as the replacement will, from the file installed under the name
// at that moment: a replaced file keeps its executable bits, a new one gets its name's mode.
void TestFilePreparer::preparedWithTheModeOfTheInstalledFile_data()
{
    QTest::addColumn<bool>("packed");
    QTest::addColumn<QString>("installed"); // "none", "link" (to a 0755 file) or the octal mode
    QTest::addColumn<int>("umask");
    QTest::addColumn<int>("mode");
    struct Case {
        const char* installed;
        int umask;
        int mode;
    };
    const Case cases[] = {
        { "755", 022, 0755 }, { "755", 077, 0700 }, { "700", 022, 0744 }, { "700", 077, 0700 },
        { "644", 022, 0644 }, { "644", 077, 0600 }, { "775", 022, 0755 }, { "775", 077, 0700 },
        { "none", 022, 0644 }, { "link", 022, 0644 },
    };
    for (const bool packed : { false, true }) {
        for (const Case& c : cases) {
            QTest::addRow("%s, installed %s, umask %03o", packed ? "packed" : "plain", c.installed, c.umask)
                << packed << QString::fromLatin1(c.installed) << c.umask << c.mode;
        }
    }
}

void TestFilePreparer::preparedWithTheModeOfTheInstalledFile()
{
    QFETCH(bool, packed);
    QFETCH(QString, installed);
    QFETCH(int, umask);
    QFETCH(int, mode);
    Fixture f;
    const QString install = f.base.filePath(QStringLiteral("install"));
    Configuration::setAppRootPath(install);
    const auto restoreRoot = qScopeGuard([] { Configuration::setAppRootPath(QString()); });
    const QString path = QStringLiteral("bin/tool");
    const QByteArray content = TestFiles::pattern(20000, 3);
    if (packed)
        f.addPacked(path, ReleaseBuilder::gzip(content), content);
    else
        f.addPlain(path, content);
    const QString target = install + QLatin1Char('/') + path;
    QVERIFY(QDir().mkpath(QFileInfo(target).path()));
    if (installed == QLatin1String("link")) {
        const QString elsewhere = f.base.filePath(QStringLiteral("elsewhere"));
        QVERIFY(TestFiles::writeFile(elsewhere, "somebody's program"));
        QCOMPARE(::chmod(QFile::encodeName(elsewhere).constData(), 0755), 0);
        QVERIFY(QFile::link(elsewhere, target));
    } else if (installed != QLatin1String("none")) {
        QVERIFY(TestFiles::writeFile(target, "version 1"));
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(installed.toUInt(nullptr, 8))), 0);
    }

    const mode_t previous = ::umask(mode_t(umask));
    FilePreparer preparer(&f.replaceList, &f.configuration);
    preparer.prepare(f.replaceList.first().fileName);
    const bool stopped = stopAndWait(preparer);
    ::umask(previous);
    QVERIFY(stopped);
    QCOMPARE(f.replaceList.first().preparedFile, QStringLiteral(".corvela_prepared/") + path);
    QCOMPARE(TestFiles::readFile(f.temp(f.replaceList.first().preparedFile)), content);
    QCOMPARE(QString::number(modeOf(f.temp(f.replaceList.first().preparedFile)), 8), QString::number(mode, 8));
}

void TestFilePreparer::ignoresWhatItDoesNotInstall()
{
    Fixture f;
    f.addPlain(QStringLiteral("data/world.pak"), "world 2");
    // Rebuilt from a patch: its download never came; the rebuilt file is installed instead.
    f.replaceList.first().sourceFile = QStringLiteral(".corvela_deltas/rebuilt/data/world.pak");
    FilePreparer preparer(&f.replaceList, &f.configuration);
    preparer.prepare(QStringLiteral("data/world.pak"));
    // A patch or the delta index is no file of the replace list.
    preparer.prepare(QStringLiteral(".corvela_deltas/0123/data/world.pak.zst"));
    QVERIFY(preparer.isIdle());
    QVERIFY(stopAndWait(preparer));
    QVERIFY(f.replaceList.first().preparedFile.isEmpty());
    QVERIFY(!QFileInfo::exists(f.temp(QStringLiteral(".corvela_prepared"))));
}

void TestFilePreparer::stopDropsFilesNotBegun()
{
    Fixture f;
    for (int i = 0; i < 4; ++i)
        f.addPlain(QStringLiteral("docs/page%1.txt").arg(i), TestFiles::pattern(100000, quint32(i)));
    FilePreparer preparer(&f.replaceList, &f.configuration);
    // The first is begun at once; the others wait for it, and a stop leaves them to the replacement.
    for (const FileReplaceSpecification& entry : std::as_const(f.replaceList))
        preparer.prepare(entry.fileName);
    QVERIFY(!preparer.isIdle());
    QVERIFY(stopAndWait(preparer));
    QVERIFY(preparer.isIdle());
    QCOMPARE(f.replaceList.at(0).preparedFile, QStringLiteral(".corvela_prepared/docs/page0.txt"));
    for (int i = 1; i < 4; ++i) {
        QVERIFY(f.replaceList.at(i).preparedFile.isEmpty());
        QVERIFY(!QFileInfo::exists(f.temp(QStringLiteral(".corvela_prepared/docs/page%1.txt").arg(i))));
    }
    // Stopped, it takes no more files.
    preparer.prepare(f.replaceList.at(1).fileName);
    QVERIFY(preparer.isIdle());

    // A new run takes files again; the result of a file begun in the run before it is not noted.
    preparer.reset();
    preparer.prepare(f.replaceList.at(1).fileName);
    QVERIFY(!preparer.isIdle());
    preparer.reset(); // the file is done, its result still on its way
    QCoreApplication::processEvents();
    QVERIFY(f.replaceList.at(1).preparedFile.isEmpty());
    QVERIFY(preparer.isIdle());
    preparer.prepare(f.replaceList.at(2).fileName);
    QVERIFY(stopAndWait(preparer));
    QCOMPARE(f.replaceList.at(2).preparedFile, QStringLiteral(".corvela_prepared/docs/page2.txt"));
}

void TestFilePreparer::waitTaskEndsWhenNothingIsPrepared()
{
    Fixture f;
    FilePreparer preparer(&f.replaceList, &f.configuration);
    PreparedWaitTaskSpecification wait(&preparer, nullptr, 0.0);
    QSignalSpy finished(&wait, &TaskSpecification::finished);
    wait.execute();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(wait.getState(), TaskSpecification::Finished);
}

void TestFilePreparer::waitTaskWaitsForTheFileBeingPrepared()
{
    Fixture f;
    f.addPacked(QStringLiteral("data/big.dat"), ReleaseBuilder::gzip(TestFiles::pattern(4000000, 9)),
                TestFiles::pattern(4000000, 9));
    FilePreparer preparer(&f.replaceList, &f.configuration);
    preparer.prepare(f.replaceList.first().fileName);
    PreparedWaitTaskSpecification wait(&preparer, nullptr, 0.0);
    QSignalSpy finished(&wait, &TaskSpecification::finished);
    wait.execute();
    // Not before the file being prepared is done: the replacement must find it complete or not at all.
    QCOMPARE(finished.count(), 0);
    QCOMPARE(wait.getState(), TaskSpecification::Running);
    QVERIFY(finished.wait(10000));
    QCOMPARE(f.replaceList.first().preparedFile, QStringLiteral(".corvela_prepared/data/big.dat"));
    QCOMPARE(TestFiles::readFile(f.temp(f.replaceList.first().preparedFile)), TestFiles::pattern(4000000, 9));
}

void TestFilePreparer::waitTaskEndsAtOnceOnCancel()
{
    Fixture f;
    const int threadsBefore = threadCount();
    BlockingDownload download(f, QStringLiteral("data/big.dat"), 8000000);
    QVERIFY(download.fd >= 0);
    const QString target = f.temp(QStringLiteral(".corvela_prepared/data/big.dat"));
    FilePreparer preparer(&f.replaceList, &f.configuration);
    preparer.prepare(f.replaceList.first().fileName);
    QTRY_VERIFY(QFileInfo::exists(target)); // begun, and now waiting for more of its download
    PreparedWaitTaskSpecification wait(&preparer, nullptr, 0.0);
    QSignalSpy canceled(&wait, &TaskSpecification::canceled);
    QSignalSpy finished(&wait, &TaskSpecification::finished);
    wait.execute();
    QCOMPARE(wait.getState(), TaskSpecification::Running);
    // Window closed, answered Yes: the run ends now, not when the file is done.
    wait.userCanceled();
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(wait.getState(), TaskSpecification::UserCanceled);
    // The file is given up once its thread sees it; nothing is noted, nothing stays.
    QSignalSpy idle(&preparer, &FilePreparer::idle);
    QVERIFY(download.feedUntil(idle));
    QCOMPARE(idle.count(), 1);
    QVERIFY(!QFileInfo::exists(target));
    QVERIFY(f.replaceList.first().preparedFile.isEmpty());
    QCOMPARE(finished.count(), 0);
    QCOMPARE(canceled.count(), 1);
    QVERIFY(threadsEnded(threadsBefore));
}

void TestFilePreparer::abortGivesUpTheFileInProgress()
{
    Fixture f;
    const int threadsBefore = threadCount();
    BlockingDownload download(f, QStringLiteral("data/big.dat"), 8000000);
    QVERIFY(download.fd >= 0);
    const QString target = f.temp(QStringLiteral(".corvela_prepared/data/big.dat"));
    FilePreparer preparer(&f.replaceList, &f.configuration);
    preparer.prepare(f.replaceList.first().fileName);
    download.feed(1 << 20);
    QTRY_VERIFY(QFileInfo::exists(target));
    QSignalSpy idle(&preparer, &FilePreparer::idle);
    preparer.abort();
    QVERIFY(!preparer.isIdle());
    // More of the download comes, never all of it: only the abort can end the file.
    QVERIFY(download.feedUntil(idle));
    QCOMPARE(idle.count(), 1);
    QVERIFY(preparer.isIdle());
    QVERIFY(!QFileInfo::exists(target));
    QVERIFY(f.replaceList.first().preparedFile.isEmpty());
    QVERIFY(threadsEnded(threadsBefore));
}

void TestFilePreparer::destructionDoesNotWaitForTheFile()
{
    Fixture f;
    const int threadsBefore = threadCount();
    BlockingDownload download(f, QStringLiteral("data/big.dat"), 8000000);
    QVERIFY(download.fd >= 0);
    const QString target = f.temp(QStringLiteral(".corvela_prepared/data/big.dat"));
    auto* preparer = new FilePreparer(&f.replaceList, &f.configuration);
    preparer->prepare(f.replaceList.first().fileName);
    QTRY_VERIFY(QFileInfo::exists(target));
    // Its thread is stuck in a read that nothing ends for now; should the destruction wait for
    // it anyway, the pipe ends after a while so that the test fails instead of hanging.
    std::atomic<bool> destroyed { false };
    std::atomic<bool> rescued { false };
    const int fd = download.fd;
    std::thread rescue([&destroyed, &rescued, fd] {
        for (int i = 0; i < 300 && !destroyed.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!destroyed.load()) {
            ::close(fd); // its only writer: the read ends
            rescued.store(true);
        }
    });
    QElapsedTimer timer;
    timer.start();
    delete preparer; // the window's thread, after a cancel or an error
    const qint64 took = timer.elapsed();
    destroyed.store(true);
    rescue.join();
    if (rescued.load())
        download.fd = -1;
    QVERIFY2(took < 10000, qPrintable(QStringLiteral("the destruction took %1 ms").arg(took)));
    // The thread ends on its own once its read returns, and removes what it wrote.
    download.close();
    QVERIFY(threadsEnded(threadsBefore));
    QVERIFY(!QFileInfo::exists(target));
}

void TestFilePreparer::onlyTheMoveFlushes()
{
    // On the modelled disk of the power-cut tests, which counts every flush: preparing adds none,
    // so the moments a power cut can fall on do not depend on how far the preparing got; the move
    // into the installation flushes the file and its directory, as a copy does.
    QString why;
    if (!PowerCutMount::available(&why))
        QSKIP(qPrintable(why));
    Fixture f;
    const QString disk = f.base.filePath(QStringLiteral("disk"));
    QVERIFY(QDir().mkpath(disk));
    PowerCutMount mount(f.base.filePath(QStringLiteral("state")), disk);
    QVERIFY2(mount.mount(), qPrintable(mount.errors()));
    f.configuration.tempDir = mount.filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(mount.filePath(QStringLiteral("install"))));
    Configuration::setAppRootPath(mount.filePath(QStringLiteral("install")));
    const QByteArray content = TestFiles::pattern(500000, 6);
    f.addPacked(QStringLiteral("lib/libvoice.so"), ReleaseBuilder::gzip(content), content);
    f.addPlain(QStringLiteral("docs/readme.txt"), "read me");
    const qint64 before = mount.durablePoints();
    QVERIFY(before >= 0);

    FilePreparer preparer(&f.replaceList, &f.configuration);
    for (const FileReplaceSpecification& entry : std::as_const(f.replaceList))
        preparer.prepare(entry.fileName);
    QTRY_COMPARE(f.replaceList.at(1).preparedFile, QStringLiteral(".corvela_prepared/docs/readme.txt"));
    QVERIFY(stopAndWait(preparer));
    QCOMPARE(f.replaceList.at(0).preparedFile, QStringLiteral(".corvela_prepared/lib/libvoice.so"));
    QCOMPARE(mount.durablePoints(), before);

    const QString staging = mount.filePath(QStringLiteral("install/lib/.corvela_new_libvoice.so"));
    QVERIFY(QDir().mkpath(QFileInfo(staging).path()));
    FileCopyTaskSpecification move(nullptr, f.temp(f.replaceList.at(0).preparedFile), staging, nullptr, 1.0);
    move.setMoveSource(true);
    move.execute();
    QTRY_VERIFY(move.getState() > TaskSpecification::Running);
    QCOMPARE(move.getState(), TaskSpecification::Finished);
    QCOMPARE(TestFiles::readFile(staging), content);
    QStringList flushes = mount.durableLog().mid(int(before));
    for (QString& line : flushes)
        line = line.section(QLatin1Char(' '), 1); // without the number
    QCOMPARE(flushes, (QStringList { QStringLiteral("fsync /install/lib/.corvela_new_libvoice.so"),
                                     QStringLiteral("fsyncdir /install/lib") }));
    QVERIFY(mount.unmount());
}

void TestFilePreparer::plainFilesAreNotCopiedAcrossFileSystems()
{
    // The temporary directory on a tmpfs, the installation on the disk: the replacement has to copy
    // a prepared file anyway, so a plain one is not copied twice. A packed one is still unpacked
    // and checked ahead, which spares that work to the replacement.
    const QString why = ScratchMount::unavailableReason();
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    Fixture f;
    QTemporaryDir installation(QStringLiteral("/var/tmp/corvela-preparer-XXXXXX"));
    QVERIFY(installation.isValid());
    Configuration::setAppRootPath(installation.path());
    ScratchMount tmpfs;
    QVERIFY(QDir().mkpath(f.configuration.tempDir));
    QVERIFY2(tmpfs.mountTmpfs(f.configuration.tempDir, 16 * 1024 * 1024), qPrintable(tmpfs.errors()));
    const QByteArray content = TestFiles::pattern(200000, 7);
    f.addPacked(QStringLiteral("lib/libvoice.so"), ReleaseBuilder::gzip(content), content);
    f.addPlain(QStringLiteral("docs/readme.txt"), "read me");

    FilePreparer preparer(&f.replaceList, &f.configuration);
    for (const FileReplaceSpecification& entry : std::as_const(f.replaceList))
        preparer.prepare(entry.fileName);
    QTRY_COMPARE(f.replaceList.at(0).preparedFile, QStringLiteral(".corvela_prepared/lib/libvoice.so"));
    QVERIFY(stopAndWait(preparer));
    QCOMPARE(TestFiles::readFile(f.temp(f.replaceList.at(0).preparedFile)), content);
    QVERIFY(f.replaceList.at(1).preparedFile.isEmpty());
    QVERIFY(!QFileInfo::exists(f.temp(QStringLiteral(".corvela_prepared/docs"))));
    QVERIFY(tmpfs.unmount());
}

QTEST_GUILESS_MAIN(TestFilePreparer)
#include "tst_filepreparer.moc"
