/*
 * Runs the built corvela-sign executable as a child process and checks its exit statuses, output
 * and the files it leaves on disk. initTestCase makes one key pair and a signed release.ini in a
 * shared temporary directory, and later tests read those files instead of making their own, so
 * they rely on that setup having passed. Data-driven tests write their own inputs beside the
 * shared files and expect status 0 for success, 1 for an invalid signature and 2 for usage or file
 * errors.
 */
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "support/testfiles.h"
#include "support/testpaths.h"

namespace {

// Outcome of one run; status stays -1 when the process timed out or crashed, so any comparison
// against 0, 1 or 2 fails.
struct Run
{
    int status = -1;
    QString out;
    QString err;
};

// Starts the tool from the build tree's bin directory, waits up to 60 seconds and reads both
// output streams only after a normal exit.
Run corvelaSign(const QStringList& arguments)
{
    QProcess process;
    process.start(TestPaths::buildDir() + QStringLiteral("/bin/corvela-sign"), arguments);
    Run run;
    // A binary that never started also makes waitForFinished return false, so it lands here too.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.status = process.exitCode();
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

} // namespace

class TestCorvelaSign : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void helpExplainsCommandsAndStatuses();
    void badCommandLinesFail_data();
    void badCommandLinesFail();
    void keygenWritesTwoKeyFiles();
    void keygenDoesNotOverwrite();
    void signWritesSignatureThatVerifies();
    void verifyReportsInvalidSignatures_data();
    void verifyReportsInvalidSignatures();
    void verifyReportsErrors_data();
    void verifyReportsErrors();
    void signReportsErrors_data();
    void signReportsErrors();

private:
    // Every file the tests touch lives in the temporary directory, which is removed with the test
    // object.
    QString path(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
    // Content signed during setup; rows append to it or copy it to build altered or unsigned
    // inputs.
    QByteArray release = "[bin]\nupdate=5d41402abc4b2a76b9719d911017c592\n";
};

// A failed check here skips the whole test case, since every later test needs the keys and
// signature made below.
void TestCorvelaSign::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY2(QFileInfo(TestPaths::buildDir() + QStringLiteral("/bin/corvela-sign")).isExecutable(),
             "corvela-sign is not built");
    const Run run = corvelaSign({"keygen", path("private.key"), path("public.key")});
    QCOMPARE(run.status, 0);
    QVERIFY(TestFiles::writeFile(path("release.ini"), release));
    // Writes release.ini.sig beside release.ini, the file read by signWritesSignatureThatVerifies
    // and verifyReportsInvalidSignatures_data.
    QCOMPARE(corvelaSign({"sign", path("private.key"), path("release.ini")}).status, 0);
}

void TestCorvelaSign::helpExplainsCommandsAndStatuses()
{
    const Run run = corvelaSign({"--help"});
    QCOMPARE(run.status, 0);
    // Each phrase must appear on standard output; the missing phrase is printed as the failure
    // message.
    for (const char* word : {"keygen PRIVATE PUBLIC", "sign PRIVATE FILE", "verify PUBLIC FILE", "Exit status"})
        QVERIFY2(run.out.contains(QLatin1String(word)), word);
}

void TestCorvelaSign::badCommandLinesFail_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("complaint");
    // Each row pairs an argument list with a substring expected on standard error, and every row
    // must exit with status 2.
    QTest::newRow("nothing") << QStringList() << "Usage:";
    QTest::newRow("unknown command") << QStringList{"encrypt", "a", "b"} << "unknown command 'encrypt'";
    QTest::newRow("too few arguments") << QStringList{"sign", "key"} << "sign takes two arguments";
    QTest::newRow("too many arguments") << QStringList{"verify", "a", "b", "c"} << "verify takes two arguments";
}

void TestCorvelaSign::badCommandLinesFail()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, complaint);
    const Run run = corvelaSign(arguments);
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains(complaint), qPrintable(run.err));
}

void TestCorvelaSign::keygenWritesTwoKeyFiles()
{
    // Both key files have a fixed size of 2048 bytes, with padding after the key material.
    QCOMPARE(TestFiles::readFile(path("private.key")).size(), 2048);
    QCOMPARE(TestFiles::readFile(path("public.key")).size(), 2048);
    // The public key file holds the 140-byte DER of a 1024-bit key, then zeros.
    const QByteArray publicKey = TestFiles::readFile(path("public.key"));
    QVERIFY(publicKey.startsWith(QByteArray::fromHex("30818902818100")));
    QCOMPARE(publicKey.mid(135, 5), QByteArray::fromHex("0203010001"));
    QCOMPARE(publicKey.mid(140), QByteArray(2048 - 140, '\0'));
    // Masking with the group and other read bits must leave nothing set, so only the owner may
    // read the private key.
    QCOMPARE(QFileInfo(path("private.key")).permissions() & (QFile::ReadGroup | QFile::ReadOther),
             QFile::Permissions());
}

void TestCorvelaSign::keygenDoesNotOverwrite()
{
    const QByteArray before = TestFiles::readFile(path("private.key"));
    // The private path already exists, so keygen must refuse before writing either file, leaving
    // the new public path absent.
    const Run run = corvelaSign({"keygen", path("private.key"), path("other-public.key")});
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains(QStringLiteral("already exists")), qPrintable(run.err));
    QCOMPARE(TestFiles::readFile(path("private.key")), before);
    QVERIFY(!QFile::exists(path("other-public.key")));
}

void TestCorvelaSign::signWritesSignatureThatVerifies()
{
    // A 1024-bit key gives a 128-byte signature.
    QCOMPARE(TestFiles::readFile(path("release.ini.sig")).size(), 128);
    const Run run = corvelaSign({"verify", path("public.key"), path("release.ini")});
    QCOMPARE(run.status, 0);
    QVERIFY2(run.out.contains(QStringLiteral("Signature valid")), qPrintable(run.out));
}

void TestCorvelaSign::verifyReportsInvalidSignatures_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<bool>("otherKey");
    // Data functions run after initTestCase, so the signature file already exists here.
    const QByteArray signature = TestFiles::readFile(path("release.ini.sig"));
    QByteArray flipped = signature;
    // XOR with 0x10 flips one bit of byte 60, for example 0x00 becomes 0x10.
    flipped[60] = char(flipped[60] ^ 0x10);
    QTest::newRow("file changed") << release + "extra=1\n" << signature << false;
    QTest::newRow("signature byte changed") << release << flipped << false;
    QTest::newRow("signature byte appended") << release << signature + 'x' << false;
    QTest::newRow("signature empty") << release << QByteArray("") << false;
    QTest::newRow("another key pair") << release << signature << true;
}

void TestCorvelaSign::verifyReportsInvalidSignatures()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, signature);
    QFETCH(bool, otherKey);
    // The data tag names the file, so each row writes its own checked-<tag>.ini and .sig without
    // touching release.ini.
    const QString name = path(QStringLiteral("checked-%1.ini").arg(QTest::currentDataTag()));
    QVERIFY(TestFiles::writeFile(name, file));
    QVERIFY(TestFiles::writeFile(name + ".sig", signature));
    QString key = path("public.key");
    if (otherKey) {
        key = path("stranger-public.key");
        // A fresh pair makes the signature genuine but checked against an unrelated public key.
        QCOMPARE(corvelaSign({"keygen", path("stranger-private.key"), key}).status, 0);
    }
    const Run run = corvelaSign({"verify", key, name});
    QCOMPARE(run.status, 1);
    QVERIFY2(run.out.contains(QStringLiteral("Signature invalid")), qPrintable(run.out));
}

void TestCorvelaSign::verifyReportsErrors_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("complaint");
    QTest::newRow("missing key") << "absent.key" << "release.ini" << "Cannot open file for reading: ";
    // The release file is passed as the key, so the key import step reports the error.
    QTest::newRow("key is no key") << "release.ini" << "release.ini" << "rsa_import: ";
    QTest::newRow("missing file") << "public.key" << "absent.ini" << "Cannot open file for reading: ";
    // unsigned.ini has no .sig file, so the complaint must name the missing signature path.
    QTest::newRow("missing signature") << "public.key" << "unsigned.ini" << "unsigned.ini.sig";
}

void TestCorvelaSign::verifyReportsErrors()
{
    QFETCH(QString, key);
    QFETCH(QString, file);
    QFETCH(QString, complaint);
    // Rewritten on every row, though only the missing-signature row reads it.
    QVERIFY(TestFiles::writeFile(path("unsigned.ini"), release));
    const Run run = corvelaSign({"verify", path(key), path(file)});
    QCOMPARE(run.status, 2);
    // Errors must be prefixed with the program name and contain the row's complaint.
    QVERIFY2(run.err.startsWith(QStringLiteral("corvela-sign: ")) && run.err.contains(complaint), qPrintable(run.err));
}

void TestCorvelaSign::signReportsErrors_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("complaint");
    QTest::newRow("public key") << "public.key" << "release.ini" << "holds a public key";
    QTest::newRow("missing key") << "absent.key" << "release.ini" << "Cannot open file for reading: ";
    QTest::newRow("missing file") << "private.key" << "absent.ini" << "Cannot open file for reading: ";
    // blocked.ini.sig is a directory, so opening the signature for writing fails.
    QTest::newRow("signature file blocked") << "private.key" << "blocked.ini" << "Cannot open file for writing: ";
}

void TestCorvelaSign::signReportsErrors()
{
    QFETCH(QString, key);
    QFETCH(QString, file);
    QFETCH(QString, complaint);
    QVERIFY(TestFiles::writeFile(path("blocked.ini"), release));
    // mkpath also succeeds when the directory is left from an earlier row.
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("blocked.ini.sig"))); // a directory where the signature goes
    const Run run = corvelaSign({"sign", path(key), path(file)});
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains(complaint), qPrintable(run.err));
    // A sign that fails on a missing input must not leave a signature behind.
    QVERIFY(!QFile::exists(path("absent.ini.sig")));
}

// The tests use no widgets, so a non-GUI application object suffices.
QTEST_GUILESS_MAIN(TestCorvelaSign)
#include "tst_corvelasign.moc"
