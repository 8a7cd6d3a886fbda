// The configure-time check of CORVELA_ED25519_PUBLIC_KEY_FILE: a build embeds only a minisign
// public key file, never a secret key or anything else.

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "support/testfiles.h"
#include "support/testpaths.h"

// Runs the key-vetting CMake script in script mode against one written file per row, then judges
// the exit code and the merged output.
class TestEmbedMinisignKey : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void keyFileIsChecked_data();
    void keyFileIsChecked();

private:
    QTemporaryDir dir;
};

void TestEmbedMinisignKey::initTestCase()
{
    QVERIFY(dir.isValid());
    // Every row starts cmake, so a missing cmake fails here once instead of in each row.
    QVERIFY(!QStandardPaths::findExecutable(QStringLiteral("cmake")).isEmpty());
}

void TestEmbedMinisignKey::keyFileIsChecked_data()
{
    QTest::addColumn<QByteArray>("content"); // null: the file does not exist
    QTest::addColumn<QString>("complaint");  // empty: the file is accepted

    const QString keys = TestPaths::sourceDir() + QStringLiteral("/keys/");
    const QByteArray publicKey = TestFiles::readFile(keys + "dev-ed25519-public.key");
    // value(1) is the second line, the base64 key line; if the file has no second line, value
    // returns an empty array instead of going out of range.
    const QByteArray keyLine = publicKey.split('\n').value(1);
    QTest::newRow("development public key") << publicKey << QString();
    QTest::newRow("base64 line alone") << keyLine + '\n' << QString();
    QTest::newRow("missing file") << QByteArray() << "file not found";
    QTest::newRow("secret key") << TestFiles::readFile(keys + "dev-ed25519-secret.key") << "a secret key file is longer";
    QTest::newRow("RSA public key") << TestFiles::readFile(keys + "dev-public.key") << "not a minisign public key";
    // Keeps a valid header line and only the first 40 base64 characters, so the length is the only
    // thing wrong.
    QTest::newRow("key cut short") << "untrusted comment: k\n" + keyLine.left(40) + '\n' << "40 base64 characters";
    // Replaces the character at index 20 with '#' and keeps the length unchanged.
    QTest::newRow("not base64") << "untrusted comment: k\n" + keyLine.left(20) + "#" + keyLine.mid(21) + '\n'
                                << "not a minisign public key";
    // Appends the key line a second time after the complete file.
    QTest::newRow("two key lines") << publicKey + keyLine + '\n' << "not a minisign public key";
}

void TestEmbedMinisignKey::keyFileIsChecked()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, complaint);
    const QString keyFile = dir.filePath(QStringLiteral("%1.pub").arg(QTest::currentDataTag()));
    // Null content leaves the file absent, for the missing-file row.
    if (!content.isNull())
        QVERIFY(TestFiles::writeFile(keyFile, content));
    QProcess cmake;
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    cmake.start(QStringLiteral("cmake"), { "-DCORVELA_ED25519_PUBLIC_KEY_FILE=" + keyFile, "-P",
                                           TestPaths::sourceDir() + "/crypto/embedminisignkey.cmake" });
    QVERIFY(cmake.waitForFinished(30000));
    // CMake breaks long messages across lines.
    const QString output = QString::fromLocal8Bit(cmake.readAll()).simplified();
    if (complaint.isEmpty()) {
        QVERIFY2(cmake.exitCode() == 0, qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("Ed25519 key file is usable")), qPrintable(output));
    } else {
        QVERIFY2(cmake.exitCode() != 0, qPrintable(output));
        // A refusal must name the variable and the row's own complaint, so a failure for some
        // other reason does not pass.
        QVERIFY2(output.contains(QStringLiteral("CORVELA_ED25519_PUBLIC_KEY_FILE")) && output.contains(complaint),
                 qPrintable(output));
    }
}

QTEST_GUILESS_MAIN(TestEmbedMinisignKey)
#include "tst_embedminisignkey.moc"
