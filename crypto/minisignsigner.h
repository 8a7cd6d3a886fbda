#ifndef MINISIGNSIGNER_H
#define MINISIGNSIGNER_H

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

// Signs files in minisign's format for the vendor tools: reads minisign's secret key files, or
// makes a key pair of its own in the same format. A secret key file is an untrusted comment line
// and base64 of: "Ed", the key derivation ("Sc" scrypt, or two zero bytes when unencrypted), "B2",
// a 32-byte salt, the scrypt limits (two 64-bit little-endian numbers), then the key id, the
// 64-byte Ed25519 secret key and a BLAKE2b-256 checksum, these 104 bytes XORed with the scrypt
// output of the password when encrypted. Signatures are prehashed ("ED"), as minisign makes them.
class MinisignSigner
{
    Q_DECLARE_TR_FUNCTIONS(MinisignSigner)
public:
    MinisignSigner();
    ~MinisignSigner();
    MinisignSigner(const MinisignSigner&) = delete;
    MinisignSigner& operator=(const MinisignSigner&) = delete;

    // Whether a secret key file's text asks for a password.
    static bool isEncrypted(const QByteArray& secretKeyText);
    // Loads a secret key file's text; password only for an encrypted one. False, with the reason.
    bool load(const QByteArray& secretKeyText, const QByteArray& password, QString* error);
    // A new random key pair (the secret key file unencrypted, as "minisign -G -W" writes it).
    bool generate(QString* error);
    bool isLoaded() const { return loaded; }

    QByteArray publicKeyFile() const;
    QByteArray secretKeyFile() const;
    // A whole signature file for content, whose trusted comment is trustedComment (one line).
    QByteArray sign(const QByteArray& content, const QByteArray& trustedComment) const;

private:
    QByteArray untrustedKeyComment() const;

    QByteArray keyId;     // 8 bytes, as stored
    QByteArray secretKey; // 64 bytes: seed and public key, libsodium's layout
    bool loaded = false;
};

#endif
