// The vendor side of minisign's format: secret key files as minisign writes them (unencrypted and
// encrypted), key pairs of our own that minisign reads, and damaged keys refused.

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sodium.h>

#include "crypto/minisignsigner.h"
#include "crypto/minisignverifier.h"
#include "support/testfiles.h"
#include "support/testpaths.h"

namespace {

// content is the message signed in every test. comment is passed both to sign() and to minisign -t
// as the trusted comment.
const QByteArray content = QByteArrayLiteral("some release bytes\n");
const QByteArray comment = QByteArrayLiteral("corvela-release type=t version=3 time=1");

QByteArray developmentSecretKey()
{
    return TestFiles::readFile(TestPaths::sourceDir() + QStringLiteral("/keys/dev-ed25519-secret.key"));
}

QByteArray keyBody(const QByteArray& keyFile)
{
    // Decodes the second line of a key file from base64; lines are split on '\n' only.
    return QByteArray::fromBase64(keyFile.split('\n').value(1));
}

QByteArray keyFileOf(const QByteArray& body)
{
    // Wraps a raw body in the two-line form the loaders read: a comment line, then base64.
    return "untrusted comment: test key\n" + body.toBase64() + '\n';
}

void littleEndian64(QByteArray& data, int at, quint64 value)
{
    // Writes value least significant byte first into the 8 bytes starting at at; for example,
    // 0x0102 gives 02 01 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i, value >>= 8)
        data[at + i] = char(value & 0xff);
}

// The development key encrypted as minisign does it, with the smallest scrypt limits so the test
// stays cheap: key id, secret key and checksum XORed with the scrypt stream of the password.
QByteArray encryptedKeyFile(const QByteArray& password)
{
    QByteArray body = keyBody(developmentSecretKey());
    // Bytes 2..3 name the key derivation. "Sc" selects scrypt; the damaged-key rows show that "Ar"
    // is refused as unknown.
    body.replace(2, 2, "Sc");
    QByteArray salt(32, '\0');
    randombytes_buf(salt.data(), salt.size());
    // A fresh random salt at bytes 6..37 makes each encrypted file different, even for the same
    // password.
    body.replace(6, 32, salt);
    const quint64 ops = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE;
    const quint64 mem = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE;
    // The limits are stored little-endian at 38..45 and 46..53. The same values are then passed to
    // the KDF below, so loader and writer agree.
    littleEndian64(body, 38, ops);
    littleEndian64(body, 46, mem);
    // minisign 0.11 leaves the checksum of an unencrypted key empty; an encrypted one carries it.
    const QByteArray sumInput = QByteArray("Ed") + body.mid(54, 72);
    QByteArray sum(32, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(sum.data()), 32,
                       reinterpret_cast<const unsigned char*>(sumInput.constData()), sumInput.size(), nullptr, 0);
    // The checksum is stored before encryption, so it gets encrypted together with the key.
    body.replace(126, 32, sum);
    // The 104 stream bytes cover body bytes 54..157: the key id, secret key and checksum.
    QByteArray stream(104, '\0');
    if (crypto_pwhash_scryptsalsa208sha256(reinterpret_cast<unsigned char*>(stream.data()), 104, password.constData(),
                                           password.size(), reinterpret_cast<const unsigned char*>(salt.constData()),
                                           ops, mem) != 0)
        return QByteArray();
    for (int i = 0; i < 104; ++i)
        body[54 + i] = char(body.at(54 + i) ^ stream.at(i));
    return keyFileOf(body);
}

bool verifies(const MinisignSigner& signer, const QByteArray& publicKey)
{
    MinisignVerifier::PublicKey key;
    MinisignVerifier::Signature signature;
    QString error;
    // Parsing, signing and verifying run as one chain that stops at the first failing step. error
    // holds that step's reason but is not returned.
    return MinisignVerifier::parsePublicKey(publicKey, &key, &error)
           && MinisignVerifier::parseSignature(signer.sign(content, comment), &signature, &error)
           && MinisignVerifier::verify(key, content, signature, &error) == MinisignVerifier::Valid;
}

}

class TestMinisignSigner : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readsMinisignsUnencryptedKey();
    void readsEncryptedKey();
    void damagedKeysAreRefused_data();
    void damagedKeysAreRefused();
    void ownKeyPairWorksWithMinisign();
};

void TestMinisignSigner::initTestCase()
{
    QVERIFY(sodium_init() >= 0);
    // Every test depends on the development secret key file, so an empty read fails here first.
    QVERIFY(!developmentSecretKey().isEmpty());
}

void TestMinisignSigner::readsMinisignsUnencryptedKey()
{
    MinisignSigner signer;
    QString error;
    QVERIFY(!MinisignSigner::isEncrypted(developmentSecretKey()));
    QVERIFY2(signer.load(developmentSecretKey(), QByteArray(), &error), qPrintable(error));
    const QByteArray publicKey =
        TestFiles::readFile(TestPaths::sourceDir() + QStringLiteral("/keys/dev-ed25519-public.key"));
    // The public key file rebuilt from the secret key must equal the stored file byte for byte.
    QCOMPARE(signer.publicKeyFile(), publicKey);
    QVERIFY(verifies(signer, publicKey));
}

void TestMinisignSigner::readsEncryptedKey()
{
    const QByteArray encrypted = encryptedKeyFile("correct horse");
    QVERIFY(!encrypted.isEmpty());
    QVERIFY(MinisignSigner::isEncrypted(encrypted));
    MinisignSigner signer;
    QString error;
    // A wrong password must fail with its own reason and leave the signer unloaded; the right
    // password still loads afterwards.
    QVERIFY(!signer.load(encrypted, "wrong horse", &error));
    QVERIFY2(error.contains("wrong password"), qPrintable(error));
    QVERIFY(!signer.isLoaded());
    QVERIFY2(signer.load(encrypted, "correct horse", &error), qPrintable(error));
    QVERIFY(verifies(signer, TestFiles::readFile(TestPaths::sourceDir() + QStringLiteral("/keys/dev-ed25519-public.key"))));
}

void TestMinisignSigner::damagedKeysAreRefused_data()
{
    QTest::addColumn<QByteArray>("keyFile");
    QTest::addColumn<QString>("reason");

    // Offsets into the 158-byte body: 70 falls in the seed, 120 in the public half of the secret
    // key, and 150 in the checksum at 126..157.
    const QByteArray body = keyBody(developmentSecretKey());
    QByteArray flippedSecret = body;
    flippedSecret[70] = char(flippedSecret.at(70) ^ 1);
    QByteArray flippedPublicHalf = body;
    flippedPublicHalf[120] = char(flippedPublicHalf.at(120) ^ 1);
    QByteArray badChecksum = body;
    badChecksum[150] = 1;
    QByteArray otherKdf = body;
    otherKdf.replace(2, 2, "Ar");
    QByteArray otherAlgorithm = body;
    // Bytes 0..1 name the signature algorithm; "Ex" is not one the loader accepts.
    otherAlgorithm.replace(0, 2, "Ex");

    QTest::newRow("seed altered") << keyFileOf(flippedSecret) << "damaged";
    QTest::newRow("public half altered") << keyFileOf(flippedPublicHalf) << "public half does not belong";
    QTest::newRow("checksum altered") << keyFileOf(badChecksum) << "damaged";
    QTest::newRow("unknown key derivation") << keyFileOf(otherKdf) << "unknown key derivation";
    QTest::newRow("other algorithm") << keyFileOf(otherAlgorithm) << "not a minisign secret key";
    // 157 bytes, one short of the full body.
    QTest::newRow("too short") << keyFileOf(body.left(157)) << "not a minisign secret key";
    // '*' is outside the base64 alphabet.
    QTest::newRow("bad base64") << QByteArray("untrusted comment: k\nRWQ*AAA\n") << "not a minisign secret key";
    // A public key file has the same two-line form but not the secret-key layout.
    QTest::newRow("public key given")
        << TestFiles::readFile(TestPaths::sourceDir() + QStringLiteral("/keys/dev-ed25519-public.key"))
        << "not a minisign secret key";
}

void TestMinisignSigner::damagedKeysAreRefused()
{
    QFETCH(QByteArray, keyFile);
    QFETCH(QString, reason);
    MinisignSigner signer;
    QString error;
    QVERIFY(!signer.load(keyFile, QByteArray(), &error));
    QVERIFY(!signer.isLoaded());
    // The reason only has to appear somewhere inside the error text.
    QVERIFY2(error.contains(reason), qPrintable(error));
}

void TestMinisignSigner::ownKeyPairWorksWithMinisign()
{
    MinisignSigner made;
    QString error;
    QVERIFY(made.generate(&error));
    // The secret key file reads back, with a checksum that holds.
    MinisignSigner reread;
    // Loading the generated secret file again tests its checksum, and must yield the same public
    // key as the generator.
    QVERIFY2(reread.load(made.secretKeyFile(), QByteArray(), &error), qPrintable(error));
    QCOMPARE(reread.publicKeyFile(), made.publicKeyFile());

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath("TYPE.ini");
    QVERIFY(TestFiles::writeFile(file, content));
    QVERIFY(TestFiles::writeFile(file + ".minisig", reread.sign(content, comment)));
    QVERIFY(TestFiles::writeFile(dir.filePath("key.pub"), made.publicKeyFile()));
    QVERIFY(TestFiles::writeFile(dir.filePath("key.sec"), made.secretKeyFile()));
    QProcess minisign;
    // minisign must be on PATH. -V checks our signature on the file against our public key and
    // exits 0 only when it holds.
    minisign.start(QStringLiteral("minisign"), { "-V", "-p", dir.filePath("key.pub"), "-m", file });
    QVERIFY(minisign.waitForFinished(30000));
    QVERIFY2(minisign.exitCode() == 0, minisign.readAllStandardError().constData());

    // minisign signs with our secret key file too, and that verifies with our public key.
    QVERIFY(QFile::remove(file + ".minisig"));
    // The old .minisig was removed above, so the signature read below can only be the one minisign
    // writes now with our secret key.
    minisign.start(QStringLiteral("minisign"), { "-S", "-s", dir.filePath("key.sec"), "-m", file, "-t",
                                                 QString::fromLatin1(comment) });
    // Closing stdin means any read from it by minisign sees end of file at once instead of waiting
    // for the timeout.
    minisign.closeWriteChannel();
    QVERIFY(minisign.waitForFinished(30000));
    QVERIFY2(minisign.exitCode() == 0, minisign.readAllStandardError().constData());
    MinisignVerifier::PublicKey key;
    MinisignVerifier::Signature signature;
    QVERIFY(MinisignVerifier::parsePublicKey(made.publicKeyFile(), &key, &error));
    QVERIFY(MinisignVerifier::parseSignature(TestFiles::readFile(file + ".minisig"), &signature, &error));
    // Our verifier must accept minisign's signature made with our key pair.
    QCOMPARE(MinisignVerifier::verify(key, content, signature, &error), MinisignVerifier::Valid);
}

QTEST_GUILESS_MAIN(TestMinisignSigner)
#include "tst_minisignsigner.moc"
