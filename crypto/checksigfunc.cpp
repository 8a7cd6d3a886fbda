#include "crypto/checksigfunc.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include "crypto/publickey.h"
#include "crypto/releasesignature.h"
#include "crypto/rsautils.h"

CheckSigFunc::CheckSigFunc(const QString& fileName, const QString& md5, const QString& writtenMd5)
    : fileName(fileName),
      md5(md5),
      writtenMd5(writtenMd5)
{
}

void CheckSigFunc::setRelease(const QString& type, int version)
{
    releaseType = type;
    releaseVersion = version;
}

bool CheckSigFunc::run()
{
    return md5.isEmpty() ? checkRSA() : checkMD5();
}

bool CheckSigFunc::openForReading(const QString& name, QFile& file)
{
    // Only regular files: opening a FIFO would block the pool thread until a writer appears.
    if (!QFileInfo(name).isFile() || !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        emit message(tr("Could not open file %1 for reading").arg(name));
        return false;
    }
    return true;
}

bool CheckSigFunc::readFile(const QString& name, QByteArray& data)
{
    QFile file(name);
    if (!openForReading(name, file))
        return false;
    const qint64 size = file.size();
    data.resize(size);
    if (file.read(data.data(), size) != size) {
        emit message(tr("could not read file %1 correctly").arg(name));
        return false;
    }
    return true;
}

bool CheckSigFunc::checkMD5()
{
    // Not trimmed: an expected digest with blanks around it does not match.
    if (!writtenMd5.isEmpty())
        return writtenMd5.compare(md5, Qt::CaseInsensitive) == 0;
    QFile file(fileName);
    if (!openForReading(fileName, file))
        return false;
    // Hashed in pieces, as many bytes as the file had when it was opened, as a whole-file read would.
    const qint64 size = file.size();
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray buffer(chunkSize, Qt::Uninitialized);
    qint64 done = 0;
    while (done < size) {
        const qint64 got = file.read(buffer.data(), qMin(chunkSize, size - done));
        if (got <= 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), got));
        done += got;
    }
    if (done != size) {
        emit message(tr("could not read file %1 correctly").arg(fileName));
        return false;
    }
    // Not trimmed: an expected digest with blanks around it does not match.
    const QString digest = QString::fromLatin1(hash.result().toHex());
    return digest.compare(md5, Qt::CaseInsensitive) == 0;
}

bool CheckSigFunc::checkRSA()
{
    QByteArray content;
    QByteArray signature;
    if (!readFile(fileName, content) || !readFile(fileName + QStringLiteral(".sig"), signature))
        return false;
    return verifySignature(PUBLIC_KEY, KEY_FILE_SIZE, content, signature) && checkSecondSignature(content);
}

bool CheckSigFunc::checkSecondSignature(const QByteArray& content)
{
    secondSignatureFailure.clear();
    if (!ReleaseSignature::required())
        return true;
    const QString signatureName = fileName + ReleaseSignature::suffix();
    QByteArray signature;
    if (!QFileInfo(signatureName).isFile())
        secondSignatureFailure = ReleaseSignature::missing(fileName);
    else if (!readFile(signatureName, signature))
        secondSignatureFailure = tr("could not read file %1 correctly").arg(signatureName);
    else
        secondSignatureFailure = ReleaseSignature::check(fileName, content, signature, releaseType, releaseVersion);
    if (secondSignatureFailure.isNull())
        return true;
    emit message(secondSignatureFailure);
    return false;
}

bool CheckSigFunc::verifySignature(const unsigned char* keyData, unsigned long keyLength,
                                   const QByteArray& content, const QByteArray& signature)
{
    // The library takes a writable signature buffer; the caller's stays untouched.
    QByteArray signatureCopy = signature;
    Rsa_key key;
    bool loaded = false;
    bool pass = false;
    try {
        load_key(&key, keyData, keyLength);
        loaded = true;
        pass = verify_msg(&key, reinterpret_cast<const unsigned char*>(content.constData()),
                          static_cast<unsigned long>(content.size()),
                          reinterpret_cast<unsigned char*>(signatureCopy.data()),
                          static_cast<unsigned long>(signatureCopy.size()));
    } catch (const crypt_exception&) {
        // A key or a signature the library cannot even decode is simply not valid.
        pass = false;
    }
    if (loaded)
        rsa_free(&key);
    return pass;
}
