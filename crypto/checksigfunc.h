#ifndef CHECKSIGFUNC_H
#define CHECKSIGFUNC_H

#include <QByteArray>
#include <QString>

#include "tasks/asyncfunc.h"

class QFile;

// The work of a signature check, run on a pool thread: the file's MD5 digest against an expected
// one, or, when no digest is expected, the RSA signature in the companion file name + ".sig"
// against the built-in key, and, in a build with an Ed25519 key, the second signature in
// name + ".minisig" bound to the release's type and version (ReleaseSignature). Reports its
// reasons through message().
class CheckSigFunc : public ASyncFunc
{
    Q_OBJECT
public:
    // The MD5 check reads the file in pieces of this size, so memory stays flat for large files.
    static constexpr qint64 chunkSize = 256 * 1024;

    // writtenMd5: the file's digest as taken while it was written; compared instead of reading it.
    CheckSigFunc(const QString& fileName, const QString& md5, const QString& writtenMd5 = QString());

    bool run() override;

    // Before run(): the product type and version the second signature must name.
    void setRelease(const QString& type, int version);

    // Reads the whole file; for the (small) product ini and its signature.
    bool readFile(const QString& name, QByteArray& data);
    bool checkMD5();
    bool checkRSA();
    // The second signature of content (the file's bytes); true in a build without an Ed25519 key.
    bool checkSecondSignature(const QByteArray& content);
    // Why the last second-signature check failed; null when it did not.
    QString getSecondSignatureFailure() const { return secondSignatureFailure; }

    // Imports the key (a key file's content) and checks the signature of content with it. False
    // for a key or a signature that the library rejects, as for one that does not match.
    static bool verifySignature(const unsigned char* keyData, unsigned long keyLength,
                                const QByteArray& content, const QByteArray& signature);

private:
    bool openForReading(const QString& name, QFile& file);

    QString fileName;
    QString md5; // expected digest in hexadecimal; empty selects the RSA check
    QString writtenMd5;
    QString releaseType;
    int releaseVersion = 0;
    QString secondSignatureFailure;
};

#endif
