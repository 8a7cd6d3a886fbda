#ifndef CHECKSIGNATURETASKSPECIFICATION_H
#define CHECKSIGNATURETASKSPECIFICATION_H

#include <QString>

#include "tasks/asynctaskspecification.h"

// Checks one file on the thread pool (MD5 against an expected digest, or the RSA signature in
// fileName + ".sig" when the digest is empty) and reports the verdict through checkDone() before
// the task ends.
class CheckSignatureTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    // cancelOnFailure: a failed check cancels the task with an error; otherwise the task finishes
    // and the verdict travels only in checkDone().
    CheckSignatureTaskSpecification(QString fileName, QString md5, bool cancelOnFailure, QObject* parent,
                                    double parentProgressRange);

    QString getFileName() const { return fileName; }
    // The name a failed check reports, when the file is checked under another (a staged file).
    void setShownFileName(const QString& name) { shownFileName = name; }
    // Before the check starts: the file's MD5 as taken while it was written, compared instead of
    // reading the file again.
    void setWrittenMd5(const QString& digest) { writtenMd5 = digest; }
    // Before the check starts, for a signature check: the product type and version that the second
    // signature (in a build with an Ed25519 key) must name.
    void setRelease(const QString& type, int version)
    {
        releaseType = type;
        releaseVersion = version;
    }

signals:
    // Emitted on the GUI thread before finished() or canceled().
    void checkDone(bool pass, CheckSignatureTaskSpecification* task);

public slots:
    ASyncFunc* createFunction() override;
    void runDone(bool pass) override;

private:
    QString fileName;
    QString shownFileName;
    QString md5;
    QString writtenMd5;
    QString releaseType;
    int releaseVersion = 0;
    bool cancelOnFailure;
};

#endif
