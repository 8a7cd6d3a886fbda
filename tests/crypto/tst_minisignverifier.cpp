// Reading and checking minisign's files: what the release tool signs and what minisign itself
// signs verify; every broken piece of a signature or key is refused for its own reason.

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sodium.h>

#include "crypto/minisignsigner.h"
#include "crypto/minisignverifier.h"
#include "support/testfiles.h"
#include "support/testpaths.h"

namespace {

// The product file every signature here covers; the altered-file rows change its 150000 and drop
// its last byte.
const QByteArray content = QByteArrayLiteral("[client]\nbin/voice=0123456789abcdef0123456789abcdef::150000\n");
// The trusted comment is in the release tool's own format. The broken-input rows edit its
// version=7 to prove that the comment is covered by the second, global signature.
const QByteArray comment = QByteArrayLiteral("corvela-release type=client_linux_amd64 version=7 time=1700000000");

QString keyPath(const char* name)
{
    // Key files are read from the source tree's keys directory, so the tests use the shipped
    // development pair.
    return TestPaths::sourceDir() + QStringLiteral("/keys/") + QLatin1String(name);
}

// Splits on newlines and drops the last piece, which is the empty one after a final newline:
// "a\nb\n" splits into "a", "b", "" and yields "a", "b". Text without a final newline loses its
// real last line.
QList<QByteArray> linesOf(const QByteArray& text)
{
    QList<QByteArray> lines = text.split('\n');
    lines.removeLast();
    return lines;
}

QByteArray joined(const QList<QByteArray>& lines)
{
    // Inverse of linesOf for text that ended in a newline: the join leaves out the final newline,
    // so it is appended again.
    return lines.join('\n') + '\n';
}

// The signature file with the binary of its second line replaced by edit's result.
QByteArray withSignatureBytes(const QByteArray& text, const std::function<void(QByteArray&)>& edit)
{
    QList<QByteArray> lines = linesOf(text);
    QByteArray bytes = QByteArray::fromBase64(lines[1]);
    edit(bytes);
    // Re-encoding after the edit keeps the line valid base64, so a row fails on the bytes
    // themselves and not on their encoding.
    lines[1] = bytes.toBase64();
    return joined(lines);
}

QByteArray withLine(const QByteArray& text, int index, const QByteArray& line)
{
    // Replaces one whole line, which is how rows corrupt base64 or drop a prefix without touching
    // the other lines.
    QList<QByteArray> lines = linesOf(text);
    lines[index] = line;
    return joined(lines);
}

}

// Each slot parses with MinisignVerifier::parsePublicKey and parseSignature, then asks verify for
// a verdict, using the development key pair from the source tree.
class TestMinisignVerifier : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void ownSignatureVerifies();
    void legacySignatureVerifies();
    void minisignsSignatureVerifies();
    void minisignAcceptsOwnSignature();
    void brokenInputsAreRefused_data();
    void brokenInputsAreRefused();
    void keyIdReadsAsMinisignPrintsIt();

private:
    QByteArray publicKey;
    QByteArray signature; // of content, made with the development key
    // Loaded once in initTestCase; it makes the shared signature and, through its own file format,
    // the legacy test's key bytes.
    MinisignSigner signer;
};

void TestMinisignVerifier::initTestCase()
{
    publicKey = TestFiles::readFile(keyPath("dev-ed25519-public.key"));
    QVERIFY(!publicKey.isEmpty());
    QString error;
    // An empty QByteArray is passed as the password, so the development secret key must load
    // without one.
    QVERIFY2(signer.load(TestFiles::readFile(keyPath("dev-ed25519-secret.key")), QByteArray(), &error),
             qPrintable(error));
    // Signing once here lets every slot and every data row share one signature of content.
    signature = signer.sign(content, comment);
    // The legacy test calls libsodium's crypto_sign_detached directly, so the library is
    // initialised before any slot runs.
    QVERIFY(sodium_init() >= 0);
}

void TestMinisignVerifier::ownSignatureVerifies()
{
    MinisignVerifier::PublicKey key;
    MinisignVerifier::Signature parsed;
    QString error;
    QVERIFY2(MinisignVerifier::parsePublicKey(publicKey, &key, &error), qPrintable(error));
    QVERIFY2(MinisignVerifier::parseSignature(signature, &parsed, &error), qPrintable(error));
    // "ED" is the prehashed label; the legacy test below contrasts it with "Ed".
    QCOMPARE(parsed.algorithm, QByteArray("ED"));
    QCOMPARE(parsed.trustedComment, comment);
    QCOMPARE(MinisignVerifier::verify(key, content, parsed, &error), MinisignVerifier::Valid);
}

void TestMinisignVerifier::legacySignatureVerifies()
{
    // "Ed": the file itself is signed, not its digest; minisign still verifies such files.
    QByteArray secret = QByteArray::fromBase64(linesOf(TestFiles::readFile(keyPath("dev-ed25519-secret.key")))[1]);
    // The secret key's binary is sliced by position: 8 bytes from offset 54 are used as the key id
    // and the 64 bytes from offset 62 as the Ed25519 signing key.
    const QByteArray keyId = secret.mid(54, 8);
    const QByteArray sk = secret.mid(62, 64);
    QByteArray sig(64, '\0');
    // Legacy signing covers content itself, not a hash of it.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(content.constData()), content.size(),
                         reinterpret_cast<const unsigned char*>(sk.constData()));
    QByteArray global(64, '\0');
    // The global signature covers the file's signature bytes followed by the trusted comment text,
    // so changing either one breaks it.
    const QByteArray globalMessage = sig + comment;
    crypto_sign_detached(reinterpret_cast<unsigned char*>(global.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(globalMessage.constData()), globalMessage.size(),
                         reinterpret_cast<const unsigned char*>(sk.constData()));
    // Builds the four lines by hand: untrusted comment, base64 of 2 + 8 + 64 = 74 bytes (label,
    // key id, signature), trusted comment, and the global signature.
    const QByteArray text = "untrusted comment: legacy\n" + (QByteArray("Ed") + keyId + sig).toBase64()
                            + "\ntrusted comment: " + comment + '\n' + global.toBase64() + '\n';

    MinisignVerifier::PublicKey key;
    MinisignVerifier::Signature parsed;
    QString error;
    QVERIFY(MinisignVerifier::parsePublicKey(publicKey, &key, &error));
    QVERIFY2(MinisignVerifier::parseSignature(text, &parsed, &error), qPrintable(error));
    QCOMPARE(MinisignVerifier::verify(key, content, parsed, &error), MinisignVerifier::Valid);
    // The same bytes under the prehashed label are another signature, and a wrong one.
    parsed.algorithm = "ED";
    QCOMPARE(MinisignVerifier::verify(key, content, parsed, &error), MinisignVerifier::BadSignature);
}

void TestMinisignVerifier::minisignsSignatureVerifies()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath("client_linux_amd64.ini");
    QVERIFY(TestFiles::writeFile(file, content));
    QProcess minisign;
    // -S signs with the -s secret key, -m names the file and -t sets the trusted comment; minisign
    // writes its result to file + ".minisig", which is read below.
    minisign.start(QStringLiteral("minisign"), { "-S", "-s", keyPath("dev-ed25519-secret.key"), "-m", file, "-t",
                                                 QString::fromLatin1(comment) });
    // Closing stdin means minisign gets end of input at once if it reads standard input, instead
    // of blocking until the 30 s wait runs out.
    minisign.closeWriteChannel();
    // A timeout or a non-zero exit fails the test and shows minisign's stderr.
    QVERIFY2(minisign.waitForFinished(30000) && minisign.exitCode() == 0, minisign.readAllStandardError().constData());

    MinisignVerifier::PublicKey key;
    MinisignVerifier::Signature parsed;
    QString error;
    QVERIFY(MinisignVerifier::parsePublicKey(publicKey, &key, &error));
    QVERIFY2(MinisignVerifier::parseSignature(TestFiles::readFile(file + ".minisig"), &parsed, &error),
             qPrintable(error));
    QCOMPARE(parsed.trustedComment, comment);
    QCOMPARE(MinisignVerifier::verify(key, content, parsed, &error), MinisignVerifier::Valid);
    // One appended byte is enough to turn the verdict from Valid to BadSignature.
    QCOMPARE(MinisignVerifier::verify(key, content + "x", parsed, &error), MinisignVerifier::BadSignature);
}

void TestMinisignVerifier::minisignAcceptsOwnSignature()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath("client_linux_amd64.ini");
    QVERIFY(TestFiles::writeFile(file, content));
    // minisign -V looks for the signature at the file's name plus ".minisig" when none is given.
    QVERIFY(TestFiles::writeFile(file + ".minisig", signature));
    QProcess minisign;
    minisign.start(QStringLiteral("minisign"), { "-V", "-p", keyPath("dev-ed25519-public.key"), "-m", file });
    QVERIFY(minisign.waitForFinished(30000));
    const QByteArray out = minisign.readAllStandardOutput() + minisign.readAllStandardError();
    QVERIFY2(minisign.exitCode() == 0, out.constData());
    // minisign prints the trusted comment only after it has checked the signature, so seeing it
    // shows the comment was accepted.
    QVERIFY2(out.contains("Trusted comment: " + comment), out.constData());

    // And refuses it once the file has changed: the check above is a real one.
    QVERIFY(TestFiles::writeFile(file, content + "x"));
    // The same QProcess is reused; the previous run has already finished.
    minisign.start(QStringLiteral("minisign"), { "-V", "-p", keyPath("dev-ed25519-public.key"), "-m", file });
    QVERIFY(minisign.waitForFinished(30000));
    QVERIFY(minisign.exitCode() != 0);
}

// Where each broken input must stop: reading the key, reading the signature, or the verdict.
enum Stop { KeyRefused, SignatureRefused, OtherKey, BadSignature };

// Each row names the first stage that must refuse, as a Stop stored as int, and a piece of text
// that the error must contain.
void TestMinisignVerifier::brokenInputsAreRefused_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("signatureText");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("stop");
    QTest::addColumn<QString>("reason");

    const QByteArray sigLine = linesOf(signature)[1];
    const QByteArray globalLine = linesOf(signature)[3];
    const QByteArray keyLine = linesOf(publicKey)[1];

    // Character 21 of the key's base64 is replaced with '*', which is not in the base64 alphabet.
    QTest::newRow("bad base64 in the key") << "untrusted comment: k\n" + keyLine.left(20) + "*" + keyLine.mid(21) + "\n"
                                           << signature << content << int(KeyRefused) << "not a minisign public key";
    // 2 + 39 = 41 bytes and, in the next row, 2 + 41 = 43: one byte either side of the 42 that the
    // label and 40 bytes make. Neither row has a comment line.
    QTest::newRow("key too short") << (QByteArray("Ed") + QByteArray(39, 'k')).toBase64() << signature << content
                                   << int(KeyRefused) << "not a minisign public key";
    QTest::newRow("key too long") << (QByteArray("Ed") + QByteArray(41, 'k')).toBase64() << signature << content
                                  << int(KeyRefused) << "not a minisign public key";
    // The key keeps its id and bytes but carries the label "Ex", so the refusal names the
    // algorithm rather than the format.
    QTest::newRow("key of another algorithm")
        << "untrusted comment: k\n" + (QByteArray("Ex") + QByteArray::fromBase64(keyLine).mid(2)).toBase64() + "\n"
        << signature << content << int(KeyRefused) << "not an Ed25519 public key";
    QTest::newRow("secret key given as key") << TestFiles::readFile(keyPath("dev-ed25519-secret.key")) << signature
                                             << content << int(KeyRefused) << "not a minisign public key";

    // Character 30 of the signature line becomes '!', so the line no longer decodes.
    QTest::newRow("bad base64 in the signature") << publicKey << withLine(signature, 1, sigLine.left(30) + "!" + sigLine.mid(31))
                                                 << content << int(SignatureRefused) << "signature line is not base64";
    // Chopping one byte or appending one moves the binary off the 74 bytes the verifier expects.
    QTest::newRow("signature too short")
        << publicKey << withSignatureBytes(signature, [](QByteArray& b) { b.chop(1); }) << content
        << int(SignatureRefused) << "signature line is not base64 of 74 bytes";
    QTest::newRow("signature too long")
        << publicKey << withSignatureBytes(signature, [](QByteArray& b) { b.append('\0'); }) << content
        << int(SignatureRefused) << "signature line is not base64 of 74 bytes";
    QTest::newRow("bad base64 in the comment's signature")
        << publicKey << withLine(signature, 3, globalLine.left(10) + "#" + globalLine.mid(11)) << content
        << int(SignatureRefused) << "trusted comment's signature is not base64";
    // 63 bytes instead of 64 is refused with the same message as undecodable base64.
    QTest::newRow("comment's signature too short")
        << publicKey << withLine(signature, 3, QByteArray::fromBase64(globalLine).left(63).toBase64()) << content
        << int(SignatureRefused) << "trusted comment's signature is not base64";
    // Byte 1 is the second label letter; "EX" is neither "ED" nor "Ed".
    QTest::newRow("unknown algorithm")
        << publicKey << withSignatureBytes(signature, [](QByteArray& b) { b[1] = 'X'; }) << content
        << int(SignatureRefused) << "unknown signature algorithm";
    // Keeps only the untrusted comment and the signature line.
    QTest::newRow("no trusted comment line")
        << publicKey << joined(linesOf(signature).mid(0, 2)) << content << int(SignatureRefused)
        << "not a minisign signature file";
    // The trusted comment line must start with "trusted comment: "; without that prefix the file
    // is not recognised at all.
    QTest::newRow("trusted comment without its prefix")
        << publicKey << withLine(signature, 2, comment) << content << int(SignatureRefused)
        << "not a minisign signature file";
    QTest::newRow("empty file") << publicKey << QByteArray() << content << int(SignatureRefused)
                                << "not a minisign signature file";

    // Flipping the low bit of byte 2, the first key id byte, makes the id differ from the key's.
    // Verify reports OtherKey before it checks any signature.
    QTest::newRow("other key id")
        << publicKey << withSignatureBytes(signature, [](QByteArray& b) { b[2] = char(b.at(2) ^ 1); }) << content
        << int(OtherKey) << "made with another key";
    // The trusted comment changes, but the global signature still covers the old text.
    QTest::newRow("altered trusted comment")
        << publicKey << withLine(signature, 2, "trusted comment: " + QByteArray(comment).replace("version=7", "version=8"))
        << content << int(BadSignature) << "trusted comment does not match";
    // Byte 40 lies inside the 64 signature bytes that follow the 2-byte label and 8-byte key id.
    QTest::newRow("altered signature")
        << publicKey << withSignatureBytes(signature, [](QByteArray& b) { b[40] = char(b.at(40) ^ 0x10); }) << content
        << int(BadSignature) << "does not match the file";
    QTest::newRow("altered file") << publicKey << signature << QByteArray(content).replace("150000", "150001")
                                  << int(BadSignature) << "does not match the file";
    QTest::newRow("truncated file") << publicKey << signature << content.left(content.size() - 1)
                                    << int(BadSignature) << "does not match the file";
    // Relabelling as "Ed" makes the verifier check the signature against the raw file, which the
    // prehashed bytes were never made for.
    QTest::newRow("legacy label on a prehashed signature")
        << publicKey << withSignatureBytes(signature, [](QByteArray& b) { b[1] = 'd'; }) << content
        << int(BadSignature) << "does not match the file";

    // Another key pair that claims the development key's id: the id is no proof.
    MinisignSigner other;
    QString error;
    // A fresh key pair; its key id is then overwritten with the development key's id taken from
    // bytes 2..9 of the public key line.
    QVERIFY(other.generate(&error));
    const QByteArray forged = withSignatureBytes(other.sign(content, comment), [this](QByteArray& b) {
        b.replace(2, 8, QByteArray::fromBase64(linesOf(publicKey)[1]).mid(2, 8));
    });
    // With the id matching, the key id check passes and only the signature check can refuse, so
    // the expected verdict is BadSignature, not OtherKey.
    QTest::newRow("other key with a forged key id") << publicKey << forged << content << int(BadSignature)
                                                    << "does not match the file";
}

// Runs the stages in order. Each stage must succeed exactly when the row's stop lies beyond it,
// and the first stage that refuses must name the row's reason in error.
void TestMinisignVerifier::brokenInputsAreRefused()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, signatureText);
    QFETCH(QByteArray, file);
    QFETCH(int, stop);
    QFETCH(QString, reason);

    MinisignVerifier::PublicKey parsedKey;
    MinisignVerifier::Signature parsed;
    QString error;
    const bool keyRead = MinisignVerifier::parsePublicKey(key, &parsedKey, &error);
    QCOMPARE(keyRead, stop != KeyRefused);
    if (!keyRead) {
        QVERIFY2(error.contains(reason), qPrintable(error));
        return;
    }
    const bool signatureRead = MinisignVerifier::parseSignature(signatureText, &parsed, &error);
    QCOMPARE(signatureRead, stop != SignatureRefused);
    if (!signatureRead) {
        QVERIFY2(error.contains(reason), qPrintable(error));
        return;
    }
    const MinisignVerifier::Verdict verdict = MinisignVerifier::verify(parsedKey, file, parsed, &error);
    // Only OtherKey and BadSignature remain once both files have been read; every row that gets
    // this far expects one of them.
    QCOMPARE(verdict, stop == OtherKey ? MinisignVerifier::OtherKey : MinisignVerifier::BadSignature);
    QVERIFY2(error.contains(reason), qPrintable(error));
}

void TestMinisignVerifier::keyIdReadsAsMinisignPrintsIt()
{
    // minisign names the key in the public key file's comment.
    const QByteArray commentLine = linesOf(publicKey)[0];
    MinisignVerifier::PublicKey key;
    QString error;
    QVERIFY(MinisignVerifier::parsePublicKey(publicKey, &key, &error));
    // keyIdText must render the id exactly as minisign writes it after "minisign public key " in
    // the key file's first line.
    QCOMPARE(commentLine, "untrusted comment: minisign public key " + MinisignVerifier::keyIdText(key.keyId).toLatin1());
}

QTEST_GUILESS_MAIN(TestMinisignVerifier)
#include "tst_minisignverifier.moc"
