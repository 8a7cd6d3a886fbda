#ifndef TESTCERTIFICATEAUTHORITY_H
#define TESTCERTIFICATEAUTHORITY_H

#include <QString>
#include <QTemporaryDir>

// A certificate authority made with openssl for one test, and the server certificates it signs.
// trust() puts it into the system store, which is what the TLS backend of Qt and the real updater
// consult; it stays there until untrust() or the end of this object. The store is the machine's:
// from trust() to untrust() this object holds the lock that every test changing it takes.
class TestCertificateAuthority
{
public:
    explicit TestCertificateAuthority(const QString& name);
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    bool isValid() const { return valid; }
    QString certificateFile() const;
    QString lastError() const { return error; }

    // A server certificate and key for subjectAltName (e.g. "IP:127.0.0.1"), valid for `days`
    // days from now; a negative number gives one that has already expired.
    bool issue(const QString& fileStem, const QString& subjectAltName, int days, QString* certificateFile,
               QString* keyFile);

    bool trust();
    void untrust();
    bool isTrusted() const { return !storeFile.isEmpty(); }

    static QString storeDirectory();

private:
    bool openssl(const QStringList& arguments);
    static bool refreshStore(bool fresh);
    static void removeStaleCopies();

    QTemporaryDir dir;
    QString name;
    QString storeFile;
    QString error;
    int lockFd = -1;
    bool valid = false;
};

#endif
