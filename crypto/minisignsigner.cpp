/*
 * Reads, makes and signs with minisign secret keys. load() decodes the base64 body, decrypts the
 * scrypt-protected part when there is one, checks the checksum and rederives the public half from
 * the seed before it keeps the key id and secret key. generate() fills the same two fields with a
 * fresh pair. publicKeyFile(), secretKeyFile() and sign() only read what the last successful
 * load() or generate() stored. Key material is wiped from temporaries and, in the destructor, from
 * the member.
 */
#include "crypto/minisignsigner.h"

#include <QList>

#include <sodium.h>

#include "crypto/minisignverifier.h"

namespace {

constexpr int saltSize = 32;
constexpr int checksumSize = 32;
constexpr int keyNumberSize = MinisignVerifier::keyIdSize + crypto_sign_SECRETKEYBYTES + checksumSize; // 104
constexpr int secretKeyFileSize = 2 + 2 + 2 + saltSize + 8 + 8 + keyNumberSize;                         // 158
// The encrypted part starts at byte 158 - 104 = 54: key id at 54, secret key at 62, checksum at
// 126.
constexpr int keyNumberOffset = secretKeyFileSize - keyNumberSize;

const unsigned char* bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

// Reads 8 bytes from at as an unsigned little-endian number; the loop starts at the last byte, so
// bytes 00 01 00 00 00 00 00 00 give 256.
quint64 littleEndian64(const QByteArray& data, int at)
{
    quint64 value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(data.at(at + i));
    return value;
}

// Skips an optional untrusted comment line and decodes the next; a base64 error gives an empty
// array, which then fails every size check.
QByteArray decodedKey(const QByteArray& text)
{
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.first().startsWith("untrusted comment: "))
        lines.removeFirst();
    const auto decoded = QByteArray::fromBase64Encoding(lines.value(0).trimmed(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

// Unkeyed BLAKE2b with a 32-byte output over "Ed", key id and secret key: the checksum a secret
// key file stores.
QByteArray checksum(const QByteArray& keyId, const QByteArray& secretKey)
{
    const QByteArray input = QByteArrayLiteral("Ed") + keyId + secretKey;
    QByteArray sum(checksumSize, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(sum.data()), checksumSize, bytes(input),
                       static_cast<unsigned long long>(input.size()), nullptr, 0);
    return sum;
}

}

MinisignSigner::MinisignSigner() = default;

MinisignSigner::~MinisignSigner()
{
    if (!secretKey.isEmpty())
        sodium_memzero(secretKey.data(), static_cast<size_t>(secretKey.size()));
}

bool MinisignSigner::isEncrypted(const QByteArray& secretKeyText)
{
    const QByteArray data = decodedKey(secretKeyText);
    // False also for text that does not decode to 158 bytes, so a damaged file counts as
    // unencrypted and load() then reports why.
    return data.size() == secretKeyFileSize && data.mid(2, 2) == "Sc";
}

bool MinisignSigner::load(const QByteArray& secretKeyText, const QByteArray& password, QString* error)
{
    // A failed load leaves isLoaded() false even when an earlier load had succeeded.
    loaded = false;
    if (sodium_init() < 0) {
        *error = tr("libsodium could not be initialised");
        return false;
    }
    QByteArray data = decodedKey(secretKeyText);
    // "B2" at bytes 4 and 5 names the checksum's hash; any other size, algorithm or hash is
    // refused before the password is used.
    if (data.size() != secretKeyFileSize || !data.startsWith("Ed") || data.mid(4, 2) != "B2") {
        *error = tr("not a minisign secret key file (base64 of %1 bytes starting \"Ed\" expected)").arg(secretKeyFileSize);
        return false;
    }
    const QByteArray kdf = data.mid(2, 2);
    if (kdf == "Sc") {
        QByteArray stream(keyNumberSize, '\0');
        const QByteArray salt = data.mid(6, saltSize);
        // The operations and memory limits come from the file itself, at bytes 38 and 46; the
        // derived stream is exactly as long as the encrypted part.
        if (crypto_pwhash_scryptsalsa208sha256(reinterpret_cast<unsigned char*>(stream.data()), keyNumberSize,
                                               password.constData(), static_cast<unsigned long long>(password.size()),
                                               bytes(salt), littleEndian64(data, 6 + saltSize),
                                               static_cast<size_t>(littleEndian64(data, 6 + saltSize + 8)))
            != 0) {
            *error = tr("the key derivation failed (not enough memory?)");
            return false;
        }
        // XORing the stream over bytes 54 to 157 decrypts key id, secret key and checksum
        // together; a wrong password yields garbage that the checksum check below catches.
        for (int i = 0; i < keyNumberSize; ++i)
            data[keyNumberOffset + i] = char(data.at(keyNumberOffset + i) ^ stream.at(i));
        sodium_memzero(stream.data(), keyNumberSize);
    } else if (kdf != QByteArray(2, '\0')) {
        *error = tr("unknown key derivation \"%1\"").arg(QString::fromLatin1(kdf.toHex()));
        return false;
    }
    const QByteArray id = data.mid(keyNumberOffset, MinisignVerifier::keyIdSize);
    const QByteArray secret = data.mid(keyNumberOffset + MinisignVerifier::keyIdSize, crypto_sign_SECRETKEYBYTES);
    const QByteArray sum = data.right(checksumSize);
    sodium_memzero(data.data(), static_cast<size_t>(data.size()));
    // minisign 0.11 leaves the checksum of an unencrypted key empty; the public half derived from
    // the seed still proves the key whole.
    const bool emptySum = kdf != "Sc" && sum == QByteArray(checksumSize, '\0');
    // The checksum covers the key id too, so a wrong password or a flipped byte anywhere in the
    // 104 bytes fails here.
    if (!emptySum && sum != checksum(id, secret)) {
        *error = kdf == "Sc" ? tr("wrong password, or the key file is damaged") : tr("the key file is damaged");
        return false;
    }
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, '\0');
    QByteArray derived(crypto_sign_SECRETKEYBYTES, '\0');
    // Only the first 32 bytes of secret, the seed, are read; the 64-byte key made from them must
    // equal the stored one, public tail included.
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                             reinterpret_cast<unsigned char*>(derived.data()), bytes(secret));
    const bool whole = derived == secret;
    sodium_memzero(derived.data(), static_cast<size_t>(derived.size()));
    if (!whole) {
        *error = tr("the key file is damaged (its public half does not belong to its secret key)");
        return false;
    }
    keyId = id;
    secretKey = secret;
    loaded = true;
    return true;
}

bool MinisignSigner::generate(QString* error)
{
    loaded = false;
    if (sodium_init() < 0) {
        *error = tr("libsodium could not be initialised");
        return false;
    }
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, '\0');
    // The pair comes from libsodium's random source; the key id is 8 further random bytes, not
    // derived from the key.
    secretKey = QByteArray(crypto_sign_SECRETKEYBYTES, '\0');
    keyId = QByteArray(MinisignVerifier::keyIdSize, '\0');
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                        reinterpret_cast<unsigned char*>(secretKey.data()));
    randombytes_buf(keyId.data(), static_cast<size_t>(keyId.size()));
    loaded = true;
    return true;
}

QByteArray MinisignSigner::untrustedKeyComment() const
{
    return MinisignVerifier::keyIdText(keyId).toLatin1();
}

QByteArray MinisignSigner::publicKeyFile() const
{
    // libsodium's secret key ends with the public key.
    const QByteArray body = QByteArrayLiteral("Ed") + keyId + secretKey.right(crypto_sign_PUBLICKEYBYTES);
    // "Ed", key id and public key make 2 + 8 + 32 = 42 bytes, the size parsePublicKey() accepts.
    return "untrusted comment: minisign public key " + untrustedKeyComment() + '\n' + body.toBase64() + '\n';
}

QByteArray MinisignSigner::secretKeyFile() const
{
    // Written unencrypted: zero key derivation, zero salt and limits, and a filled-in checksum, so
    // load() reads it back without a password and still checks it.
    QByteArray body = QByteArrayLiteral("Ed") + QByteArray(2, '\0') + QByteArrayLiteral("B2");
    body += QByteArray(saltSize + 8 + 8, '\0');
    body += keyId + secretKey + checksum(keyId, secretKey);
    return "untrusted comment: minisign unencrypted secret key " + untrustedKeyComment() + '\n' + body.toBase64()
           + '\n';
}

QByteArray MinisignSigner::sign(const QByteArray& content, const QByteArray& trustedComment) const
{
    // Signs the 64-byte BLAKE2b digest, not the content, matching the "ED" tag written below.
    const QByteArray digest = MinisignVerifier::prehash(content);
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr, bytes(digest),
                         static_cast<unsigned long long>(digest.size()), bytes(secretKey));
    // The global signature covers the signature bytes plus the comment; a comment with a line
    // break would give parseSignature() more than four lines.
    const QByteArray global = signature + trustedComment;
    QByteArray globalSignature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(globalSignature.data()), nullptr, bytes(global),
                         static_cast<unsigned long long>(global.size()), bytes(secretKey));
    return "untrusted comment: signature from corvela-release, key " + untrustedKeyComment() + '\n'
           + (QByteArrayLiteral("ED") + keyId + signature).toBase64() + "\ntrusted comment: " + trustedComment + '\n'
           + globalSignature.toBase64() + '\n';
}
