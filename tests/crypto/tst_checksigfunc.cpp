/*
 * Tests CheckSigFunc, which checks a file against an expected MD5 digest or, when the digest is
 * empty, against the RSA signature in the file named by its path plus ".sig". Files go into one
 * QTemporaryDir that lasts for the whole test case. runCheck builds a check, runs it synchronously
 * and collects its message signals, so each case compares both the boolean verdict and the exact
 * messages. Cases cover digest matching, files spanning several chunks, files that cannot be
 * opened or read in full, and signatures made with the development key and then altered.
 * initTestCase calls crypt_init once before any case runs.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include "crypto/checksigfunc.h"
#include "crypto/rsautils.h"
#include "support/releasebuilder.h"
#include "support/testfiles.h"

namespace {

// The bytes follow a fixed formula, so the same content can be rebuilt for writing and for
// expected digests. The i / 977 term shifts the pattern so it does not simply repeat every 256
// bytes.
QByteArray bigContent(qint64 size)
{
    QByteArray content(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        content[i] = char((i * 131 + i / 977) & 0xFF);
    return content;
}

} // namespace

class TestCheckSigFunc : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void md5Check_data();
    void md5Check();
    void unreadableFiles_data();
    void unreadableFiles();
    void shortReadIsReported_data();
    void shortReadIsReported();
    void rsaCheck_data();
    void rsaCheck();
    void readFileReadsWholeFile();

private:
    QString writeFile(const QString& name, const QByteArray& content);
    QStringList runCheck(const QString& path, const QString& md5, bool& pass);

    // One directory serves every test, and names such as "file" and "product.ini" are reused,
    // overwriting earlier content.
    QTemporaryDir dir;
};

void TestCheckSigFunc::initTestCase()
{
    QVERIFY(dir.isValid());
    crypt_init();
}

QString TestCheckSigFunc::writeFile(const QString& name, const QByteArray& content)
{
    const QString path = dir.filePath(name);
    // An empty string signals a failed write; callers check for it with QVERIFY.
    return TestFiles::writeFile(path, content) ? path : QString();
}

// Runs a check synchronously, as the plan builder does, and returns its messages.
QStringList TestCheckSigFunc::runCheck(const QString& path, const QString& md5, bool& pass)
{
    // The spy is attached before run so every message emitted during the check is captured;
    // argument 0 of each is its text.
    CheckSigFunc check(path, md5);
    QSignalSpy messages(&check, &ASyncFunc::message);
    pass = check.run();
    QStringList texts;
    for (const QList<QVariant>& m : messages)
        texts << m.at(0).toString();
    return texts;
}

void TestCheckSigFunc::md5Check_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("pass");

    // The digest must match exactly apart from letter case: surrounding blanks or a 31-character
    // prefix fail.
    const QByteArray text("client binary\n");
    QTest::newRow("matching digest") << text << TestFiles::md5Hex(text) << true;
    QTest::newRow("upper-case digest") << text << TestFiles::md5Hex(text).toUpper() << true;
    QTest::newRow("trailing blank") << text << TestFiles::md5Hex(text) + QLatin1Char(' ') << false;
    QTest::newRow("leading blank") << text << QLatin1Char(' ') + TestFiles::md5Hex(text) << false;
    QTest::newRow("other digest") << text << TestFiles::md5Hex("client binary") << false;
    QTest::newRow("digest cut short") << text << TestFiles::md5Hex(text).left(31) << false;
    QTest::newRow("empty file") << QByteArray("") << QStringLiteral("d41d8cd98f00b204e9800998ecf8427e") << true;
    QTest::newRow("empty file, other digest") << QByteArray("") << TestFiles::md5Hex(text) << false;
    // Sizes tied to chunkSize probe the read loop's edges: exactly one full chunk, then three
    // chunks plus a 4321-byte tail. In the final row only the last byte of that tail is changed.
    const QByteArray chunk = bigContent(CheckSigFunc::chunkSize);
    QTest::newRow("exactly one chunk") << chunk << TestFiles::md5Hex(chunk) << true;
    const QByteArray several = bigContent(3 * CheckSigFunc::chunkSize + 4321);
    QTest::newRow("several chunks and a tail") << several << TestFiles::md5Hex(several) << true;
    QByteArray lastByteChanged = several;
    lastByteChanged[lastByteChanged.size() - 1] = 'x';
    QTest::newRow("last byte of several chunks differs") << lastByteChanged << TestFiles::md5Hex(several) << false;
}

void TestCheckSigFunc::md5Check()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    QFETCH(bool, pass);
    const QString path = writeFile(QStringLiteral("file"), content);
    QVERIFY(!path.isEmpty());
    // result starts opposite to the expected verdict, so run must actually set it.
    bool result = !pass;
    // A wrong digest is no reason for a message: the task reports the failure.
    QCOMPARE(runCheck(path, expected, result), QStringList());
    QCOMPARE(result, pass);
    // The digest taken while the file was written gives the same verdict without reading it.
    QVERIFY(QFile::remove(path));
    // The third argument supplies a digest computed beforehand. Since the file was just removed,
    // matching the first verdict shows run compares that digest without opening the path.
    CheckSigFunc written(path, expected, TestFiles::md5Hex(content));
    QCOMPARE(written.run(), pass);
}

void TestCheckSigFunc::unreadableFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("md5");
    // Each kind appears twice: once with a digest and once with an empty one for the signature
    // check. Both must report the same open error.
    for (const char* kind : {"missing", "directory", "fifo"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1, MD5").arg(QLatin1String(kind)))) << kind << TestFiles::md5Hex("x");
        QTest::newRow(qPrintable(QStringLiteral("%1, RSA").arg(QLatin1String(kind)))) << kind << QString();
    }
}

void TestCheckSigFunc::unreadableFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, md5);
    const QString path = dir.filePath(kind);
    if (kind == QLatin1String("directory"))
        QVERIFY(QDir(dir.path()).mkpath(kind));
    // The directory persists across rows, so the fifo is created only if it is absent.
    if (kind == QLatin1String("fifo") && !QFileInfo::exists(path))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); // opening it would block
    bool pass = true;
    // The open error naming the exact path must be the only message, and pass must end false.
    QCOMPARE(runCheck(path, md5, pass), QStringList{QStringLiteral("Could not open file %1 for reading").arg(path)});
    QVERIFY(!pass);
}

void TestCheckSigFunc::shortReadIsReported_data()
{
    QTest::addColumn<QString>("md5");
    QTest::newRow("MD5") << TestFiles::md5Hex("x");
    QTest::newRow("RSA") << QString();
}

void TestCheckSigFunc::shortReadIsReported()
{
    QFETCH(QString, md5);
    // TestFiles looks for a file whose reported size exceeds what reading returns; where none
    // exists the test is skipped.
    const QString path = TestFiles::shortReadingFile();
    if (path.isEmpty())
        QSKIP("no file here whose size promises more than it yields");
    bool pass = true;
    QCOMPARE(runCheck(path, md5, pass), QStringList{QStringLiteral("could not read file %1 correctly").arg(path)});
    QVERIFY(!pass);
}

void TestCheckSigFunc::rsaCheck_data()
{
    QTest::addColumn<QByteArray>("signedContent"); // what the signature is made over
    QTest::addColumn<QByteArray>("content");    // content of the checked file; null: missing
    QTest::addColumn<QString>("signatureKind"); // how the .sig file comes to be
    QTest::addColumn<bool>("pass");
    QTest::addColumn<QStringList>("messages");  // %1: the checked file's path

    const QByteArray ini("[bin]\nupdate=0cc175b9c0f1b6a831c399e269772661::1\n");
    // A bad signature fails as silently as a wrong digest. Only a file that cannot be opened
    // produces a message, and it names the .sig file when that is the missing one.
    QTest::newRow("valid signature") << ini << ini << "valid" << true << QStringList();
    QTest::newRow("empty file, valid signature") << QByteArray("") << QByteArray("") << "valid" << true << QStringList();
    QTest::newRow("file changed after signing") << ini << ini + "x" << "valid" << false << QStringList();
    QTest::newRow("signature byte changed") << ini << ini << "byte changed" << false << QStringList();
    QTest::newRow("signature byte appended") << ini << ini << "byte appended" << false << QStringList();
    QTest::newRow("signature empty") << ini << ini << "empty" << false << QStringList();
    QTest::newRow("signature by another key") << ini << ini << "other key" << false << QStringList();
    QTest::newRow("signature missing") << ini << ini << "none" << false
                                       << QStringList{"Could not open file %1.sig for reading"};
    QTest::newRow("file missing") << ini << QByteArray() << "valid" << false
                                  << QStringList{"Could not open file %1 for reading"};
}

void TestCheckSigFunc::rsaCheck()
{
    QFETCH(QByteArray, signedContent);
    QFETCH(QByteArray, content);
    QFETCH(QString, signatureKind);
    QFETCH(bool, pass);
    QFETCH(QStringList, messages);
    QVERIFY2(TestFiles::builtWithDevelopmentKey(), "the tests link the development key");

    // Both files are removed first because earlier rows may have deleted or altered them.
    const QString path = dir.filePath(QStringLiteral("product.ini"));
    QFile::remove(path);
    QFile::remove(path + ".sig");
    QVERIFY(!writeFile(QStringLiteral("product.ini"), signedContent).isEmpty());
    // The signature always covers signedContent under the development private key. It is altered
    // by signatureKind before the checked content is written.
    QVERIFY(ReleaseBuilder::sign(path, ReleaseBuilder::developmentPrivateKey()));
    QFile sigFile(path + ".sig");
    QVERIFY(sigFile.open(QIODevice::ReadWrite));
    QByteArray signature = sigFile.readAll();
    sigFile.close();
    // The tampering below relies on this 128-byte length.
    QCOMPARE(signature.size(), 128);

    // Flipping one bit of byte 17 keeps the length at 128, so only verification itself can reject
    // the signature.
    if (signatureKind == QLatin1String("byte changed"))
        signature[17] = char(signature[17] ^ 0x04);
    else if (signatureKind == QLatin1String("byte appended"))
        signature += '\0';
    else if (signatureKind == QLatin1String("empty"))
        signature.clear();
    else if (signatureKind == QLatin1String("other key")) {
        // A freshly generated key signs the same content into a 128-byte buffer. The result is a
        // well-formed signature that the check still has to reject.
        Rsa_key other;
        create_key(&other);
        signature.resize(128);
        unsigned long length = 128;
        sign_msg(&other, reinterpret_cast<const unsigned char*>(signedContent.constData()), signedContent.size(),
                 reinterpret_cast<unsigned char*>(signature.data()), &length);
        rsa_free(&other);
    }
    if (signatureKind == QLatin1String("none"))
        QVERIFY(QFile::remove(path + ".sig"));
    else
        QVERIFY(!writeFile(QStringLiteral("product.ini.sig"), signature).isEmpty());
    // A null content deletes product.ini after signing, leaving only its signature.
    if (content.isNull())
        QVERIFY(QFile::remove(path));
    else
        QVERIFY(!writeFile(QStringLiteral("product.ini"), content).isEmpty());

    QStringList expected;
    for (const QString& m : messages)
        expected << m.arg(path);
    bool result = !pass;
    QCOMPARE(runCheck(path, QString(), result), expected);
    QCOMPARE(result, pass);
}

void TestCheckSigFunc::readFileReadsWholeFile()
{
    // The size spans five multiples of 2048 bytes plus 17 more.
    const QByteArray content = bigContent(5 * 2048 + 17);
    const QString path = writeFile(QStringLiteral("whole"), content);
    CheckSigFunc check(path, QString());
    QSignalSpy messages(&check, &ASyncFunc::message);
    // readFile must replace the earlier text rather than append to it, or the comparison fails.
    QByteArray data("previous content");
    QVERIFY(check.readFile(path, data));
    QCOMPARE(data, content);
    // Only the read of the missing path emits a message, so exactly one is counted.
    QVERIFY(!check.readFile(path + ".absent", data));
    QCOMPARE(messages.count(), 1);
}

QTEST_GUILESS_MAIN(TestCheckSigFunc)
#include "tst_checksigfunc.moc"
