#include <QtTest>

#include <QDirIterator>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QSettings>

#include <unistd.h>

#include "support/hiddenqt.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/testfiles.h"
#include "support/testpaths.h"
#include "support/udpresponder.h"
#include "support/updaterinstall.h"
#include "support/xvfbdisplay.h"

// The relocatable updater as a vendor ships it (scripts/bundle.sh): its binaries find every
// library in the bundle, and on a machine without Qt 6 (here: the machine's Qt hidden in a mount
// namespace of the updater's own) it runs a whole update from a real nginx mirror, on a private
// X display, as an ordinary user, and replaces one of its own libraries while it has it loaded.
class TestBundleRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void bundledBinariesResolveToTheBundle();
    void plainUpdaterDoesNotStartWithQtHidden();
    void bundleUpdatesWithQtHidden();

private:
    QStringList bundledElfFiles() const;

    XvfbDisplay display;
    QTemporaryDir bundleRoot;
    QString bundle;
    HiddenQt hiddenQt;
};

static const int releaseVersion = 57;

static bool isElf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.read(4) == QByteArray("\x7f" "ELF");
}

// Reads "NAME => PATH (ADDRESS)" lines of ldd: name -> path ("not found" when it is missing).
static QMap<QString, QString> ldd(const QString& file)
{
    QProcess process;
    process.start(QStringLiteral("ldd"), { file });
    process.waitForFinished(30000);
    QMap<QString, QString> resolved;
    static const QRegularExpression line(QStringLiteral("^\\s*(\\S+) => (.*?)(?: \\(0x[0-9a-f]+\\))?$"));
    for (const QString& text : QString::fromLocal8Bit(process.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = line.match(text);
        if (m.hasMatch())
            resolved.insert(m.captured(1), QDir::cleanPath(m.captured(2))); // plug-ins find ../../lib
    }
    return resolved;
}

void TestBundleRun::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("hiding the machine's Qt needs a mount namespace of the updater's own, and that needs root");
    QVERIFY(hiddenQt.isValid());
    QVERIFY2(display.isValid(), "no X display and Xvfb could not be started");
    QVERIFY(QDir().mkpath(TestPaths::buildDir() + "/screenshots"));

    // The bundle of the updater the tests run (the one with the development key), made as a vendor
    // makes the shipped one.
    QVERIFY(bundleRoot.isValid());
    bundle = bundleRoot.filePath("bundle");
    QProcess make;
    make.setProcessChannelMode(QProcess::MergedChannels);
    make.start("bash", { TestPaths::sourceDir() + "/scripts/bundle.sh", "--build-dir", TestPaths::buildDir(),
                         "--binary", TestPaths::updateBinary(), bundle });
    QVERIFY(make.waitForFinished(300000));
    QVERIFY2(make.exitStatus() == QProcess::NormalExit && make.exitCode() == 0, make.readAll().constData());
}

QStringList TestBundleRun::bundledElfFiles() const
{
    QStringList files;
    QDirIterator it(bundle, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (isElf(path))
            files << path;
    }
    return files;
}

void TestBundleRun::bundledBinariesResolveToTheBundle()
{
    const QString libDir = bundle + "/update-runtime/lib/";
    const QStringList bundled = QDir(libDir).entryList(QDir::Files);
    QVERIFY(bundled.contains("libQt6Core.so.6"));
    QVERIFY(bundled.contains("libQt6XcbQpa.so.6"));
    const QStringList files = bundledElfFiles();
    QVERIFY(files.contains(bundle + "/update"));
    QVERIFY(files.contains(bundle + "/update-runtime/plugins/platforms/libqxcb.so"));
    // Every library the bundle holds is loaded from the bundle, whichever bundled binary needs it,
    // and no binary loads the machine's Qt or misses a library.
    for (const QString& file : files) {
        const QMap<QString, QString> resolved = ldd(file); // empty for ICU's data, which needs nothing
        for (auto it = resolved.cbegin(); it != resolved.cend(); ++it) {
            const QString what = file + ": " + it.key() + " => " + it.value();
            QVERIFY2(it.value() != "not found", qPrintable(what));
            QVERIFY2(!it.key().startsWith("libQt6") || it.value() == libDir + it.key(), qPrintable(what));
            if (bundled.contains(it.key()))
                QVERIFY2(it.value() == libDir + it.key(), qPrintable(what));
        }
    }
}

// The namespace really hides the machine's Qt: the updater built against it cannot start there.
void TestBundleRun::plainUpdaterDoesNotStartWithQtHidden()
{
    QProcess plain;
    plain.setChildProcessModifier(hiddenQt.childStep());
    plain.start(TestPaths::updateBinary(), { "--help" });
    QVERIFY(plain.waitForFinished(20000));
    const QByteArray errors = plain.readAllStandardError();
    QCOMPARE(plain.exitCode(), 127); // the dynamic loader's
    QVERIFY2(errors.contains("libQt6"), errors.constData());
}

static QStringList mappedQtFiles(qint64 pid)
{
    QStringList files;
    QFile maps(QString("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return files;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const int slash = line.indexOf('/');
        if (slash < 0)
            continue;
        const QString path = QString::fromLocal8Bit(line.mid(slash));
        if ((path.contains("/libQt6") || path.contains("/plugins/")) && !files.contains(path))
            files << path;
    }
    return files;
}

void TestBundleRun::bundleUpdatesWithQtHidden()
{
    // The release changes the client and brings a new build of one of the updater's own libraries
    // (another byte pattern at its end, which the loader never reads): a release carries the
    // bundle's files like any other.
    const QString ownLibrary = "update-runtime/lib/libQt6Widgets.so.6";
    const QByteArray newOwnLibrary = TestFiles::readFile(bundle + "/" + ownLibrary) + QByteArray(64, '\x5a');
    QTemporaryDir mirrorRoot;
    ReleaseBuilder release(mirrorRoot.path(), releaseVersion);
    release.addFile("client", "cv3client", TestFiles::pattern(2 * 1024 * 1024, 7));
    release.addFile("client", "lib/libvoice.so", TestFiles::pattern(512 * 1024, 8));
    release.addFile("updater", ownLibrary, newOwnLibrary);
    QVERIFY(release.write());
    NginxServer nginx;
    QVERIFY2(nginx.start(mirrorRoot.path()), qPrintable(nginx.errorLog()));

    // An installation of the previous version with the bundle in it, as the vendor ships it.
    QTemporaryDir installRoot;
    UpdaterInstall install(installRoot.path());
    QVERIFY(install.isValid());
    QVERIFY(QFile::remove(install.filePath("update")));
    QProcess copy;
    copy.start("cp", { "-a", bundle + "/.", install.path() });
    QVERIFY(copy.waitForFinished(60000));
    QCOMPARE(copy.exitCode(), 0);
    QVERIFY(TestFiles::writeFile(install.filePath("cv3client"), "old client\n"));
    QVERIFY(MirrorsIni::writeHttp(install.filePath("mirrors.ini"), { nginx.url(0) }));
    // "--nouser" with type and version does not ask the update host; held so that nothing else answers.
    UdpResponder versionHost("1,1,1", false, 17384);
    QVERIFY2(versionHost.isListening(), "UDP port 17384 is taken");

    install.setChildSetup(hiddenQt.childStep());
    QTemporaryDir tempRoot;
    QScopedPointer<QProcess> updater(install.start(
        display, { "--nouser", "client_linux_amd64", QString::number(releaseVersion) }, "C",
        { "TMPDIR=" + tempRoot.path() }));
    const QString window = UpdaterInstall::waitForMainWindow(display, *updater);
    QVERIFY2(!window.isEmpty(), updater->readAllStandardError().constData());

    // Qt and its plug-ins come from the bundle, the xcb platform plug-in among them.
    const QStringList mapped = mappedQtFiles(updater->processId());
    QVERIFY2(mapped.contains(install.filePath("update-runtime/plugins/platforms/libqxcb.so")),
             qPrintable(mapped.join('\n')));
    for (const QString& file : mapped)
        QVERIFY2(file.startsWith(install.path() + "/"), qPrintable(file));

    const QMap<QString, QByteArray> expected = release.installedFiles();
    const QString sessionDir = tempRoot.filePath("corvela_temp_0");
    auto installed = [&] {
        for (auto it = expected.begin(); it != expected.end(); ++it)
            if (TestFiles::readFile(install.filePath(it.key())) != it.value())
                return false;
        const QSettings ini(install.filePath("update.ini"), QSettings::IniFormat);
        return !QFileInfo::exists(sessionDir) && !ini.childGroups().contains("current");
    };
    QTRY_VERIFY2_WITH_TIMEOUT(installed(), qPrintable(QString::fromLocal8Bit(updater->readAllStandardError())), 60000);

    // The updater lives on with the library it replaced under its feet, and nothing set aside is left.
    QTest::qWait(700);
    QCOMPARE(updater->state(), QProcess::Running);
    QVERIFY(!UpdaterInstall::mainWindows(display, *updater).isEmpty());
    QVERIFY(display.screenshot(TestPaths::buildDir() + "/screenshots/bundle-window-after-run.png"));
    QVERIFY(!QFileInfo::exists(install.filePath("update-runtime/lib/_old_libQt6Widgets.so.6")));

    UpdaterInstall::stop(updater);
}

QTEST_GUILESS_MAIN(TestBundleRun)
#include "tst_bundlerun.moc"
