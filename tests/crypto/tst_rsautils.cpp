/*
 * Exercises the RSA helpers over libtomcrypt: crypt_init sets the math descriptor and the SHA-1
 * and sprng indices, then hash_msg, sign_msg and verify_msg work on 1024-bit keys. Keys are
 * exported as DER and moved through key files zero-padded to KEY_FILE_SIZE by save_key and
 * load_key. initTestCase must run crypt_init before any other call, and it creates one key pair
 * that the signature tests share. Every failure surfaces as a crypt_exception whose text starts
 * with the failing function's name or a file-open message, and the tests compare those texts
 * exactly.
 */
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "crypto/publickey.h"
#include "crypto/rsautils.h"
#include "crypto/tfm_desc.h"
#include "support/testfiles.h"
#include "support/testpaths.h"

namespace {

// Casts between QByteArray storage and the unsigned char pointers the C helpers take.
const unsigned char* bytes(const QByteArray& data) { return reinterpret_cast<const unsigned char*>(data.constData()); }
unsigned char* bytes(QByteArray& data) { return reinterpret_cast<unsigned char*>(data.data()); }

// A key record that frees itself.
struct Key
{
    // Value-initialised so the struct is zeroed before any load.
    Rsa_key key{};
    bool loaded = false;
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key()
    {
        if (loaded)
            rsa_free(&key);
    }
    Rsa_key* get() { return &key; }
};

// The 512-byte buffer is a capacity; length goes in as that capacity and comes back as the real
// size, 128 bytes for a 1024-bit key, which the resize keeps.
QByteArray sign(Rsa_key* key, const QByteArray& message)
{
    QByteArray signature(512, '\0');
    unsigned long length = signature.size();
    sign_msg(key, bytes(message), message.size(), bytes(signature), &length);
    signature.resize(int(length));
    return signature;
}

// Returns verify_msg's answer, but a malformed signature can make it throw instead; callers that
// tamper with bytes catch crypt_exception.
bool verify(Rsa_key* key, const QByteArray& message, QByteArray signature)
{
    return verify_msg(key, bytes(message), message.size(), bytes(signature), signature.size());
}

QByteArray exported(Rsa_key* key, int type)
{
    // KEY_FILE_SIZE bounds the DER; check_err throws if rsa_export fails, for example when the
    // buffer is too small.
    QByteArray der(int(KEY_FILE_SIZE), '\0');
    unsigned long length = der.size();
    check_err("rsa_export", rsa_export(bytes(der), &length, type, key));
    der.resize(int(length));
    return der;
}

// Paths go to the C helpers in the local 8-bit file name encoding.
QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

} // namespace

class TestRsaUtils : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void cryptInitSelectsTomsFastMathAndKeepsIndices();
    void hashMsgGivesSha1_data();
    void hashMsgGivesSha1();

    void signatureRoundTrip();
    void changedMessageByteFails_data();
    void changedMessageByteFails();
    void changedSignatureByteFailsOrThrows_data();
    void changedSignatureByteFailsOrThrows();
    void wrongLengthSignatureThrows_data();
    void wrongLengthSignatureThrows();
    void signingWithAPublicKeyThrows();
    void createKeyMakes1024BitKeysWithExponent65537();
    void checksRunOnSeveralThreadsAtOnce();

    void saveAndLoadKeyRoundTrip_data();
    void saveAndLoadKeyRoundTrip();
    void loadKeyFromUnusableFileThrows_data();
    void loadKeyFromUnusableFileThrows();
    void loadKeyFromBufferIgnoresTrailingBytes();
    void loadKeyFromEmptyBufferThrows();
    void saveKeyToUnopenableFileThrows();
    void builtInPublicKeyIsAPublicKey();
    void builtInDevelopmentKeyMatchesShippedPair();

    void readFileLengths_data();
    void readFileLengths();
    void readFileOfMissingFileThrowsWithName();
    void writeFileRoundTripAndFailure();
    void checkErrNamesFunctionAndLibraryText();

private:
    QTemporaryDir dir;
    // Made by create_key in initTestCase; the signature tests use it to sign.
    Key signer;   // private key shared by the signature tests
    Key verifier; // its public half
};

void TestRsaUtils::initTestCase()
{
    QVERIFY(dir.isValid());
    // Must precede create_key, which needs the descriptors and indices it sets up.
    crypt_init();
    create_key(signer.get());
    signer.loaded = true;
    // In the form of a key file: the DER, then padding.
    QByteArray publicKey = exported(signer.get(), PK_PUBLIC);
    publicKey.resize(int(KEY_FILE_SIZE), '\0');
    load_key(verifier.get(), bytes(publicKey), publicKey.size());
    verifier.loaded = true;
}

void TestRsaUtils::cryptInitSelectsTomsFastMathAndKeepsIndices()
{
    // The indices come from the first crypt_init in initTestCase.
    const int hash = hash_idx, prng = prng_idx;
    QVERIFY(hash >= 0);
    QVERIFY(prng >= 0);
    // Swapping in the LibTomMath descriptor lets the second crypt_init show that it puts
    // TomsFastMath back rather than keeping whatever is set.
    ltc_mp = ltm_desc;
    crypt_init();
    QCOMPARE(QString::fromLatin1(ltc_mp.name), QString::fromLatin1(tfm_desc.name));
    // Calling crypt_init again must leave the hash and PRNG indices as they were.
    QCOMPARE(hash_idx, hash);
    QCOMPARE(prng_idx, prng);
    QCOMPARE(QString::fromLatin1(hash_descriptor[hash_idx].name), QStringLiteral("sha1"));
    QCOMPARE(QString::fromLatin1(prng_descriptor[prng_idx].name), QStringLiteral("sprng"));
}

void TestRsaUtils::hashMsgGivesSha1_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("digest");
    // Known SHA-1 results for the empty input, "abc", and an input long enough to need two blocks.
    QTest::newRow("empty") << QByteArray() << QByteArray("da39a3ee5e6b4b0d3255bfef95601890afd80709");
    QTest::newRow("abc") << QByteArray("abc") << QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d");
    QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                << QByteArray("84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

void TestRsaUtils::hashMsgGivesSha1()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, digest);
    // hash_msg writes exactly SHA1_DIGEST_SIZE bytes; hex makes a mismatch readable.
    QByteArray out(int(SHA1_DIGEST_SIZE), '\0');
    hash_msg(bytes(message), message.size(), bytes(out));
    QCOMPARE(out.toHex(), digest);
}

void TestRsaUtils::signatureRoundTrip()
{
    const QByteArray message("[bin]\nupdate=0123456789abcdef0123456789abcdef\n");
    const QByteArray signature = sign(signer.get(), message);
    // 1024 bits / 8 = 128 bytes.
    QCOMPARE(signature.size(), 128);
    QVERIFY(verify(verifier.get(), message, signature));
    // The private key verifies too, and PSS salts make two signatures of one message differ.
    QVERIFY(verify(signer.get(), message, signature));
    QVERIFY(sign(signer.get(), message) != signature);
    // The empty message must sign and verify like any other.
    QVERIFY(verify(verifier.get(), QByteArray(), sign(signer.get(), QByteArray())));
}

void TestRsaUtils::changedMessageByteFails_data()
{
    QTest::addColumn<int>("position");
    QTest::newRow("first byte") << 0;
    QTest::newRow("middle byte") << 20;
    // -1 stands for the last byte; the test converts it by adding the message size.
    QTest::newRow("last byte") << -1;
}

void TestRsaUtils::changedMessageByteFails()
{
    QFETCH(int, position);
    // 38 bytes long, so position -1 becomes 37, its final '\n'.
    const QByteArray message("version=3001\nfiles=551\nchannel=stable\n");
    const QByteArray signature = sign(signer.get(), message);
    QByteArray changed = message;
    if (position < 0)
        position += changed.size();
    // Flipping the low bit changes exactly one byte of the message.
    changed[position] = char(changed[position] ^ 0x01);
    QVERIFY(!verify(verifier.get(), changed, signature));
    // A message that only gains a byte must fail too, not just one with a changed byte.
    QVERIFY(!verify(verifier.get(), message + '\n', signature));
}

void TestRsaUtils::changedSignatureByteFailsOrThrows_data()
{
    QTest::addColumn<int>("position");
    // Covers the first two bytes, the middle, and the last two of the 128-byte signature.
    for (int position : {0, 1, 64, 100, 126, 127})
        QTest::newRow(qPrintable(QStringLiteral("byte %1").arg(position))) << position;
}

void TestRsaUtils::changedSignatureByteFailsOrThrows()
{
    QFETCH(int, position);
    const QByteArray message("product ini");
    QByteArray signature = sign(signer.get(), message);
    // Flipping the top bit of a byte may make the value unusable as a signature. verify_msg then
    // throws from rsa_verify_hash rather than returning false; either outcome is accepted, but
    // acceptance of the signature is not.
    signature[position] = char(signature[position] ^ 0x80);
    bool accepted = false;
    try {
        accepted = verify(verifier.get(), message, signature);
    } catch (const crypt_exception& e) {
        QVERIFY2(QByteArray(e.what()).startsWith("rsa_verify_hash: "), e.what());
    }
    QVERIFY(!accepted);
}

void TestRsaUtils::wrongLengthSignatureThrows_data()
{
    QTest::addColumn<int>("change");
    QTest::newRow("one byte short") << -1;
    QTest::newRow("one byte appended") << 1;
    // 128 appended zero bytes double the signature to 256 bytes.
    QTest::newRow("twice as long") << 128;
}

void TestRsaUtils::wrongLengthSignatureThrows()
{
    QFETCH(int, change);
    const QByteArray message("product ini");
    QByteArray signature = sign(signer.get(), message);
    // A negative change cuts the signature from the end; a positive one pads it with zero bytes.
    signature = change < 0 ? signature.left(signature.size() + change) : signature + QByteArray(change, '\0');
    try {
        verify(verifier.get(), message, signature);
        QFAIL("a signature of the wrong length was not refused");
    } catch (const crypt_exception& e) {
        QCOMPARE(QByteArray(e.what()),
                 QByteArray("rsa_verify_hash: ") + error_to_string(CRYPT_INVALID_PACKET));
    }
}

void TestRsaUtils::signingWithAPublicKeyThrows()
{
    try {
        sign(verifier.get(), "product ini");
        QFAIL("a public key signed");
    } catch (const crypt_exception& e) {
        // Signing needs the private parts; the public-only verifier key is refused with
        // CRYPT_PK_NOT_PRIVATE.
        QCOMPARE(QByteArray(e.what()), QByteArray("rsa_sign_hash: ") + error_to_string(CRYPT_PK_NOT_PRIVATE));
    }
}

void TestRsaUtils::createKeyMakes1024BitKeysWithExponent65537()
{
    Key key;
    create_key(key.get());
    key.loaded = true;
    QCOMPARE(key.key.type, int(PK_PRIVATE));
    QCOMPARE(ltc_mp.count_bits(key.key.N), 1024);
    QCOMPARE(ltc_mp.get_int(key.key.e), 65537UL);
    // The public DER of a 1024-bit modulus with exponent 65537 comes to 140 bytes; the file tests
    // rely on it fitting KEY_FILE_SIZE.
    QCOMPARE(exported(key.get(), PK_PUBLIC).size(), 140);
    // p * q = N: the key is whole.
    void* product = nullptr;
    // The product is a bignum allocated through the descriptor and released with deinit below.
    QCOMPARE(ltc_mp.init(&product), int(CRYPT_OK));
    QCOMPARE(ltc_mp.mul(key.key.p, key.key.q, product), int(CRYPT_OK));
    QCOMPARE(ltc_mp.compare(product, key.key.N), int(LTC_MP_EQ));
    ltc_mp.deinit(product);
    // A second key must differ from the first, so create_key does not repeat a key.
    QVERIFY(exported(key.get(), PK_PUBLIC) != exported(signer.get(), PK_PUBLIC));
}

// Several checks verify at once on the thread pool; the descriptor must keep no shared state.
void TestRsaUtils::checksRunOnSeveralThreadsAtOnce()
{
    const QByteArray message("concurrent product ini");
    const QByteArray signature = sign(signer.get(), message);
    QByteArray forged = signature;
    forged[50] = char(forged[50] ^ 1);
    const QByteArray publicDer = exported(signer.get(), PK_PUBLIC);
    // Counts loop iterations in which the true signature verified and the forged one did not; 4
    // threads × 25 iterations = 100.
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                // Each iteration loads its own key, so the threads share only the message, the
                // signatures and the DER.
                Key key;
                load_key(key.get(), bytes(publicDer), publicDer.size());
                key.loaded = true;
                bool forgedAccepted = false;
                try {
                    // A throw from the forged signature counts as a refusal, as in
                    // changedSignatureByteFailsOrThrows.
                    forgedAccepted = verify(key.get(), message, forged);
                } catch (const crypt_exception&) {
                }
                if (verify(key.get(), message, signature) && !forgedAccepted)
                    ++right;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    QCOMPARE(right.load(), 100);
}

void TestRsaUtils::saveAndLoadKeyRoundTrip_data()
{
    QTest::addColumn<int>("type");
    QTest::newRow("public") << int(PK_PUBLIC);
    QTest::newRow("private") << int(PK_PRIVATE);
}

void TestRsaUtils::saveAndLoadKeyRoundTrip()
{
    QFETCH(int, type);
    // The type number goes into the file name, so the public and private rows write different
    // files.
    const QString path = dir.filePath(QStringLiteral("key-%1.key").arg(type));
    save_key(signer.get(), type, encoded(path).constData());
    const QByteArray file = TestFiles::readFile(path);
    // save_key writes the DER and then zero bytes up to KEY_FILE_SIZE, which the next two
    // comparisons check piece by piece.
    QCOMPARE(file.size(), int(KEY_FILE_SIZE));
    const QByteArray der = exported(signer.get(), type);
    QCOMPARE(file.left(der.size()), der);
    QCOMPARE(file.mid(der.size()), QByteArray(int(KEY_FILE_SIZE) - der.size(), '\0'));

    Key loaded;
    load_key(loaded.get(), encoded(path).constData());
    loaded.loaded = true;
    QCOMPARE(loaded.key.type, type);
    // Re-exporting the loaded key must give the same DER that was saved.
    QCOMPARE(exported(loaded.get(), type), der);
    const QByteArray message("saved and loaded");
    // Either a loaded public key or a loaded private key must verify a fresh signature.
    QVERIFY(verify(loaded.get(), message, sign(signer.get(), message)));
}

void TestRsaUtils::loadKeyFromUnusableFileThrows_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("messageStart");
    // A null QByteArray means no file is written at all; QByteArray("") is not null, so the
    // "empty" row writes a zero-length file.
    QTest::newRow("missing") << QByteArray() << QByteArray("Cannot open file for reading: ");
    QTest::newRow("empty") << QByteArray("") << QByteArray("rsa_import: ");
    QTest::newRow("text") << QByteArray("not a key\n") << QByteArray("rsa_import: ");
    // A few bytes of DER that stop early; rsa_import must refuse them.
    QTest::newRow("truncated DER") << QByteArray::fromHex("30818902818100cc") << QByteArray("rsa_import: ");
}

void TestRsaUtils::loadKeyFromUnusableFileThrows()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, messageStart);
    // The data tag goes into the file name, so rows do not see each other's files.
    const QString path = dir.filePath(QStringLiteral("unusable-%1.key").arg(QTest::currentDataTag()));
    if (!content.isNull())
        QVERIFY(TestFiles::writeFile(path, content));
    Key key;
    try {
        load_key(key.get(), encoded(path).constData());
        key.loaded = true;
        QFAIL("an unusable key file was loaded");
    } catch (const crypt_exception& e) {
        QVERIFY2(QByteArray(e.what()).startsWith(messageStart), e.what());
        if (content.isNull())
            QCOMPARE(QByteArray(e.what()), messageStart + encoded(path));
    }
}

void TestRsaUtils::loadKeyFromBufferIgnoresTrailingBytes()
{
    QByteArray buffer = exported(signer.get(), PK_PUBLIC);
    // Pads with 0x5a instead of zero, so load_key must stop at the end of the DER and ignore
    // whatever follows.
    buffer += QByteArray(int(KEY_FILE_SIZE) - buffer.size(), '\x5a');
    Key key;
    load_key(key.get(), bytes(buffer), buffer.size());
    key.loaded = true;
    QCOMPARE(key.key.type, int(PK_PUBLIC));
    QVERIFY(verify(key.get(), "x", sign(signer.get(), "x")));
}

void TestRsaUtils::loadKeyFromEmptyBufferThrows()
{
    // The library's own argument check would abort the whole process instead.
    const unsigned char buffer[1] = { 0x30 };
    Key key;
    try {
        // A length of 0 with a valid pointer must be refused by load_key itself and reported as an
        // invalid argument.
        load_key(key.get(), buffer, 0);
        QFAIL("an empty buffer was imported");
    } catch (const crypt_exception& e) {
        QCOMPARE(QByteArray(e.what()), QByteArray("rsa_import: invalid argument"));
    }
}

void TestRsaUtils::saveKeyToUnopenableFileThrows()
{
    // A plain file where a directory must be.
    QVERIFY(TestFiles::writeFile(dir.filePath(QStringLiteral("blocker")), "file"));
    const QByteArray path = encoded(dir.filePath(QStringLiteral("blocker/key.key")));
    try {
        save_key(signer.get(), PK_PUBLIC, path.constData());
        QFAIL("a key was saved below a file");
    } catch (const crypt_exception& e) {
        QCOMPARE(QByteArray(e.what()), "Cannot open file for writing: " + path);
    }
}

void TestRsaUtils::builtInPublicKeyIsAPublicKey()
{
    Key key;
    // PUBLIC_KEY is the embedded key array, KEY_FILE_SIZE bytes long.
    load_key(key.get(), PUBLIC_KEY, KEY_FILE_SIZE);
    key.loaded = true;
    QCOMPARE(key.key.type, int(PK_PUBLIC));
    // Only a minimum size is checked, since the embedded key's exact size is not fixed here.
    QVERIFY(ltc_mp.count_bits(key.key.N) >= 1024);
}

void TestRsaUtils::builtInDevelopmentKeyMatchesShippedPair()
{
    const QByteArray shipped = TestFiles::readFile(TestPaths::sourceDir() + QStringLiteral("/keys/dev-public.key"));
    QCOMPARE(shipped.size(), int(KEY_FILE_SIZE));
    // The tests link the development key whatever key the shipped updater embeds.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(PUBLIC_KEY), int(KEY_FILE_SIZE)), shipped);
    Key publicKey, privateKey;
    // The embedded public key must verify what the shipped private key signs, so the two halves
    // belong together.
    load_key(publicKey.get(), PUBLIC_KEY, KEY_FILE_SIZE);
    publicKey.loaded = true;
    load_key(privateKey.get(), encoded(TestPaths::sourceDir() + QStringLiteral("/keys/dev-private.key")).constData());
    privateKey.loaded = true;
    QCOMPARE(privateKey.key.type, int(PK_PRIVATE));
    const QByteArray message("signed with the development key");
    QVERIFY(verify(publicKey.get(), message, sign(privateKey.get(), message)));
}

void TestRsaUtils::readFileLengths_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("minimumCapacity");
    // The capacities expect read_file's buffer to be at least the size rounded up to a multiple of
    // 2048: 5000 needs 6144 = 3 × 2048.
    QTest::newRow("empty") << 0 << 0;
    QTest::newRow("one increment") << 2048 << 2048;
    QTest::newRow("5000 bytes") << 5000 << 6144;
}

void TestRsaUtils::readFileLengths()
{
    QFETCH(int, size);
    QFETCH(int, minimumCapacity);
    QByteArray content(size, '\0');
    // A non-repeating pattern, so a byte read in the wrong place shows as a mismatch.
    for (int i = 0; i < size; ++i)
        content[i] = char(i * 7 + 3);
    const QString path = dir.filePath(QStringLiteral("data-%1").arg(size));
    QVERIFY(TestFiles::writeFile(path, content));

    unsigned char* buffer = nullptr;
    // A preset length shows that read_file overwrites it with the real size.
    unsigned long length = 12345;
    read_file(encoded(path).constData(), &buffer, &length);
    QCOMPARE(length, static_cast<unsigned long>(size));
    // malloc_usable_size reports the glibc allocation, which is at least the capacity read_file
    // asked for.
    QVERIFY(malloc_usable_size(buffer) >= size_t(minimumCapacity));
    const QByteArray read(reinterpret_cast<const char*>(buffer), int(length));
    // read_file hands back a malloc'ed buffer that the caller frees.
    std::free(buffer);
    QCOMPARE(read, content);
}

void TestRsaUtils::readFileOfMissingFileThrowsWithName()
{
    const QByteArray path = encoded(dir.filePath(QStringLiteral("no such file")));
    unsigned char* buffer = nullptr;
    unsigned long length = 99;
    try {
        read_file(path.constData(), &buffer, &length);
        QFAIL("a missing file was read");
    } catch (const crypt_exception& e) {
        QCOMPARE(QByteArray(e.what()), "Cannot open file for reading: " + path);
    }
    // A failed read still sets length to 0; the buffer is freed whether or not read_file allocated
    // one.
    QCOMPARE(length, 0UL);
    std::free(buffer);
}

void TestRsaUtils::writeFileRoundTripAndFailure()
{
    // 27 bytes with an embedded zero; the explicit size keeps the zero from ending the data.
    QByteArray data("signature bytes\0with a zero", 27);
    const QString path = dir.filePath(QStringLiteral("written"));
    // A longer file is written first, so the check below shows that write_file truncates rather
    // than overwrites in place.
    QVERIFY(TestFiles::writeFile(path, QByteArray(100, 'x')));
    write_file(encoded(path).constData(), bytes(data), data.size());
    QCOMPARE(TestFiles::readFile(path), data);

    // A directory cannot be opened as a file.
    const QByteArray directory = encoded(dir.path());
    try {
        write_file(directory.constData(), bytes(data), data.size());
        QFAIL("a directory was written as a file");
    } catch (const crypt_exception& e) {
        QCOMPARE(QByteArray(e.what()), "Cannot open file for writing: " + directory);
    }
}

void TestRsaUtils::checkErrNamesFunctionAndLibraryText()
{
    // CRYPT_OK returns without throwing.
    check_err("rsa_import", CRYPT_OK);
    try {
        check_err("rsa_import", CRYPT_INVALID_PACKET);
        QFAIL("an error code passed");
    } catch (const crypt_exception& e) {
        // The message is the function name, ": ", and libtomcrypt's text for the code.
        QCOMPARE(QByteArray(e.what()), QByteArray("rsa_import: ") + error_to_string(CRYPT_INVALID_PACKET));
    }
}

QTEST_GUILESS_MAIN(TestRsaUtils)
#include "tst_rsautils.moc"
