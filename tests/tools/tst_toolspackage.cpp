#include <QtTest>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include "support/testpaths.h"

// The vendor tools' packages as CPack makes them from this build tree: the .deb installs with apt
// on this machine with the dependencies it declares, its programs run from /usr/bin, and it
// removes without a trace; the .tar.gz holds the same programs.
class TestToolsPackage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void tarballHoldsTheTools();
    void debInstallsRunsAndRemoves();
    void cleanupTestCase();

private:
    QString makePackage(const QString& generator, const QString& suffix);

    QTemporaryDir work;
};

static const char* const packageName = "corvela-tools";
static const QStringList tools { "corvela-release", "corvela-sign", "corvela-updatehost" };

struct Run {
    int code = -1;
    QByteArray output;
};

static Run run(const QString& program, const QStringList& args, int timeoutMs = 120000)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DEBIAN_FRONTEND", "noninteractive");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    Run result;
    if (process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit)
        result.code = process.exitCode();
    result.output = process.readAll();
    return result;
}

static bool packageInstalled()
{
    return run("dpkg-query", { "-W", "-f=${Status}", packageName }).output.contains("install ok installed");
}

// Waits for another apt or dpkg on the machine instead of failing on its lock.
static const QStringList aptOptions { "-y", "-o", "DPkg::Lock::Timeout=300", "--no-install-recommends" };

void TestToolsPackage::initTestCase()
{
    QVERIFY(work.isValid());
    if (::geteuid() != 0)
        QSKIP("installing a package with apt-get needs root");
    if (QStandardPaths::findExecutable("apt-get").isEmpty() || QStandardPaths::findExecutable("cpack").isEmpty())
        QSKIP("no apt-get or cpack on this machine");
    // Left by an earlier run that was cut short; the vendor's own copy would be an older one.
    if (packageInstalled()) {
        qWarning("%s was installed already; removing it", packageName);
        QCOMPARE(run("apt-get", QStringList { "remove", "--purge" } + aptOptions + QStringList { packageName }).code, 0);
    }
}

QString TestToolsPackage::makePackage(const QString& generator, const QString& suffix)
{
    const QString out = work.filePath(generator);
    const Run cpack = run("cpack", { "--config", TestPaths::buildDir() + "/CPackConfig.cmake", "-G", generator, "-B", out });
    if (cpack.code != 0) {
        qWarning("%s", cpack.output.constData());
        return QString();
    }
    const QStringList made = QDir(out).entryList({ "*" + suffix }, QDir::Files);
    return made.size() == 1 ? out + "/" + made.first() : QString();
}

void TestToolsPackage::tarballHoldsTheTools()
{
    const QString tarball = makePackage("TGZ", ".tar.gz");
    QVERIFY(!tarball.isEmpty());
    const Run list = run("tar", { "-tzf", tarball });
    QCOMPARE(list.code, 0);
    const QStringList entries = QString::fromLocal8Bit(list.output).split('\n', Qt::SkipEmptyParts);
    for (const QString& tool : tools) {
        const QStringList found = entries.filter(QRegularExpression("/bin/" + tool + "$"));
        QVERIFY2(found.size() == 1, qPrintable(tool + " in " + entries.join(' ')));
    }
    // Only the tools: the updater ships in the client's installation, not in this package.
    QVERIFY2(entries.filter(QRegularExpression("/bin/update$")).isEmpty(), qPrintable(entries.join(' ')));
}

void TestToolsPackage::debInstallsRunsAndRemoves()
{
    const QString deb = makePackage("DEB", ".deb");
    QVERIFY(!deb.isEmpty());
    // The libraries the tools link come in as dependencies, found from the binaries themselves.
    const QByteArray depends = run("dpkg-deb", { "-f", deb, "Depends" }).output;
    for (const char* dependency : { "libqt6core6", "libqt6network6", "libtomcrypt1", "libtfm1", "libzstd1", "libc6" })
        QVERIFY2(depends.contains(dependency), depends.constData());
    QVERIFY2(!depends.contains("libqt6widgets6"), depends.constData());

    const Run install = run("apt-get", QStringList { "install" } + aptOptions + QStringList { deb });
    QVERIFY2(install.code == 0, install.output.constData());
    QVERIFY(packageInstalled());
    for (const QString& tool : tools) {
        const QString program = "/usr/bin/" + tool;
        const Run help = run(program, { "--help" }, 20000);
        QVERIFY2(help.code == 0, qPrintable(program + ": " + help.output));
        QVERIFY2(help.output.contains(tool.toUtf8() + " "), help.output.constData());
    }

    const Run remove = run("apt-get", QStringList { "remove", "--purge" } + aptOptions + QStringList { packageName });
    QVERIFY2(remove.code == 0, remove.output.constData());
    QVERIFY(!packageInstalled());
    for (const QString& tool : tools)
        QVERIFY2(!QFileInfo::exists("/usr/bin/" + tool), qPrintable(tool));
    QVERIFY(!QFileInfo::exists("/usr/share/doc/" + QString(packageName)));
}

void TestToolsPackage::cleanupTestCase()
{
    // A failed check above must not leave the package on the machine.
    if (::geteuid() == 0 && packageInstalled())
        run("apt-get", QStringList { "remove", "--purge" } + aptOptions + QStringList { packageName });
}

QTEST_GUILESS_MAIN(TestToolsPackage)
#include "tst_toolspackage.moc"
