#ifndef SINGLEINSTANCECHECKER_H
#define SINGLEINSTANCECHECKER_H

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// Makes a second updater of the same user and installation hand over to the running one.
class SingleInstanceChecker : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstanceChecker(QObject* parent);
    ~SingleInstanceChecker() override;

    static QString getLocalServerName();
    // The name for an updater at that path, run by this user.
    static QString serverNameFor(const QString& executablePath);
    // Where the guard's socket lives: a directory that only this user can enter and that nobody
    // else can have made (the session's runtime directory, or corvela-guard-<uid> in the
    // temporary directory); empty when there is none, and then there is no guard.
    static QString socketDirectory();
    // The socket of an updater at that path, run by this user; empty without a socket directory.
    static QString socketPathFor(const QString& executablePath);
    static QString getLocalServerPath();
    static bool checkExistingInstance(const QString& message);

    bool isListening() const;
    QString fullServerName() const; // the socket file, once listening

signals:
    void otherInstanceActivate(QString message);

private slots:
    void onNewConnection();
    void onReadyRead();

private:
    static bool instanceAnswers(const QString& path);

    QLocalServer* server;     // child
    QLocalSocket* connection; // the connection being read; deleted when replaced or done
};

#endif
