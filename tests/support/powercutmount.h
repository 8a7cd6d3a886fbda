#ifndef POWERCUTMOUNT_H
#define POWERCUTMOUNT_H

#include <QProcess>
#include <QString>
#include <QStringList>

// The modelled disk of the power-cut tests (the corvela-powercutfs program) mounted on a directory,
// as a child process of the test. Its state directory holds the live tree and the model's store;
// it must not be inside the mount point. Everything under the mount is durable when it is
// mounted; after a cut, unmount() brings back what the model says a disk would have kept.
class PowerCutMount
{
public:
    PowerCutMount(const QString& stateDir, const QString& mountPoint, const QStringList& emptiedAtBoot = QStringList());
    ~PowerCutMount(); // unmounts

    PowerCutMount(const PowerCutMount&) = delete;
    PowerCutMount& operator=(const PowerCutMount&) = delete;

    // Whether FUSE can be used here at all.
    static bool available(QString* why);

    bool mount();
    // Unmounts (lazily if still busy) and waits for the program to end, which puts the durable
    // state in place after a cut. False if it could not unmount or the program failed.
    bool unmount();
    bool isMounted() const { return process.state() == QProcess::Running; }

    QString path() const { return mountPoint; }
    QString filePath(const QString& relative) const { return mountPoint + QLatin1Char('/') + relative; }
    // The live tree as it is under the mount, without going through it.
    QString livePath() const { return stateDir + QStringLiteral("/live"); }

    // The power goes right after durable point n (counted from the mount) has succeeded.
    bool cutAfter(qint64 n);
    bool cutNow();
    // Durable points so far, or -1 if the control file cannot be read.
    qint64 durablePoints() const;
    // Each false also when the control file cannot be read.
    bool powerOn() const;
    bool powerCut() const;
    // One line per durable point of this mount: "<number> <fsync|fdatasync|fsyncdir> <path>".
    QStringList durableLog() const;
    QString errors() const { return errorText; }

private:
    bool command(const QByteArray& text);
    QByteArray status() const;

    QString stateDir;
    QString mountPoint;
    QStringList emptied;
    QProcess process;
    QString errorText;
};

#endif
