// Which verification key each updater binary embeds: the shipped one the configured key, the one the
// tests run the development key. A key's bytes appear in a binary exactly as its key file holds them.

#include <QFile>
#include <QtTest>

#include "crypto/publickey.h"
#include "support/testpaths.h"

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The DER part of a key file: what identifies the key even if the padding were laid out otherwise.
QByteArray derOf(QByteArray keyFile)
{
    while (keyFile.endsWith('\0'))
        keyFile.chop(1);
    return keyFile;
}

} // namespace

class TestShippedKey : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void binaryEmbedsItsKey_data();
    void binaryEmbedsItsKey();
    void testsLinkTheDevelopmentKey();
    void binaryEmbedsItsEd25519Key_data();
    void binaryEmbedsItsEd25519Key();

private:
    QByteArray configuredKey;
    QByteArray developmentKey;
};

void TestShippedKey::initTestCase()
{
    configuredKey = readAll(TestPaths::configuredKeyFile());
    developmentKey = readAll(TestPaths::developmentKeyFile());
    QCOMPARE(configuredKey.size(), int(KEY_FILE_SIZE));
    QCOMPARE(developmentKey.size(), int(KEY_FILE_SIZE));
}

void TestShippedKey::binaryEmbedsItsKey_data()
{
    QTest::addColumn<QString>("binary");
    QTest::addColumn<bool>("shipped"); // true: embeds the configured key; false: the development key

    QTest::newRow("shipped update") << TestPaths::shippedUpdateBinary() << true;
    QTest::newRow("update the tests run") << TestPaths::updateBinary() << false;
}

void TestShippedKey::binaryEmbedsItsKey()
{
    QFETCH(QString, binary);
    QFETCH(bool, shipped);
    const QByteArray program = readAll(binary);
    QVERIFY2(program.size() > int(KEY_FILE_SIZE), qPrintable(binary));

    const QByteArray expected = shipped ? configuredKey : developmentKey;
    const QByteArray other = shipped ? developmentKey : configuredKey;
    QCOMPARE(program.count(expected), qsizetype(1));
    if (other != expected)
        QVERIFY2(!program.contains(derOf(other)), "the binary also holds the other key");
}

void TestShippedKey::testsLinkTheDevelopmentKey()
{
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(PUBLIC_KEY), int(KEY_FILE_SIZE)), developmentKey);
}

void TestShippedKey::binaryEmbedsItsEd25519Key_data()
{
    QTest::addColumn<QString>("binary");
    QTest::addColumn<QString>("keyFile"); // empty: no Ed25519 key

    const QString configured = TestPaths::configuredEd25519KeyFile();
    QTest::newRow("shipped update") << TestPaths::shippedUpdateBinary() << configured;
    QTest::newRow("update the tests run") << TestPaths::updateBinary() << QString();
    QTest::newRow("update with the Ed25519 key")
        << TestPaths::edKeyUpdateBinary() << TestPaths::sourceDir() + QStringLiteral("/keys/dev-ed25519-public.key");
}

// The Ed25519 key is embedded as its file's text; the development one's base64 line identifies it.
void TestShippedKey::binaryEmbedsItsEd25519Key()
{
    QFETCH(QString, binary);
    QFETCH(QString, keyFile);
    const QByteArray program = readAll(binary);
    QVERIFY2(!program.isEmpty(), qPrintable(binary));
    const QByteArray developmentLine =
        readAll(TestPaths::sourceDir() + QStringLiteral("/keys/dev-ed25519-public.key")).split('\n').value(1);
    QVERIFY(developmentLine.startsWith("RW"));
    if (keyFile.isEmpty()) {
        QVERIFY(!program.contains(developmentLine));
        return;
    }
    const QByteArray key = readAll(keyFile);
    QVERIFY(!key.isEmpty());
    QCOMPARE(program.count(key), qsizetype(1));
    if (!key.contains(developmentLine))
        QVERIFY2(!program.contains(developmentLine), "the binary also holds the development Ed25519 key");
}

QTEST_GUILESS_MAIN(TestShippedKey)
#include "tst_shippedkey.moc"
