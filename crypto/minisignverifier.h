#ifndef MINISIGNVERIFIER_H
#define MINISIGNVERIFIER_H

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

// Reads minisign's public key and signature files and checks Ed25519 signatures in them with
// libsodium. Public key: base64("Ed" | key id | key), after an optional "untrusted comment:" line.
// Signature: an untrusted comment line, base64(algorithm | key id | signature), the line
// "trusted comment: TEXT" and base64 of the global signature over (signature | TEXT). Algorithm
// "ED" signs the BLAKE2b-512 digest of the file, legacy "Ed" the file itself.
class MinisignVerifier
{
    Q_DECLARE_TR_FUNCTIONS(MinisignVerifier)
public:
    static constexpr int keyIdSize = 8;
    static constexpr int publicKeySize = 32;
    static constexpr int signatureSize = 64;

    struct PublicKey
    {
        QByteArray keyId; // as stored: little-endian
        QByteArray key;
    };

    struct Signature
    {
        QByteArray algorithm; // "ED" (prehashed) or "Ed"
        QByteArray keyId;
        QByteArray signature;
        QByteArray trustedComment;
        QByteArray globalSignature;
    };

    enum Verdict { Valid, Malformed, OtherKey, BadSignature };

    // A public key file's text, or its base64 line alone. False, with the reason in error.
    static bool parsePublicKey(const QByteArray& text, PublicKey* key, QString* error);
    // A signature file's text. False, with the reason in error.
    static bool parseSignature(const QByteArray& text, Signature* signature, QString* error);
    // Whether signature is key's over content, trusted comment included; the reason in error.
    static Verdict verify(const PublicKey& key, const QByteArray& content, const Signature& signature,
                          QString* error);
    // The key id as minisign prints it (hexadecimal of the little-endian number).
    static QString keyIdText(const QByteArray& keyId);
    // BLAKE2b-512 of content: what the prehashed algorithm signs.
    static QByteArray prehash(const QByteArray& content);

private:
    static bool decodeBase64Line(const QByteArray& line, int size, QByteArray* bytes);
};

#endif
