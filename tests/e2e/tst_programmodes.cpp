#include <QtTest>

#include <QProcess>
#include <QScopedPointer>
#include <QSettings>

#include "support/accesslog.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasetool.h"
#include "support/testfiles.h"
#include "support/testpaths.h"
#include "support/testuser.h"
#include "support/treesnapshot.h"
#include "support/udpresponder.h"
#include "support/updaterinstall.h"
#include "support/xvfbdisplay.h"

#include <sys/stat.h>

// A client ships helper programs that the updater's naming rules do not know (bin/tool and the
// like). The real updater on a private X display updates such an installation from releases that
// corvela-release made, served by nginx on loopback, once with whole files (copied, or unpacked
// where the release stores them compressed) and once with binary patches: every program is still
// a program afterwards and runs, as the user who owns the installation.
class TestProgramModes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void programsStayPrograms_data();
    void programsStayPrograms();

private:
    // Runs the program at path as the user who ran the updater; its exit status, or -1.
    static int runAsUser(const UpdaterInstall& install, const QString& path, QString* errors);

    XvfbDisplay display;
    QTemporaryDir work;
    QString v1;
    QString v2;
    QString mirrorRoot;
    std::unique_ptr<NginxServer> nginx;
    std::unique_ptr<UdpResponder> versionHost;
    QScopedPointer<QProcess> updater;
    mode_t previousUmask = 022;
};

namespace {

const QString type = QStringLiteral("client_linux_amd64");

// A shell script padded with a comment of text, so that the tool stores it compressed and keeps
// a patch from one version to the next.
QByteArray paddedScript(int version, int changed)
{
    QByteArray script = "#!/bin/sh\n";
    for (int i = 0; i < 4000; ++i) {
        const quint32 seed = quint32(i == changed ? 1000 + version : i);
        script += "# line " + QByteArray::number(i) + " " + TestFiles::pattern(16, seed).toHex() + "\n";
    }
    return script + "exit 0\n";
}

// Files whose names the updater's rules do not know, with their mode in version 1 and after the
// update (under the umask 022): the executable bits stay, the rest is the rules' 0644.
struct Installed
{
    const char* path;
    mode_t mode;
    mode_t updatedMode;
};
const Installed versionOneModes[] = {
    { "bin/tool", 0755, 0755 },    // a small script: fetched whole, copied
    { "bin/helper", 0755, 0755 },  // a large script: stored compressed (unpacked), or rebuilt from its patch
    { "bin/probe", 0755, 0755 },   // a real program: fetched whole, or rebuilt from its patch
    { "bin/private", 0700, 0744 }, // only its owner may run it
    { "docs/notes.sh", 0644, 0644 }, // a script nobody made executable stays so
};

}

void TestProgramModes::initTestCase()
{
    QVERIFY2(display.isValid(), "no X display and Xvfb could not be started");
    QVERIFY2(!NginxServer::binary().isEmpty(), "nginx is not installed");
    QVERIFY2(QFileInfo(TestPaths::buildDir() + "/bin/corvela-release").isExecutable(), "corvela-release is not built");
    QVERIFY(work.isValid());
    // The updater inherits it; the modes below are those of the usual umask.
    previousUmask = ::umask(022);
    v1 = work.filePath("client-1");
    v2 = work.filePath("client-2");
    mirrorRoot = work.filePath("mirrors");

    const QByteArray program = TestFiles::readFile("/bin/true");
    QVERIFY2(!program.isEmpty(), "/bin/true is missing");
    QVERIFY(TestFiles::writeFiles(v1, { { "bin/tool", "#!/bin/sh\nexit 0\n# 1\n" },
                                        { "bin/helper", paddedScript(1, 100) },
                                        { "bin/probe", program },
                                        { "bin/private", "#!/bin/sh\nexit 0\n# 1\n" },
                                        { "docs/notes.sh", "#!/bin/sh\nexit 1\n" },
                                        { "docs/manual.txt", "version 1\n" } }));
    // Version 2 changes every file; the program gets bytes past its end, which do not matter to it.
    QVERIFY(TestFiles::writeFiles(v2, { { "bin/tool", "#!/bin/sh\nexit 0\n# 2\n" },
                                        { "bin/helper", paddedScript(2, 100) },
                                        { "bin/probe", program + "version 2" },
                                        { "bin/private", "#!/bin/sh\nexit 0\n# 2\n" },
                                        { "docs/notes.sh", "#!/bin/sh\nexit 2\n" },
                                        { "docs/manual.txt", "version 2\n" } }));
    for (const QString& source : { v1, v2 }) {
        for (const Installed& file : versionOneModes)
            QCOMPARE(::chmod(QFile::encodeName(source + "/" + file.path).constData(), file.mode), 0);
    }
    QVERIFY(QDir().mkpath(mirrorRoot));
    nginx = std::make_unique<NginxServer>();
    QVERIFY2(nginx->start(mirrorRoot, 1, "access_log " + work.filePath("access.log") + ";"),
             qPrintable(nginx->errorLog()));
    // "--nouser TYPE VERSION" still asks the update host first.
    versionHost = std::make_unique<UdpResponder>("1,1,1", false, 17384);
    QVERIFY2(versionHost->isListening(), "UDP port 17384 is taken");
}

void TestProgramModes::cleanupTestCase()
{
    ::umask(previousUmask);
}

void TestProgramModes::cleanup()
{
    UpdaterInstall::stop(updater);
}

int TestProgramModes::runAsUser(const UpdaterInstall& install, const QString& path, QString* errors)
{
    QProcess program;
    if (install.startsAsTestUser())
        TestUser::startAs(program);
    program.start(path, QStringList());
    if (!program.waitForFinished(20000) || program.exitStatus() != QProcess::NormalExit)
        return -1;
    *errors = QString::fromLocal8Bit(program.readAllStandardError());
    return program.exitCode();
}

void TestProgramModes::programsStayPrograms_data()
{
    QTest::addColumn<bool>("deltas");
    QTest::newRow("whole files") << false;
    QTest::newRow("binary patches") << true;
}

void TestProgramModes::programsStayPrograms()
{
    QFETCH(bool, deltas);
    const QString variant = deltas ? "patches" : "whole";
    const QString mirror = mirrorRoot + "/" + variant;
    const QStringList noDeltas = deltas ? QStringList() : QStringList { "--no-deltas" };
    QVERIFY(ReleaseTool::build(type, mirror, 1, v1, noDeltas));
    QVERIFY(ReleaseTool::build(type, mirror, 2, v2, QStringList { "--previous", v1 } + noDeltas));
    // The ways the files come, as intended.
    QVERIFY(QFileInfo::exists(mirror + "/2/client/bin/helper.gz"));
    QVERIFY(QFileInfo::exists(mirror + "/2/client/bin/tool"));
    const QString helperPatch =
        "/2/deltas/" + TestFiles::md5Hex(TestFiles::readFile(v1 + "/bin/helper")) + "/bin/helper.zst";
    const QString probePatch =
        "/2/deltas/" + TestFiles::md5Hex(TestFiles::readFile(v1 + "/bin/probe")) + "/bin/probe.zst";
    QCOMPARE(QFileInfo::exists(mirror + helperPatch), deltas);
    QCOMPARE(QFileInfo::exists(mirror + probePatch), deltas);

    // Version 1 as the client's installer left it; start() gives it to the user who runs the updater.
    const QString installDir = work.filePath("installs/" + variant);
    UpdaterInstall install(installDir);
    QVERIFY(install.isValid());
    const QMap<QString, QString> tree = TreeSnapshot::of(v1);
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (it.value() != QLatin1String("dir"))
            QVERIFY(TestFiles::writeFile(install.filePath(it.key()), TestFiles::readFile(v1 + "/" + it.key())));
    }
    for (const Installed& file : versionOneModes)
        QCOMPARE(::chmod(QFile::encodeName(install.filePath(file.path)).constData(), file.mode), 0);
    QVERIFY(MirrorsIni::writeHttp(install.filePath("mirrors.ini"), { nginx->url(0) + "/" + variant }, 1));

    // As the ordinary user, with a temporary directory of its own.
    const QString tempRoot = work.filePath("temp-" + variant);
    QVERIFY(QDir().mkpath(tempRoot));
    updater.reset(install.start(display, { "--nouser", type, "2" }, "C", { "TMPDIR=" + tempRoot }));
    QVERIFY(!UpdaterInstall::waitForMainWindow(display, *updater).isEmpty());
    const auto done = [&] {
        QMap<QString, QString> now = TreeSnapshot::of(install.path());
        for (const char* own : { "update", "update.ini", "mirrors.ini" })
            now.remove(QString::fromLatin1(own));
        const QSettings ini(install.filePath("update.ini"), QSettings::IniFormat);
        return now == TreeSnapshot::of(v2) && !ini.childGroups().contains("current");
    };
    QDeadlineTimer deadline(60000);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(50);
    QVERIFY2(done(), "the installation did not become version 2");
    cleanup();

    const QStringList requests = AccessLog::getsBelow(work.filePath("access.log"), variant);
    QCOMPARE(requests.contains(helperPatch), deltas);
    QCOMPARE(requests.contains(probePatch), deltas);
    QCOMPARE(requests.contains("/2/client/bin/helper.gz"), !deltas);
    const QString probeWhole = QFileInfo::exists(mirror + "/2/client/bin/probe.gz") ? "/2/client/bin/probe.gz"
                                                                                     : "/2/client/bin/probe";
    QCOMPARE(requests.contains(probeWhole), !deltas);

    for (const Installed& file : versionOneModes) {
        struct stat info;
        QVERIFY(::lstat(QFile::encodeName(install.filePath(file.path)).constData(), &info) == 0);
        QVERIFY(S_ISREG(info.st_mode));
        // Written by the ordinary user who ran the updater.
        if (install.startsAsTestUser())
            QCOMPARE(info.st_uid, TestUser::uid());
        QVERIFY2((info.st_mode & 07777) == file.updatedMode,
                 qPrintable(QStringLiteral("%1 has mode %2").arg(file.path).arg(info.st_mode & 07777, 4, 8)));
        if (!(file.updatedMode & 0100))
            continue;
        // It starts: no "Permission denied" (exit 126) for the user who runs the client.
        QString errors;
        QVERIFY2(runAsUser(install, install.filePath(file.path), &errors) == 0, qPrintable(file.path + QStringLiteral(": ") + errors));
    }
}

QTEST_GUILESS_MAIN(TestProgramModes)
#include "tst_programmodes.moc"
