// The second signature binds a file to its product type and version: only a valid signature whose
// trusted comment names exactly the type and version asked for passes, and each mismatch is named.

#include <QtTest>

#include "crypto/minisignsigner.h"
#include "crypto/releasesignature.h"
#include "support/testfiles.h"
#include "support/testpaths.h"

namespace {

// A minimal product file; its content never varies, since these tests are about the trusted
// comment.
const QByteArray content = QByteArrayLiteral("[client]\n");
// The type every check asks for; rows differ from it to be refused.
const QString type = QStringLiteral("client_linux_amd64");

}

class TestReleaseSignature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void toolsCommentNamesTypeAndVersion();
    void trustedCommentMustNameThisRelease_data();
    void trustedCommentMustNameThisRelease();
    void otherKeyAndMissingFileAreNamed();
    void testsBuildWithoutEd25519Key();

private:
    QByteArray publicKey;
    MinisignSigner signer;
};

void TestReleaseSignature::initTestCase()
{
    publicKey = TestFiles::readFile(TestPaths::sourceDir() + QStringLiteral("/keys/dev-ed25519-public.key"));
    QString error;
    // Loads the development secret key with an empty password; every signature in this file is
    // made with it unless another key is generated.
    QVERIFY2(signer.load(TestFiles::readFile(TestPaths::sourceDir() + QStringLiteral("/keys/dev-ed25519-secret.key")),
                         QByteArray(), &error),
             qPrintable(error));
}

void TestReleaseSignature::toolsCommentNamesTypeAndVersion()
{
    // trustedComment takes the type, the version and a time value and lays them out in the fixed
    // form compared below.
    const QByteArray comment = ReleaseSignature::trustedComment(type, 42, 1700000000);
    QCOMPARE(comment, QByteArray("corvela-release type=client_linux_amd64 version=42 time=1700000000"));
    // check returns a null QString when the signature is valid and the comment names the requested
    // type and version; any other result is an error message.
    QVERIFY(ReleaseSignature::check(publicKey, "f", content, signer.sign(content, comment), type, 42).isNull());
}

void TestReleaseSignature::trustedCommentMustNameThisRelease_data()
{
    QTest::addColumn<QByteArray>("comment");
    // A non-empty reason must appear in the error, along with the file name passed to check.
    QTest::addColumn<QString>("reason"); // empty: accepted

    QTest::newRow("as the tool writes it") << QByteArray("corvela-release type=client_linux_amd64 version=7 time=5") << "";
    // Word order and the leading "corvela-release" word do not matter; only the type= and version=
    // words are checked.
    QTest::newRow("words in another order") << QByteArray("time=5 version=7 type=client_linux_amd64") << "";
    QTest::newRow("other type") << QByteArray("corvela-release type=client_win32 version=7 time=5")
                                << "signed for type client_win32, this run asked for type client_linux_amd64";
    // The type must match as a whole; a longer name that starts with the requested type is
    // refused.
    QTest::newRow("type with a suffix") << QByteArray("corvela-release type=client_linux_amd64x version=7")
                                        << "signed for type client_linux_amd64x";
    QTest::newRow("other version") << QByteArray("corvela-release type=client_linux_amd64 version=6 time=5")
                                   << "signed for version 6, this run asked for version 7";
    // "07" is refused and quoted as written, so the version text must match exactly and not just
    // by numeric value.
    QTest::newRow("version with a leading zero") << QByteArray("corvela-release type=client_linux_amd64 version=07")
                                                 << "signed for version 07";
    QTest::newRow("no version") << QByteArray("corvela-release type=client_linux_amd64 time=5")
                                << "does not name one type and one version";
    QTest::newRow("no type") << QByteArray("corvela-release version=7") << "does not name one type and one version";
    // A repeated key is refused even when one of its values matches, so a comment cannot carry two
    // readings.
    QTest::newRow("version twice") << QByteArray("type=client_linux_amd64 version=7 version=8")
                                   << "does not name one type and one version";
    QTest::newRow("type twice") << QByteArray("type=client_win32 type=client_linux_amd64 version=7")
                                << "does not name one type and one version";
    // minisign's own comment format has neither word and is refused as not naming a release.
    QTest::newRow("minisign's default comment") << QByteArray("timestamp:1700000000\tfile:client_linux_amd64.ini")
                                                << "does not name one type and one version";
}

void TestReleaseSignature::trustedCommentMustNameThisRelease()
{
    QFETCH(QByteArray, comment);
    QFETCH(QString, reason);
    const QString result =
        ReleaseSignature::check(publicKey, QStringLiteral("/tmp/x/client_linux_amd64.ini"), content,
                                signer.sign(content, comment), type, 7);
    if (reason.isEmpty()) {
        QVERIFY2(result.isNull(), qPrintable(result));
    } else {
        QVERIFY2(result.contains(reason), qPrintable(result));
        QVERIFY2(result.contains("/tmp/x/client_linux_amd64.ini"), qPrintable(result));
    }
}

void TestReleaseSignature::otherKeyAndMissingFileAreNamed()
{
    MinisignSigner other;
    QString error;
    QVERIFY(other.generate(&error));
    const QByteArray comment = ReleaseSignature::trustedComment(type, 7, 1);
    // A key pair generated for this test signs a comment that is otherwise correct, so only the
    // key can cause the refusal.
    const QString result = ReleaseSignature::check(publicKey, "f", content, other.sign(content, comment), type, 7);
    QVERIFY2(result.contains("made with another key"), qPrintable(result));
    // The same signature passes with its own key: the refusal above is the key's.
    QVERIFY(ReleaseSignature::check(other.publicKeyFile(), "f", content, other.sign(content, comment), type, 7).isNull());
    // missing names the expected signature path, the file's path plus ".minisig".
    QVERIFY(ReleaseSignature::missing("/t/x.ini").contains("/t/x.ini.minisig is missing"));
}

void TestReleaseSignature::testsBuildWithoutEd25519Key()
{
    // The unit tests link the updater's default: no Ed25519 key, no second signature required.
    QVERIFY(!ReleaseSignature::required());
    // Without a public key argument, check uses the built-in key, which the test build leaves
    // unusable; the message must say so.
    const QString result = ReleaseSignature::check("f", content, signer.sign(content, "type=a version=1"), "a", 1);
    QVERIFY2(result.contains("built-in key is unusable"), qPrintable(result));
}

QTEST_GUILESS_MAIN(TestReleaseSignature)
#include "tst_releasesignature.moc"
