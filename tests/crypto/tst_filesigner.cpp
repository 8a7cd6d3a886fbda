/*
 * Exercises FileSigner with the development RSA private key. Signing writes FILE.sig, and each
 * signature is checked both by FileSigner::verify and by the built-in PUBLIC_KEY through load_key
 * and verify_msg. Table rows flip one bit in the file or in the signature and expect both checks
 * to reject it. Further tests expect a public key file to be refused for signing, and expect a
 * missing key or input file to throw crypt_exception without leaving a .sig behind.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "crypto/filesigner.h"
#include "crypto/publickey.h"
#include "crypto/rsautils.h"
#include "support/testfiles.h"
#include "support/testpaths.h"

namespace {

std::string local(const QString& path)
{
    // encodeName gives the path in the local 8-bit file name encoding that the std::string API
    // takes.
    return QFile::encodeName(path).toStdString();
}

// What the updater does with a product ini: the built-in key against FILE.sig.
bool builtInKeyAccepts(const QString& path)
{
    const QByteArray message = TestFiles::readFile(path);
    QByteArray signature = TestFiles::readFile(path + ".sig");
    Rsa_key key;
    load_key(&key, PUBLIC_KEY, KEY_FILE_SIZE);
    bool valid = false;
    // An exception from verify_msg counts as rejection. rsa_free sits after the try so the key is
    // freed on both outcomes.
    try {
        valid = verify_msg(&key, reinterpret_cast<const unsigned char*>(message.constData()), message.size(),
                           reinterpret_cast<unsigned char*>(signature.data()), signature.size());
    } catch (const crypt_exception&) {
    }
    rsa_free(&key);
    return valid;
}

}

class TestFileSigner : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void signatureIsAcceptedByTheBuiltInKey();
    void verifyRejectsChangedFileOrSignature_data();
    void verifyRejectsChangedFileOrSignature();
    void publicKeyFileIsRefused();
    void missingKeyOrFileThrows_data();
    void missingKeyOrFileThrows();

private:
    QString path(const QString& name) const { return dir.filePath(name); }
    QString developmentKey() const { return TestPaths::sourceDir() + "/keys/dev-private.key"; }

    QTemporaryDir dir;
};

void TestFileSigner::initTestCase()
{
    QVERIFY(dir.isValid());
    crypt_init();
}

void TestFileSigner::signatureIsAcceptedByTheBuiltInKey()
{
    QVERIFY(TestFiles::writeFile(path("product.ini"), "[client]\nupdate=0123::4\n"));
    FileSigner signer(local(developmentKey()));
    QCOMPARE(QString::fromStdString(signer.sign(local(path("product.ini")))), path("product.ini.sig"));
    // The signature file must be exactly 128 bytes for the key used here.
    QCOMPARE(TestFiles::readFile(path("product.ini.sig")).size(), 128);
    QVERIFY(signer.verify(local(path("product.ini"))));
    QVERIFY(builtInKeyAccepts(path("product.ini")));
}

void TestFileSigner::verifyRejectsChangedFileOrSignature_data()
{
    QTest::addColumn<bool>("changeSignature");
    QTest::addColumn<int>("offset");
    QTest::newRow("file, first byte") << false << 0;
    // -1 means the last byte of the file; 64 falls in the middle of the 128-byte signature.
    QTest::newRow("file, last byte") << false << -1;
    QTest::newRow("signature, first byte") << true << 0;
    QTest::newRow("signature, middle byte") << true << 64;
}

void TestFileSigner::verifyRejectsChangedFileOrSignature()
{
    QFETCH(bool, changeSignature);
    QFETCH(int, offset);
    const QString file = path("tampered.ini");
    QVERIFY(TestFiles::writeFile(file, "[client]\nlib/libvoice.so=abcd::12\n"));
    FileSigner signer(local(developmentKey()));
    signer.sign(local(file));
    const QString victim = changeSignature ? file + ".sig" : file;
    QByteArray data = TestFiles::readFile(victim);
    // A negative offset counts from the end; for a 40-byte file, -1 gives index 39.
    const int at = offset < 0 ? data.size() + offset : offset;
    // XOR with 0x01 changes exactly one bit.
    data[at] = char(data.at(at) ^ 0x01);
    QVERIFY(TestFiles::writeFile(victim, data));
    QVERIFY(!signer.verify(local(file)));
    QVERIFY(!builtInKeyAccepts(file));
}

void TestFileSigner::publicKeyFileIsRefused()
{
    try {
        FileSigner signer(local(TestPaths::sourceDir() + "/keys/dev-public.key"));
        QFAIL("a public key was accepted for signing");
    } catch (const crypt_exception& e) {
        QVERIFY2(QString::fromLocal8Bit(e.what()).contains("holds a public key"), e.what());
    }
}

void TestFileSigner::missingKeyOrFileThrows_data()
{
    QTest::addColumn<bool>("missingKey");
    QTest::addColumn<QString>("complaint");
    QTest::newRow("missing key") << true << "Cannot open file for reading: ";
    QTest::newRow("missing file") << false << "Cannot open file for reading: ";
}

void TestFileSigner::missingKeyOrFileThrows()
{
    QFETCH(bool, missingKey);
    QFETCH(QString, complaint);
    try {
        // With missingKey, the constructor throws; otherwise the key loads and sign throws on the
        // absent input. Both messages start with the same text.
        FileSigner signer(local(missingKey ? path("absent.key") : developmentKey()));
        signer.sign(local(path("absent.ini")));
        QFAIL("no exception");
    } catch (const crypt_exception& e) {
        QVERIFY2(QString::fromLocal8Bit(e.what()).startsWith(complaint), e.what());
    }
    // A failed sign must not leave a signature file behind.
    QVERIFY(!QFile::exists(path("absent.ini.sig")));
}

QTEST_GUILESS_MAIN(TestFileSigner)
#include "tst_filesigner.moc"
