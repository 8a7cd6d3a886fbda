/*
 * Parses minisign key and signature text into PublicKey and Signature and checks them.
 * parsePublicKey() and parseSignature() only check shape and lengths; verify() then does the
 * cryptography, first over the file, then over the trusted comment. Each failure leaves a reason
 * in error for the caller to show.
 */
#include "crypto/minisignverifier.h"

#include <QList>

#include <algorithm>

#include <sodium.h>

namespace {

const QByteArray untrustedPrefix = QByteArrayLiteral("untrusted comment: ");
const QByteArray trustedPrefix = QByteArrayLiteral("trusted comment: ");

// Lines without their ends; a final line end adds no empty line, "\r\n" counts as one end.
QList<QByteArray> linesOf(const QByteArray& text)
{
    // "a\r\nb\n" splits into "a\r", "b" and "", and ends as "a" and "b"; "a\nb\n\n" keeps one
    // empty line.
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    return lines;
}

bool ensureSodium()
{
    // Thread-safe and idempotent; it only fails when the system has no source of randomness.
    return sodium_init() >= 0;
}

}

bool MinisignVerifier::decodeBase64Line(const QByteArray& line, int size, QByteArray* bytes)
{
    // Strict: a stray character must not be skipped, and the length must be exactly the format's.
    const auto decoded = QByteArray::fromBase64Encoding(line.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != size)
        return false;
    *bytes = decoded.decoded;
    return true;
}

bool MinisignVerifier::parsePublicKey(const QByteArray& text, PublicKey* key, QString* error)
{
    QList<QByteArray> lines = linesOf(text);
    if (!lines.isEmpty() && lines.first().startsWith(untrustedPrefix))
        lines.removeFirst();
    QByteArray bytes;
    // Exactly one line must remain, decoding to 2 + 8 + 32 = 42 bytes.
    if (lines.size() != 1 || !decodeBase64Line(lines.first(), 2 + keyIdSize + publicKeySize, &bytes)) {
        *error = tr("not a minisign public key (one base64 line of %1 bytes expected)")
                     .arg(2 + keyIdSize + publicKeySize);
        return false;
    }
    if (!bytes.startsWith("Ed")) {
        *error = tr("not an Ed25519 public key (algorithm \"%1\")").arg(QString::fromLatin1(bytes.left(2).toHex()));
        return false;
    }
    // The key id stays in stored byte order; keyIdText() reverses it only for display.
    key->keyId = bytes.mid(2, keyIdSize);
    key->key = bytes.mid(2 + keyIdSize);
    return true;
}

bool MinisignVerifier::parseSignature(const QByteArray& text, Signature* signature, QString* error)
{
    const QList<QByteArray> lines = linesOf(text);
    // Comment lines are checked by prefix only; their order is fixed, and a blank line anywhere
    // before the last makes five lines and is refused.
    if (lines.size() != 4 || !lines.at(0).startsWith(untrustedPrefix) || !lines.at(2).startsWith(trustedPrefix)) {
        *error = tr("not a minisign signature file (an untrusted comment, a signature, a trusted comment and "
                    "its signature expected)");
        return false;
    }
    QByteArray bytes;
    // Algorithm, key id and signature: 2 + 8 + 64 = 74 bytes.
    if (!decodeBase64Line(lines.at(1), 2 + keyIdSize + signatureSize, &bytes)) {
        *error = tr("the signature line is not base64 of %1 bytes").arg(2 + keyIdSize + signatureSize);
        return false;
    }
    const QByteArray algorithm = bytes.left(2);
    // Only the tag is checked here; which message it selects is decided in verify().
    if (algorithm != "ED" && algorithm != "Ed") {
        *error = tr("unknown signature algorithm \"%1\"").arg(QString::fromLatin1(algorithm.toHex()));
        return false;
    }
    QByteArray global;
    if (!decodeBase64Line(lines.at(3), signatureSize, &global)) {
        *error = tr("the trusted comment's signature is not base64 of %1 bytes").arg(signatureSize);
        return false;
    }
    signature->algorithm = algorithm;
    signature->keyId = bytes.mid(2, keyIdSize);
    signature->signature = bytes.mid(2 + keyIdSize);
    // The comment is the rest of the line after the prefix, its carriage return already removed,
    // and is signed byte for byte.
    signature->trustedComment = lines.at(2).mid(trustedPrefix.size());
    signature->globalSignature = global;
    return true;
}

MinisignVerifier::Verdict MinisignVerifier::verify(const PublicKey& key, const QByteArray& content,
                                                   const Signature& signature, QString* error)
{
    // The structs can be filled without the parsers, so sizes are checked again; a failed
    // libsodium start is reported as Malformed too.
    if (key.key.size() != publicKeySize || signature.signature.size() != signatureSize
        || signature.globalSignature.size() != signatureSize || !ensureSodium()) {
        *error = tr("the key or the signature is incomplete");
        return Malformed;
    }
    // Compared before any cryptography, so the error can name both ids.
    if (signature.keyId != key.keyId) {
        *error = tr("made with another key (key id %1, expected %2)")
                     .arg(keyIdText(signature.keyId), keyIdText(key.keyId));
        return OtherKey;
    }
    const auto* publicKey = reinterpret_cast<const unsigned char*>(key.key.constData());
    // "ED" checks the 64-byte digest of the content, "Ed" the content itself; parseSignature()
    // admits no other tag.
    const QByteArray message = signature.algorithm == "ED" ? prehash(content) : content;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.signature.constData()),
                                    reinterpret_cast<const unsigned char*>(message.constData()),
                                    static_cast<unsigned long long>(message.size()), publicKey)
        != 0) {
        *error = tr("the signature does not match the file");
        return BadSignature;
    }
    // The trusted comment is only trusted through this second signature.
    const QByteArray global = signature.signature + signature.trustedComment;
    // Either failure gives BadSignature; only the text in error tells which part did not match.
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.globalSignature.constData()),
                                    reinterpret_cast<const unsigned char*>(global.constData()),
                                    static_cast<unsigned long long>(global.size()), publicKey)
        != 0) {
        *error = tr("the signature of the trusted comment does not match");
        return BadSignature;
    }
    return Valid;
}

QString MinisignVerifier::keyIdText(const QByteArray& keyId)
{
    // The key id is a little-endian number, so stored bytes 01 02 03 04 05 06 07 08 print as
    // 0807060504030201.
    QByteArray reversed(keyId.size(), '\0');
    std::reverse_copy(keyId.cbegin(), keyId.cend(), reversed.begin());
    return QString::fromLatin1(reversed.toHex().toUpper());
}

QByteArray MinisignVerifier::prehash(const QByteArray& content)
{
    // Unkeyed, with libsodium's largest output of 64 bytes.
    QByteArray digest(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), static_cast<size_t>(digest.size()),
                       reinterpret_cast<const unsigned char*>(content.constData()),
                       static_cast<unsigned long long>(content.size()), nullptr, 0);
    return digest;
}
