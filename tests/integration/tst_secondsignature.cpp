// The second release signature through the engine, with the development Ed25519 key built in
// (this test links corvela_devkey_ed25519): releases made by corvela-release, served by a real
// nginx on loopback. A release with both signatures installs; product inis and signatures moved
// from another version or type, signed by another key, or without a second signature are refused,
// each for its own reason, though their RSA signatures are valid; minisign's own signatures pass.

#include <QtTest>

#include <QProcess>
#include <QRegularExpression>

#include "crypto/releasesignature.h"
#include "support/enginerun.h"
#include "support/installsandbox.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/testfiles.h"
#include "support/testpaths.h"
#include "support/treesnapshot.h"

namespace {

// The release type every test builds for. The served ini names and every trusted comment are
// derived from it, so the "other type" case differs from a good release only in building
// client_win32.
const QString type = QStringLiteral("client_linux_amd64");
// The log line the engine writes when a product ini fails verification and it fetches the ini
// again. The refusal tests expect it as proof that the release was stopped at the ini stage.
const QString retrying = QStringLiteral("Could not verify the product ini file. Retrying");

// Resolves a key file under the source tree's keys directory. dev-private.key makes the RSA
// signature in every build. dev-ed25519-secret.key is passed only where a test wants the second
// signature.
QString devKey(const char* name)
{
    return TestPaths::sourceDir() + QStringLiteral("/keys/") + QLatin1String(name);
}

// Reports success only for a normal exit with code 0 within two minutes. A timeout or a program
// that never starts also fails. On failure it prints the program, its arguments and both output
// streams, so the failing check has context.
bool run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    // Closing stdin makes a tool that reads input see end of file at once instead of blocking
    // until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning() << program << arguments << process.readAllStandardOutput() << process.readAllStandardError();
        return false;
    }
    return true;
}

// Signs file with minisign itself, as a vendor could instead of the release tool.
bool minisign(const QString& secretKey, const QString& file, const QString& comment)
{
    // Any signature file beside the target is removed first, so whatever signature remains
    // afterwards comes from this call alone.
    QFile::remove(file + ReleaseSignature::suffix());
    return run(QStringLiteral("minisign"), { "-S", "-s", secretKey, "-m", file, "-t", comment });
}

bool copyFile(const QString& from, const QString& to)
{
    // QFile::copy does not overwrite an existing destination, so the target is removed first.
    // Without this, copying over the served release files would fail.
    QFile::remove(to);
    return QFile::copy(from, to);
}

}

// init gives each test a fresh sandbox holding both client versions and version 1 installed. A
// test then builds releases into the mirror and may alter their signed files. Finally runUpdate
// serves the mirror, and the test compares the installation with what it expects.
class TestSecondSignature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void releaseWithBothSignaturesInstalls();
    void foreignSecondSignatureIsRefused_data();
    void foreignSecondSignatureIsRefused();
    void minisignsSignaturesInstall();
    void refusedDeltaIndexMeansWholeFiles_data();
    void refusedDeltaIndexMeansWholeFiles();

private:
    void makeVersions();
    bool buildRelease(const QString& releaseType, int version, const QString& source, const QString& out,
                      const QStringList& extra = {});
    QMap<QString, QString> installedTree() const;
    // Serves the mirror and runs the engine for version 2; cancelOnRetry: a refused product ini is
    // fetched again and again, the test gives up at the first retry.
    void runUpdate(EngineRun& run, bool cancelOnRetry);

    InstallSandbox* sandbox = nullptr;
    QString install;
    QString mirror;
    QString v1;
    QString v2;
};

void TestSecondSignature::initTestCase()
{
    QVERIFY2(QFileInfo(TestPaths::buildDir() + "/bin/corvela-release").isExecutable(), "corvela-release is not built");
    QVERIFY2(!NginxServer::binary().isEmpty(), "nginx is not installed");
    QVERIFY2(!QStandardPaths::findExecutable("minisign").isEmpty(), "minisign is not installed");
    // The refusal cases rely on the engine demanding the second signature. This check makes sure
    // the build really does.
    QVERIFY(ReleaseSignature::required());
}

void TestSecondSignature::init()
{
    sandbox = new InstallSandbox;
    QVERIFY(sandbox->isValid());
    install = sandbox->installDir();
    mirror = sandbox->filePath("mirror");
    v1 = sandbox->filePath("client-1");
    v2 = sandbox->filePath("client-2");
    // Running makeVersions here means every test starts from the same two sources and an
    // installation equal to version 1.
    makeVersions();
}

void TestSecondSignature::cleanup()
{
    delete sandbox;
    sandbox = nullptr;
}

void TestSecondSignature::makeVersions()
{
    const QList<QPair<QString, QByteArray>> files = {
        { v1 + "/cv3client_linux_amd64", TestFiles::pattern(80000, 1) },
        { v1 + "/lib/libvoice.so.4", TestFiles::pattern(150000, 2) },
        { v1 + "/docs/manual.txt", QByteArray("Version 1 manual line.\n").repeated(4000) },
        { v2 + "/cv3client_linux_amd64", TestFiles::pattern(90000, 11) },
        { v2 + "/lib/libvoice.so.4", TestFiles::pattern(150000, 12) },
        { v2 + "/docs/manual.txt", QByteArray("Version 2 manual line.\n").repeated(4000) },
    };
    for (const auto& [path, content] : files)
        QVERIFY2(TestFiles::writeFile(path, content), qPrintable(path));
    // The installation is version 1's three files and nothing else. So after a successful update
    // it must equal version 2's tree exactly.
    QVERIFY(TestFiles::writeFile(install + "/cv3client_linux_amd64", TestFiles::pattern(80000, 1)));
    QVERIFY(TestFiles::writeFile(install + "/lib/libvoice.so.4", TestFiles::pattern(150000, 2)));
    QVERIFY(TestFiles::writeFile(install + "/docs/manual.txt", QByteArray("Version 1 manual line.\n").repeated(4000)));
}

bool TestSecondSignature::buildRelease(const QString& releaseType, int version, const QString& source,
                                       const QString& out, const QStringList& extra)
{
    // The extra arguments go between the fixed options and the source directory, which always
    // comes last.
    return run(TestPaths::buildDir() + "/bin/corvela-release",
               QStringList { "build", "--type", releaseType, "--version", QString::number(version), "--key",
                             devKey("dev-private.key"), "--out", out, "--jobs", "1" }
                   + extra + QStringList { source });
}

QMap<QString, QString> TestSecondSignature::installedTree() const
{
    // The updater's own settings files are left out, so only client files are compared.
    // mirrors.ini is written by runUpdate itself.
    QMap<QString, QString> tree = TreeSnapshot::of(install);
    tree.remove("update.ini");
    tree.remove("mirrors.ini");
    return tree;
}

void TestSecondSignature::runUpdate(EngineRun& run, bool cancelOnRetry)
{
    // The server lives only for this call. waitForEnd is therefore checked inside, before nginx
    // goes away.
    NginxServer nginx;
    QVERIFY2(nginx.start(mirror, 1), qPrintable(nginx.errorLog()));
    QVERIFY(MirrorsIni::writeHttp(install + "/mirrors.ini", { nginx.url(0) }));
    if (cancelOnRetry)
        run.cancelOn(retrying);
    QVERIFY(run.start());
    QVERIFY(run.waitForEnd());
}

void TestSecondSignature::releaseWithBothSignaturesInstalls()
{
    const QString edKey = devKey("dev-ed25519-secret.key");
    // Version 1 is built first because version 2's build reads mirror/1 through --previous.
    QVERIFY(buildRelease(type, 1, v1, mirror, { "--ed25519-key", edKey }));
    QVERIFY(buildRelease(type, 2, v2, mirror, { "--ed25519-key", edKey, "--previous", mirror + "/1" }));
    // Both the product ini and the delta index must carry a .minisig. The run then checks the
    // second signature on each.
    QVERIFY(QFileInfo::exists(mirror + "/2/" + type + ".ini.minisig"));
    QVERIFY(QFileInfo::exists(mirror + "/2/" + type + ".delta.ini.minisig"));

    EngineRun run;
    runUpdate(run, false);
    QVERIFY2(run.finished(), qPrintable(run.log()));
    // finished alone would not show that the second check passed. The absence of its failure text
    // does.
    QVERIFY2(!run.log().contains("Ed25519 signature check failed"), qPrintable(run.log()));
    // The delta index passed its second check too: patches were offered.
    static const QRegularExpression offered(QStringLiteral("Delta index: [1-9][0-9]* patch"));
    QVERIFY2(run.log().contains(offered), qPrintable(run.log()));
    // Both versions hold the same three paths. So equality with version 2 also shows that no
    // version 1 content is left.
    QCOMPARE(installedTree(), TreeSnapshot::of(v2));
}

void TestSecondSignature::foreignSecondSignatureIsRefused_data()
{
    // attack chooses how the served version 2 ini or its signature is replaced. reason is text the
    // log must then contain.
    QTest::addColumn<QString>("attack");
    QTest::addColumn<QString>("reason");

    QTest::newRow("version 1 served as version 2") << "replay" << "it was signed for version 1, this run asked for version 2";
    QTest::newRow("other type") << "other type" << "it was signed for type client_win32, this run asked for type "
                                                   "client_linux_amd64";
    QTest::newRow("other key") << "other key" << "made with another key";
    QTest::newRow("missing") << "missing" << ".ini.minisig is missing";
    QTest::newRow("altered trusted comment") << "altered comment" << "signature of the trusted comment does not match";
}

void TestSecondSignature::foreignSecondSignatureIsRefused()
{
    QFETCH(QString, attack);
    QFETCH(QString, reason);
    const QString edKey = devKey("dev-ed25519-secret.key");
    QVERIFY(buildRelease(type, 1, v1, mirror, { "--ed25519-key", edKey }));
    // Version 2 is built with --no-deltas, so only the product ini's signatures decide the run.
    QVERIFY(buildRelease(type, 2, v2, mirror, { "--ed25519-key", edKey, "--no-deltas" }));
    const QString served = mirror + "/2/" + type + ".ini";

    if (attack == "replay") {
        // The whole signed answer of version 1, RSA signature included, in version 2's place.
        for (const QString& suffix : { QString(), QStringLiteral(".sig"), QStringLiteral(".minisig") })
            QVERIFY(copyFile(mirror + "/1/" + type + ".ini" + suffix, served + suffix));
    } else if (attack == "other type") {
        // The other type is built into its own mirror, so the served mirror changes only where its
        // three files are copied over.
        const QString otherMirror = sandbox->filePath("other-mirror");
        QVERIFY(buildRelease("client_win32", 2, v2, otherMirror, { "--ed25519-key", edKey, "--no-deltas" }));
        for (const QString& suffix : { QString(), QStringLiteral(".sig"), QStringLiteral(".minisig") })
            QVERIFY(copyFile(otherMirror + "/2/client_win32.ini" + suffix, served + suffix));
    } else if (attack == "other key") {
        const QString pub = sandbox->filePath("other.pub");
        const QString sec = sandbox->filePath("other.key");
        // keygen writes a fresh key pair. Signing with it under this run's trusted comment leaves
        // the key as the only difference from a good signature.
        QVERIFY(run(TestPaths::buildDir() + "/bin/corvela-release", { "keygen", pub, sec }));
        QVERIFY(minisign(sec, served, QString::fromUtf8(ReleaseSignature::trustedComment(type, 2, 1))));
    } else if (attack == "missing") {
        QVERIFY(QFile::remove(served + ".minisig"));
    } else if (attack == "altered comment") {
        // Writing 9 after " time=" changes the trusted comment but not the signature made over it.
        // Only that check can fail.
        QByteArray text = TestFiles::readFile(served + ".minisig");
        QVERIFY(text.contains(" time="));
        QVERIFY(TestFiles::writeFile(served + ".minisig", text.replace(" time=", " time=9")));
    }
    // The snapshot is taken after the tampering and before the run. The final compare then shows
    // that the refused release changed no client file.
    const QMap<QString, QString> before = installedTree();

    EngineRun run;
    runUpdate(run, true);
    const QString log = run.log();
    // A run that was canceled and did not finish ended at the retry line through cancelOn.
    QVERIFY2(run.canceled() && !run.finished(), qPrintable(log));
    // The log must name the Ed25519 check and this case's reason and show the retry. It must never
    // reach the download list, so nothing was planned from the refused ini.
    QVERIFY2(log.contains("Ed25519 signature check failed for "), qPrintable(log));
    QVERIFY2(log.contains(reason), qPrintable(log));
    QVERIFY2(log.contains(retrying), qPrintable(log));
    QVERIFY2(!log.contains("Compiling download and replace list"), qPrintable(log));
    QCOMPARE(installedTree(), before);
}

void TestSecondSignature::minisignsSignaturesInstall()
{
    // Released without the second signature, then signed by minisign with the tool's comment.
    QVERIFY(buildRelease(type, 1, v1, mirror));
    // Version 2 is built without --ed25519-key, so neither signed file has a .minisig until the
    // loop signs it.
    QVERIFY(buildRelease(type, 2, v2, mirror, { "--previous", mirror + "/1" }));
    // The tool's own trusted comment for this type and version 2. minisign's signature thus
    // carries the text the engine checks.
    const QString comment = QString::fromUtf8(ReleaseSignature::trustedComment(type, 2, 1700000000));
    for (const QString& file : { type + ".ini", type + ".delta.ini" }) {
        QVERIFY(!QFileInfo::exists(mirror + "/2/" + file + ".minisig"));
        QVERIFY(minisign(devKey("dev-ed25519-secret.key"), mirror + "/2/" + file, comment));
    }

    EngineRun run;
    runUpdate(run, false);
    QVERIFY2(run.finished(), qPrintable(run.log()));
    static const QRegularExpression offered(QStringLiteral("Delta index: [1-9][0-9]* patch"));
    // Patches are still offered, which shows minisign's signature on the delta index was accepted
    // too.
    QVERIFY2(run.log().contains(offered), qPrintable(run.log()));
    QCOMPARE(installedTree(), TreeSnapshot::of(v2));
}

void TestSecondSignature::refusedDeltaIndexMeansWholeFiles_data()
{
    QTest::addColumn<QString>("attack");
    QTest::addColumn<QString>("reason"); // after "No delta index: "
    // reason is a regular expression. The dots and parentheses are escaped, and [^\n]* stands for
    // the path in the message.
    QTest::newRow("signed for another version")
        << "version 3" << "Ed25519 signature check failed for [^\\n]*delta\\.ini: it was signed for version 3, this run "
                          "asked for version 2";
    QTest::newRow("no second signature") << "missing" << "its Ed25519 signature file is missing \\([^\\n]*\\)";
}

void TestSecondSignature::refusedDeltaIndexMeansWholeFiles()
{
    // Deltas are an offer: a delta index whose second signature fails is not used, and the
    // release still installs from whole files.
    QFETCH(QString, attack);
    QFETCH(QString, reason);
    const QString edKey = devKey("dev-ed25519-secret.key");
    QVERIFY(buildRelease(type, 1, v1, mirror, { "--ed25519-key", edKey }));
    QVERIFY(buildRelease(type, 2, v2, mirror, { "--ed25519-key", edKey, "--previous", mirror + "/1" }));
    // "missing" deletes the index's signature. Otherwise the index is re-signed with the right key
    // but a trusted comment for version 3, so only the version check fails.
    const QString index = mirror + "/2/" + type + ".delta.ini";
    if (attack == "missing")
        QVERIFY(QFile::remove(index + ".minisig"));
    else
        QVERIFY(minisign(edKey, index, QString::fromUtf8(ReleaseSignature::trustedComment(type, 3, 1))));

    EngineRun run;
    runUpdate(run, false);
    const QString log = run.log();
    // Unlike a refused product ini, a refused delta index must not stop the run. The run finishes,
    // and the log names the fallback to whole files.
    QVERIFY2(run.finished(), qPrintable(log));
    QVERIFY2(log.contains(QRegularExpression("No delta index: " + reason + "; fetching whole files")), qPrintable(log));
    QCOMPARE(installedTree(), TreeSnapshot::of(v2));
}

QTEST_GUILESS_MAIN(TestSecondSignature)
#include "tst_secondsignature.moc"
