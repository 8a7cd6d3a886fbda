// The configure-time check of CORVELA_PUBLIC_KEY_FILE: a build takes only a usable public key file.

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "support/testfiles.h"
#include "support/testpaths.h"

namespace {

// Builds DER length octets: one byte below 0x80, 0x81 plus one byte below 0x100, otherwise 0x82
// plus two big-endian bytes. For example, 129 gives 81 81 and 300 gives 82 01 2c.
QByteArray derLength(int length)
{
    if (length < 0x80)
        return QByteArray(1, char(length));
    if (length < 0x100)
        return QByteArray("\x81") + char(length);
    return QByteArray("\x82") + char(length >> 8) + char(length & 0xFF);
}

// Tag 0x02 (INTEGER), its length, then the value bytes exactly as given.
QByteArray derInteger(const QByteArray& value) { return '\x02' + derLength(value.size()) + value; }

// Tag 0x30 (SEQUENCE) wrapped around already-encoded content.
QByteArray derSequence(const QByteArray& content) { return '\x30' + derLength(content.size()) + content; }

// A public key of the given modulus size: a positive modulus with its top bit set, exponent 65537.
QByteArray publicKeyDer(int modulusBytes)
{
    QByteArray modulus(modulusBytes, '\x5b');
    modulus[0] = '\xc1';
    // The leading zero byte keeps the INTEGER non-negative, because 0xc1 has its top bit set; this
    // makes the encoded modulus one byte longer than modulusBytes.
    return derSequence(derInteger('\0' + modulus) + derInteger(QByteArray::fromHex("010001")));
}

QByteArray padded(QByteArray der)
{
    // Fills with zero bytes up to 2048, the exact size the script demands; longer input would be
    // cut to 2048.
    der.resize(2048, '\0');
    return der;
}

} // namespace

class TestEmbedPublicKey : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void keyFileIsChecked_data();
    void keyFileIsChecked();

private:
    QTemporaryDir dir;
};

void TestEmbedPublicKey::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY(!QStandardPaths::findExecutable(QStringLiteral("cmake")).isEmpty());
}

void TestEmbedPublicKey::keyFileIsChecked_data()
{
    QTest::addColumn<QByteArray>("content"); // null: the file does not exist
    QTest::addColumn<QString>("complaint");  // empty: the file is accepted

    const QString keys = TestPaths::sourceDir() + QStringLiteral("/keys/");
    QTest::newRow("development public key") << TestFiles::readFile(keys + "dev-public.key") << QString();
    // 128, 512 and 1024 modulus bytes mean 1024-, 4096- and 8192-bit moduli. The first two must be
    // accepted, while 64 and 1024 bytes are refused.
    QTest::newRow("1024-bit key") << padded(publicKeyDer(128)) << QString();
    QTest::newRow("4096-bit key") << padded(publicKeyDer(512)) << QString();
    QTest::newRow("missing file") << QByteArray() << "file not found";
    // For 128 bytes, the modulus INTEGER is 02 81 81 plus 129 bytes (132), the exponent is 02 03
    // 01 00 01 (5), and the header 30 81 89 brings the total to 140 bytes, the size the complaint
    // names.
    QTest::newRow("unpadded DER") << publicKeyDer(128) << "140 bytes; a key file has exactly 2048";
    QTest::newRow("zeros") << QByteArray(2048, '\0') << "no DER SEQUENCE at the start";
    QTest::newRow("development private key") << TestFiles::readFile(keys + "dev-private.key") << "this is a private key";
    QTest::newRow("512-bit key") << padded(publicKeyDer(64)) << "modulus of 64 bytes";
    QTest::newRow("8192-bit key") << padded(publicKeyDer(1024)) << "modulus of 1024 bytes";
    // Three INTEGERs inside the SEQUENCE instead of the two a public key holds.
    QTest::newRow("three integers")
        << padded(derSequence(derInteger(QByteArray(129, '\x11')) + derInteger("\x03") + derInteger("\x05")))
        << "expected the modulus and the exponent";
    QTest::newRow("sequence beyond the file") << padded(QByteArray::fromHex("3082ffff020101")) << "longer than the file";
    QTest::newRow("integer beyond the sequence") << padded(QByteArray::fromHex("3005020901020304")) << "inconsistent";
    QTest::newRow("octet string inside") << padded(QByteArray::fromHex("3006040100020103")) << "other than INTEGERs";
}

void TestEmbedPublicKey::keyFileIsChecked()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, complaint);
    const QString keyFile = dir.filePath(QStringLiteral("%1.key").arg(QTest::currentDataTag()));
    // Null content leaves the file absent. The size comparison makes sure the binary content was
    // written in full.
    if (!content.isNull()) {
        QFile file(keyFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
    }
    QProcess cmake;
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    cmake.start(QStringLiteral("cmake"), {"-DCORVELA_PUBLIC_KEY_FILE=" + keyFile, "-P",
                                          TestPaths::sourceDir() + "/crypto/embedpublickey.cmake"});
    // A 30-second limit keeps a hanging cmake from stalling the whole run.
    QVERIFY(cmake.waitForFinished(30000));
    // CMake breaks long messages across lines.
    const QString output = QString::fromLocal8Bit(cmake.readAll()).simplified();
    if (complaint.isEmpty()) {
        QVERIFY2(cmake.exitCode() == 0, qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("Key file is usable")), qPrintable(output));
    } else {
        QVERIFY2(cmake.exitCode() != 0, qPrintable(output));
        // A refusal must name the variable and the row's complaint, so an unrelated failure does
        // not count.
        QVERIFY2(output.contains(QStringLiteral("CORVELA_PUBLIC_KEY_FILE")) && output.contains(complaint),
                 qPrintable(output));
    }
}

QTEST_GUILESS_MAIN(TestEmbedPublicKey)
#include "tst_embedpublickey.moc"
