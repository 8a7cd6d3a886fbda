#include <QtTest>

#include <QBuffer>
#include <QImage>
#include <QScopedPointer>
#include <QSettings>

#include <sys/stat.h>
#include <unistd.h>

#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/stopprocess.h"
#include "support/testfiles.h"
#include "support/testpaths.h"
#include "support/testuser.h"
#include "support/udpresponder.h"
#include "support/updaterinstall.h"
#include "support/xvfbdisplay.h"

// The whole program as a user sees it: the real binary on a private X display, run by an ordinary
// user who owns the installation, a real nginx mirror and a real UDP update host on loopback. The
// user presses "Start Update", waits for the run, presses "Start Corvela", and the client's
// launcher script runs.
class TestWindowRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void updateRunsToStartCorvelaAndLaunchesClient();
    void nouserStartsTheRunAfterTwoSeconds();

private:
    QImage windowPart(const QString& shotName, const QString& window);
    bool click(const QString& window, int x, int y) const;
    static QString shotPath(const QString& name) { return TestPaths::buildDir() + "/screenshots/" + name; }

    XvfbDisplay display;
};

static const int releaseVersion = 42;
static const QRgb bannerColour = qRgb(0xd8, 0x6a, 0x1c);

static QByteArray bannerPicture()
{
    QImage image(468, 60, QImage::Format_RGB32);
    image.fill(bannerColour);
    for (int x = 0; x < 60; ++x)
        for (int y = 0; y < 60; ++y)
            image.setPixel(x, y, qRgb(0x12, 0x3c, 0x7a));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void TestWindowRun::initTestCase()
{
    QVERIFY2(display.isValid(), "no X display and Xvfb could not be started");
    QVERIFY(QDir().mkpath(TestPaths::buildDir() + "/screenshots"));
}

bool TestWindowRun::click(const QString& window, int x, int y) const
{
    int code = -1;
    display.run("xdotool", { "mousemove", "--window", window, QString::number(x), QString::number(y), "click", "1" },
                &code);
    return code == 0;
}

// Saves a screenshot and returns the window's part of it.
QImage TestWindowRun::windowPart(const QString& shotName, const QString& window)
{
    const QString geometry = display.run("xdotool", { "getwindowgeometry", "--shell", window });
    QMap<QString, int> g;
    for (const QString& line : geometry.split('\n')) {
        const QStringList kv = line.split('=');
        if (kv.size() == 2)
            g[kv[0]] = kv[1].toInt();
    }
    if (!display.screenshot(shotPath(shotName)))
        return QImage();
    return QImage(shotPath(shotName)).copy(g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]);
}

static int countColour(const QImage& image, QRgb colour)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += (image.pixel(x, y) & 0xffffff) == (colour & 0xffffff);
    return n;
}

// Text pixels: the labels are drawn in black on the light window background.
static int countDark(const QImage& image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += qGray(image.pixel(x, y)) < 80;
    return n;
}

static int bannerBottom(const QImage& window)
{
    int bottom = 0;
    for (int y = 0; y < window.height(); ++y)
        for (int x = 0; x < window.width(); ++x)
            if ((window.pixel(x, y) & 0xffffff) == (bannerColour & 0xffffff))
                bottom = y;
    return bottom;
}

void TestWindowRun::updateRunsToStartCorvelaAndLaunchesClient()
{
    // The release on the mirror: new client files, one compressed, and an obsolete file to delete.
    QTemporaryDir mirrorRoot;
    ReleaseBuilder release(mirrorRoot.path(), releaseVersion);
    release.addFile("client", "cv3client", TestFiles::pattern(3 * 1024 * 1024, 1));
    release.addCompressed("client", "lib/libvoice.so.gz", TestFiles::pattern(1024 * 1024, 2) + QByteArray(512 * 1024, 'v'),
                          "lib/libvoice.so");
    release.addFile("data", "sounds/ring.wav", TestFiles::pattern(1536 * 1024, 3));
    release.addFile("data", "translations/client_de.qm", "Hallo Welt\n");
    release.addFile("data", "README.txt", "Corvela 3\n");
    release.addDelete("old/obsolete.txt");
    QVERIFY(release.write());
    QVERIFY(TestFiles::writeFile(mirrorRoot.filePath("banner.png"), bannerPicture()));

    NginxServer nginx;
    QVERIFY2(nginx.start(mirrorRoot.path(), 1, "limit_rate 400k;"), qPrintable(nginx.errorLog()));

    // The installation of the previous version, with the client's launcher script.
    UpdaterInstall install;
    QVERIFY(install.isValid());
    QVERIFY(TestFiles::writeFile(install.filePath("cv3client"), "old client\n"));
    QVERIFY(TestFiles::writeFile(install.filePath("README.txt"), "Corvela 3\n")); // unchanged: not downloaded
    QVERIFY(TestFiles::writeFile(install.filePath("old/obsolete.txt"), "obsolete\n"));
    QVERIFY(TestFiles::writeFile(install.filePath("cv3client_runscript.sh"),
                      "#!/bin/sh\necho \"client started in $(pwd)\" > \"$CORVELA_TEST_MARKER\"\n"));
    QFile::setPermissions(install.filePath("cv3client_runscript.sh"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY(MirrorsIni::writeHttp(install.filePath("mirrors.ini"), { nginx.url(0) }));

    // The update host: the latest versions, and the banner.
    UdpResponder versionHost(QByteArray::number(releaseVersion) + "," + QByteArray::number(releaseVersion) + ",1", false,
                             17384);
    QVERIFY2(versionHost.isListening(), "UDP port 17384 is taken");
    UdpResponder bannerHost((nginx.url(0) + "/banner.png,https://www.corvela.net/").toLatin1(), false, 2009);
    QVERIFY2(bannerHost.isListening(), "UDP port 2009 is taken");

    QTemporaryDir tempRoot;
    const QString marker = tempRoot.filePath("client-started");
    QScopedPointer<QProcess> updater(install.start(
        display, {}, "C", { "TMPDIR=" + tempRoot.path(), "CORVELA_TEST_MARKER=" + marker }));
    const QString window = UpdaterInstall::waitForMainWindow(display, *updater);
    QVERIFY2(!window.isEmpty(), updater->readAllStandardError().constData());
    QCOMPARE(versionHost.requests().size(), 1);
    QCOMPARE(versionHost.requests().first(), QByteArray("2\0", 2));

    // Before: the banner has arrived and is shown.
    QImage before;
    QTRY_VERIFY_WITH_TIMEOUT(countColour(before = windowPart("window-before-run.png", window), bannerColour)
                                 > 468 * 50,
                             20000);
    QVERIFY(!bannerHost.requests().isEmpty());
    const int width = before.width();
    const int height = before.height();
    const QRect buttonRow(width / 2, height - 40, width / 2, 40);

    // Start Update: the default button at the bottom right.
    const QPoint startButton(width - 55, height - 22);
    QVERIFY(click(window, startButton.x(), startButton.y()));

    // During: files are arriving, and the row under the banner shows the sizes and the speed.
    const QString sessionDir = tempRoot.filePath("corvela_temp_0");
    QTRY_VERIFY_WITH_TIMEOUT(QDir(sessionDir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot).size() > 0,
                             20000);
    const QRect labelRow(0, bannerBottom(before) + 3, width, 22);
    QTRY_VERIFY_WITH_TIMEOUT(countDark(windowPart("window-during-run.png", window).copy(labelRow)) > 30, 15000);
    QVERIFY(countDark(before.copy(labelRow)) == 0); // hidden before the run

    // After: every file of the release is installed and the session is over.
    const QMap<QString, QByteArray> expected = release.installedFiles();
    auto installed = [&] {
        for (auto it = expected.begin(); it != expected.end(); ++it)
            if (TestFiles::readFile(install.filePath(it.key())) != it.value())
                return false;
        const QSettings ini(install.filePath("update.ini"), QSettings::IniFormat);
        return !QFileInfo::exists(install.filePath("old/obsolete.txt")) && !QFileInfo::exists(sessionDir)
               && !ini.childGroups().contains("current");
    };
    QTRY_VERIFY_WITH_TIMEOUT(installed(), 60000);
    // Installed programs and libraries can be run, nothing installed can be written by anybody
    // but the user, and nothing of the updater's own is left in the installation.
    const mode_t umaskNow = ::umask(0);
    ::umask(umaskNow);
    const QMap<QString, int> modes { { "lib/libvoice.so", 0755 }, { "cv3client", 0644 },
                                     { "sounds/ring.wav", 0644 }, { "README.txt", 0644 } };
    for (auto it = modes.cbegin(); it != modes.cend(); ++it) {
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(install.filePath(it.key())).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), int(it.value() & ~umaskNow));
        // Written by the user who runs the updater, not by root.
        QCOMPARE(st.st_uid, install.startsAsTestUser() ? TestUser::uid() : ::geteuid());
    }
    QVERIFY(!QFileInfo::exists(install.filePath(".corvela_replace.journal")));
    QTest::qWait(700);
    const QImage after = windowPart("window-after-run.png", window);
    QVERIFY(!after.isNull());
    QVERIFY2(after.copy(buttonRow) != before.copy(buttonRow), "the start button did not change");
    QCOMPARE(updater->state(), QProcess::Running);
    QVERIFY(!QFileInfo::exists(marker));

    // Start Corvela: the launcher script runs and the updater ends.
    QVERIFY(click(window, startButton.x(), startButton.y()));
    QVERIFY(updater->waitForFinished(20000));
    QCOMPARE(updater->exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater->exitCode(), 0);
    QTRY_VERIFY(QFileInfo::exists(marker));
    QCOMPARE(TestFiles::readFile(marker), "client started in " + install.path().toUtf8() + "\n");

    // Nothing set aside is left behind.
    const QStringList left = QDir(install.path()).entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : left)
        QVERIFY2(!name.startsWith("_old_"), qPrintable(name));
}

void TestWindowRun::nouserStartsTheRunAfterTwoSeconds()
{
    QTemporaryDir mirrorRoot;
    ReleaseBuilder release(mirrorRoot.path(), releaseVersion + 1);
    release.addFile("client", "cv3client", "new client\n");
    QVERIFY(release.write());
    NginxServer nginx;
    QVERIFY2(nginx.start(mirrorRoot.path()), qPrintable(nginx.errorLog()));
    UpdaterInstall install;
    QVERIFY(install.isValid());
    QVERIFY(MirrorsIni::writeHttp(install.filePath("mirrors.ini"), { nginx.url(0) }));
    // "--nouser" with type and version does not ask the update host; held so that nothing else answers.
    UdpResponder versionHost("1,1,1", false, 17384);
    QVERIFY2(versionHost.isListening(), "UDP port 17384 is taken");

    QTemporaryDir tempRoot;
    QScopedPointer<QProcess> updater(install.start(
        display, { "--nouser", "client_linux_amd64", QString::number(releaseVersion + 1) }, "C",
        { "TMPDIR=" + tempRoot.path() }));
    const QString window = UpdaterInstall::waitForMainWindow(display, *updater);
    QVERIFY2(!window.isEmpty(), updater->readAllStandardError().constData());
    QElapsedTimer sinceShown;
    sinceShown.start();

    // Nobody clicks: the run begins by itself (its session directory appears) and completes.
    // A small run can come and go between two looks, so an installed client counts as begun too.
    const QString sessionDir = tempRoot.filePath("corvela_temp_0");
    const QString client = install.filePath("cv3client");
    auto begun = [&] { return QFileInfo::exists(sessionDir) || TestFiles::readFile(client) == "new client\n"; };
    QDeadlineTimer deadline(10000);
    while (!begun() && !deadline.hasExpired())
        QTest::qWait(10);
    const qint64 startedAfter = sinceShown.elapsed();
    QVERIFY2(begun(), updater->readAllStandardError().constData());
    QVERIFY2(startedAfter >= 1500, qPrintable(QString::number(startedAfter)));
    QTRY_VERIFY_WITH_TIMEOUT(TestFiles::readFile(client) == "new client\n", 30000);
    QCOMPARE(updater->state(), QProcess::Running); // waiting on "Start Corvela"

    QVERIFY(stopProcess(*updater));
}

QTEST_GUILESS_MAIN(TestWindowRun)
#include "tst_windowrun.moc"
