/*
 * Builds and checks the trusted comment that binds a release file's Ed25519 signature to a product
 * type and version. check() parses the key and the signature and verifies them, and only then
 * reads type and version from the trusted comment and compares them with the ones asked for. It
 * returns an empty string on success and the reason otherwise.
 */
#include "crypto/releasesignature.h"

#include <QList>

#include "crypto/ed25519publickey.h"
#include "crypto/minisignverifier.h"

bool ReleaseSignature::required()
{
    // Only the first character is read: any key text, even an unusable one, makes the signature
    // required, and check() then reports the key as unusable.
    return ED25519_PUBLIC_KEY[0] != '\0';
}

QByteArray ReleaseSignature::trustedComment(const QString& type, int version, qint64 time)
{
    // Type full, version 42 and time 123 give "corvela-release type=full version=42 time=123";
    // parseTrustedComment() reads back only the type and version words.
    return QStringLiteral("corvela-release type=%1 version=%2 time=%3").arg(type).arg(version).arg(time).toUtf8();
}

QString ReleaseSignature::missing(const QString& fileName)
{
    // The file name fills both %1 places and suffix() follows it as %2, so the message shows the
    // signature file's full name.
    return tr("Ed25519 signature check failed for %1: its signature file %1%2 is missing")
        .arg(fileName, suffix());
}

bool ReleaseSignature::parseTrustedComment(const QByteArray& comment, QString* type, QString* version)
{
    // Words are split on single spaces; a second type= or version= word makes the comment
    // ambiguous and it is refused, whatever its values.
    int types = 0;
    int versions = 0;
    for (const QByteArray& word : comment.split(' ')) {
        if (word.startsWith("type=")) {
            *type = QString::fromUtf8(word.mid(5));
            ++types;
        } else if (word.startsWith("version=")) {
            *version = QString::fromUtf8(word.mid(8));
            ++versions;
        }
    }
    return types == 1 && versions == 1;
}

QString ReleaseSignature::check(const QString& fileName, const QByteArray& content, const QByteArray& signatureText,
                                const QString& type, int version)
{
    // Uses the built-in key; the other overload takes the key text, so the same check runs against
    // any key.
    return check(QByteArray(ED25519_PUBLIC_KEY), fileName, content, signatureText, type, version);
}

QString ReleaseSignature::check(const QByteArray& publicKey, const QString& fileName, const QByteArray& content,
                                const QByteArray& signatureText, const QString& type, int version)
{
    const QString failed = tr("Ed25519 signature check failed for %1: %2");
    QString error;
    MinisignVerifier::PublicKey key;
    if (!MinisignVerifier::parsePublicKey(publicKey, &key, &error))
        return failed.arg(fileName, tr("the built-in key is unusable (%1)").arg(error));
    MinisignVerifier::Signature signature;
    if (!MinisignVerifier::parseSignature(signatureText, &signature, &error))
        return failed.arg(fileName, error);
    if (MinisignVerifier::verify(key, content, signature, &error) != MinisignVerifier::Valid)
        return failed.arg(fileName, error);

    // Only now is the comment known to come from the key's holder.
    QString signedType;
    QString signedVersion;
    if (!parseTrustedComment(signature.trustedComment, &signedType, &signedVersion))
        return failed.arg(fileName, tr("its trusted comment \"%1\" does not name one type and one version")
                                        .arg(QString::fromUtf8(signature.trustedComment)));
    // Compared exactly, with no case folding.
    if (signedType != type)
        return failed.arg(fileName, tr("it was signed for type %1, this run asked for type %2").arg(signedType, type));
    // Compared as text: "042" is not the version 42 this run asked for.
    if (signedVersion != QString::number(version))
        return failed.arg(fileName,
                          tr("it was signed for version %1, this run asked for version %2").arg(signedVersion).arg(version));
    return QString();
}
