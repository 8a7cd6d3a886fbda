// Our signatures against an independent implementation: OpenSSL verifies what corvela-sign signs,
// and verify_msg accepts what OpenSSL signs with our keys or with keys of its own.

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

#include "crypto/rsautils.h"
#include "support/testfiles.h"
#include "support/testpaths.h"

namespace {

// The options that make OpenSSL use our scheme: PSS, SHA-1 for the digest and the mask, salt 8.
const QStringList PSS_OPTIONS = {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:8",
                                 "-pkeyopt", "digest:sha1",          "-pkeyopt", "rsa_mgf1_md:sha1"};

// status stays -1 when the process times out or does not exit normally; output holds stdout and
// stderr merged.
struct Run
{
    int status = -1;
    QString output;
};

Run execute(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Run run;
    // Allows 120 s, which covers generating keys with OpenSSL.
    if (process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit)
        run.status = process.exitCode();
    // Read even after a failure, so the checks can print what the tool said.
    run.output = QString::fromLocal8Bit(process.readAll());
    return run;
}

Run openssl(const QStringList& arguments) { return execute(QStringLiteral("openssl"), arguments); }

Run corvelaSign(const QStringList& arguments)
{
    // The signing tool is taken from the build tree, not from PATH.
    return execute(TestPaths::buildDir() + QStringLiteral("/bin/corvela-sign"), arguments);
}

// The DER structure at the start of a key file, without the padding behind it.
QByteArray leadingDer(const QByteArray& keyFile)
{
    // Only a DER SEQUENCE (tag 0x30) of at least four bytes is accepted; anything else gives an
    // empty array.
    if (keyFile.size() < 4 || keyFile[0] != '\x30')
        return QByteArray();
    const auto at = [&](int i) { return int(static_cast<unsigned char>(keyFile[i])); };
    // Byte 1 is either the length itself or 0x81 or 0x82, meaning one or two length bytes follow.
    // For example, 30 82 01 0A gives a length of 266 and a header of 4, so 270 bytes are kept.
    int length = at(1), header = 2;
    if (length == 0x81) {
        length = at(2);
        header = 3;
    } else if (length == 0x82) {
        length = at(2) << 8 | at(3);
        header = 4;
    }
    return keyFile.left(header + length);
}

bool verifyWithKeyFile(const QString& keyFile, const QByteArray& message, QByteArray signature)
{
    // The key is freed on both paths: after a normal return, and before an exception from
    // verify_msg is passed on.
    Rsa_key key;
    load_key(&key, QFile::encodeName(keyFile).constData());
    bool valid = false;
    try {
        // verify_msg hashes the message itself; the signature is taken by value because it is
        // passed as a non-const pointer.
        valid = verify_msg(&key, reinterpret_cast<const unsigned char*>(message.constData()), message.size(),
                           reinterpret_cast<unsigned char*>(signature.data()), signature.size());
    } catch (...) {
        rsa_free(&key);
        throw;
    }
    rsa_free(&key);
    return valid;
}

} // namespace

class TestOpensslInterop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void corvelaSignSignatureVerifiesWithOpenssl();
    void opensslSignatureWithOurPrivateKeyVerifies();
    void opensslKeysOfEverySupportedSizeVerify_data();
    void opensslKeysOfEverySupportedSizeVerify();

private:
    // Every file of the case lives in the one temporary directory, so the tests share the keys and
    // files written in initTestCase.
    QString path(const QString& name) const { return dir.filePath(name); }
    // OpenSSL's SHA-1 of a file, as the input to pkeyutl.
    void digest(const QString& file, const QString& digestFile);

    QTemporaryDir dir;
    // changed.ini holds these bytes plus one trailing "x", which is enough to make a signature
    // fail.
    QByteArray release = "[bin]\nclient=0cc175b9c0f1b6a831c399e269772661\n[delete]\nold.so=1\n";
};

void TestOpensslInterop::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty(),
             "openssl is missing: run scripts/setup.sh");
    // Must come before any rsautils call; keygen then writes the private and public key files that
    // the later tests read.
    crypt_init();
    QCOMPARE(corvelaSign({"keygen", path("private.key"), path("public.key")}).status, 0);
    QVERIFY(TestFiles::writeFile(path("release.ini"), release));
    QVERIFY(TestFiles::writeFile(path("changed.ini"), release + "x"));
}

void TestOpensslInterop::digest(const QString& file, const QString& digestFile)
{
    const Run run = openssl({"dgst", "-sha1", "-binary", "-out", digestFile, file});
    QVERIFY2(run.status == 0, qPrintable(run.output));
}

void TestOpensslInterop::corvelaSignSignatureVerifiesWithOpenssl()
{
    // Writes release.ini.sig beside the signed file, which the verification below reads.
    QCOMPARE(corvelaSign({"sign", path("private.key"), path("release.ini")}).status, 0);
    // The public key file is padded behind its DER; leadingDer trims it to the PKCS #1
    // RSAPublicKey, which OpenSSL then converts to PEM.
    QVERIFY(TestFiles::writeFile(path("public.der"), leadingDer(TestFiles::readFile(path("public.key")))));
    Run run = openssl({"rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", path("public.der"), "-pubout", "-out",
                       path("public.pem")});
    QVERIFY2(run.status == 0, qPrintable(run.output));

    // pkeyutl signs and verifies a digest that is already computed, so the SHA-1 is made first.
    digest(path("release.ini"), path("release.dgst"));
    const QStringList verify = QStringList{"pkeyutl", "-verify", "-pubin", "-inkey", path("public.pem"),
                                           "-sigfile", path("release.ini.sig"), "-in"};
    run = openssl(verify + QStringList{path("release.dgst")} + PSS_OPTIONS);
    QVERIFY2(run.status == 0 && run.output.contains(QStringLiteral("Signature Verified Successfully")),
             qPrintable(run.output));

    // The same signature over another file is refused, so the check above can fail.
    digest(path("changed.ini"), path("changed.dgst"));
    run = openssl(verify + QStringList{path("changed.dgst")} + PSS_OPTIONS);
    QVERIFY2(run.status != 0, qPrintable(run.output));
}

void TestOpensslInterop::opensslSignatureWithOurPrivateKeyVerifies()
{
    // Our private key file starts with a PKCS #1 RSAPrivateKey in DER.
    QVERIFY(TestFiles::writeFile(path("private.der"), leadingDer(TestFiles::readFile(path("private.key")))));
    digest(path("release.ini"), path("release.dgst"));
    const Run run = openssl(QStringList{"pkeyutl", "-sign", "-keyform", "DER", "-inkey", path("private.der"), "-in",
                                        path("release.dgst"), "-out", path("openssl.sig")}
                            + PSS_OPTIONS);
    QVERIFY2(run.status == 0, qPrintable(run.output));
    const QByteArray signature = TestFiles::readFile(path("openssl.sig"));
    // A PSS signature is as long as the modulus, so 128 bytes means the key from keygen has 1024
    // bits.
    QCOMPARE(signature.size(), 128);

    QVERIFY(verifyWithKeyFile(path("public.key"), release, signature));
    QVERIFY(!verifyWithKeyFile(path("public.key"), release + "x", signature));
    // And the signing tool's own check agrees.
    QVERIFY(TestFiles::writeFile(path("copy.ini"), release));
    QVERIFY(TestFiles::writeFile(path("copy.ini.sig"), signature));
    // verify finds copy.ini.sig beside copy.ini, as sign wrote it.
    QCOMPARE(corvelaSign({"verify", path("public.key"), path("copy.ini")}).status, 0);
}

// Key files hold public keys of any size that the big-number provider handles, up to 4096 bits.
// The 4096-bit key is a fixture: generating one takes OpenSSL seconds.
void TestOpensslInterop::opensslKeysOfEverySupportedSizeVerify_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<QString>("fixture");
    QTest::newRow("1024 bits") << 1024 << QString();
    QTest::newRow("2048 bits") << 2048 << QString();
    QTest::newRow("4096 bits") << 4096 << TestPaths::sourceDir() + "/tests/integration/data/test-rsa4096.pem";
}

void TestOpensslInterop::opensslKeysOfEverySupportedSizeVerify()
{
    QFETCH(int, bits);
    QFETCH(QString, fixture);
    // An empty fixture means the key is generated here; only the 4096-bit row reads a stored PEM.
    QString pem = fixture;
    Run run;
    if (pem.isEmpty()) {
        pem = path(QStringLiteral("k%1.pem").arg(bits));
        run = openssl({"genrsa", "-out", pem, QString::number(bits)});
        QVERIFY2(run.status == 0, qPrintable(run.output));
    }
    const QString der = path(QStringLiteral("k%1.der").arg(bits));
    // Extracts only the public key, as a PKCS #1 RSAPublicKey in DER, the layout key files start
    // with.
    run = openssl({"rsa", "-in", pem, "-RSAPublicKey_out", "-outform", "DER", "-out", der});
    QVERIFY2(run.status == 0, qPrintable(run.output));
    QByteArray keyFile = TestFiles::readFile(der);
    // The DER must fit into a key file; the rest is filled with zero bytes up to the fixed size.
    QVERIFY(keyFile.size() <= int(KEY_FILE_SIZE));
    keyFile.resize(int(KEY_FILE_SIZE), '\0');
    const QString keyPath = path(QStringLiteral("k%1.key").arg(bits));
    QVERIFY(TestFiles::writeFile(keyPath, keyFile));

    digest(path("release.ini"), path("release.dgst"));
    const QString signature = path(QStringLiteral("k%1.sig").arg(bits));
    run = openssl(QStringList{"pkeyutl", "-sign", "-inkey", pem, "-in", path("release.dgst"), "-out", signature}
                  + PSS_OPTIONS);
    QVERIFY2(run.status == 0, qPrintable(run.output));
    // The signature length follows the key size: 1024, 2048 and 4096 bits give 128, 256 and 512
    // bytes.
    QCOMPARE(TestFiles::readFile(signature).size(), bits / 8);
    QVERIFY(verifyWithKeyFile(keyPath, release, TestFiles::readFile(signature)));
    QVERIFY(!verifyWithKeyFile(keyPath, release + "x", TestFiles::readFile(signature)));
}

QTEST_GUILESS_MAIN(TestOpensslInterop)
#include "tst_opensslinterop.moc"
