#ifndef RELEASESIGNATURE_H
#define RELEASESIGNATURE_H

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

// The second signature of a release's product ini and delta index: FILE.minisig, Ed25519 in
// minisign's format, whose trusted comment binds the file to its product type and version
//   corvela-release type=TYPE version=N time=SECONDS
// The RSA signature binds only the bytes, so a mirror could serve an older release's signed
// files for a newer version; this one cannot be moved to another type or version.
class ReleaseSignature
{
    Q_DECLARE_TR_FUNCTIONS(ReleaseSignature)
public:
    // The companion file's suffix.
    static QString suffix() { return QStringLiteral(".minisig"); }
    // Whether this build embeds an Ed25519 key and so requires the second signature.
    static bool required();
    // The trusted comment the release tool writes.
    static QByteArray trustedComment(const QString& type, int version, qint64 time);

    // Null when signatureText is a valid signature of content by the built-in key and its trusted
    // comment names exactly type and version; otherwise what did not match, for the log.
    // fileName only names the file in that text.
    static QString check(const QString& fileName, const QByteArray& content, const QByteArray& signatureText,
                         const QString& type, int version);
    // The same against the minisign public key file text publicKey.
    static QString check(const QByteArray& publicKey, const QString& fileName, const QByteArray& content,
                         const QByteArray& signatureText, const QString& type, int version);
    // The text for a signature file that is not there at all.
    static QString missing(const QString& fileName);

    // The values of "type=" and "version=" in a trusted comment; false when either is missing or
    // given twice.
    static bool parseTrustedComment(const QByteArray& comment, QString* type, QString* version);
};

#endif
