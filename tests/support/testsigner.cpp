/*
 * Produces RSA signatures of test fixtures with the source tree's development private key.
 * signFile reads a whole file, has signature() sign that content, and writes the result beside the
 * file under its name plus ".sig".
 */
#include "support/testsigner.h"

#include <QFile>

#include "crypto/rsautils.h"
#include "support/testpaths.h"

namespace TestSigner {

QByteArray signature(const QByteArray& content)
{
    // The key is loaded anew on each call, so calls share no key state.
    const QByteArray keyFile = QFile::encodeName(TestPaths::sourceDir() + QStringLiteral("/keys/dev-private.key"));
    Rsa_key key;
    try {
        crypt_init();
        load_key(&key, keyFile.constData());
    } catch (const crypt_exception&) {
        // A missing or unloadable key yields an empty array, which signFile treats as failure.
        return QByteArray();
    }
    unsigned char out[1024];
    unsigned long outLength = sizeof(out);
    QByteArray result;
    try {
        sign_msg(&key, reinterpret_cast<const unsigned char*>(content.constData()), static_cast<unsigned long>(content.size()),
                 out, &outLength);
        // Only the first outLength bytes of the 1024-byte buffer, as sign_msg left that length,
        // become the signature.
        result = QByteArray(reinterpret_cast<const char*>(out), int(outLength));
    } catch (const crypt_exception&) {
    }
    // If sign_msg threw, result is still empty here and callers see a failed signature.
    rsa_free(&key);
    return result;
}

bool signFile(const QString& fileName)
{
    QFile in(fileName);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const QByteArray sig = signature(in.readAll());
    QFile out(fileName + QStringLiteral(".sig"));
    // When signing failed, no .sig file is created. Otherwise an older .sig is truncated and
    // replaced.
    if (sig.isEmpty() || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return out.write(sig) == sig.size();
}

}
