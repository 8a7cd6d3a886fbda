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
    static bool checkExistingInstance(const QString& message);

    bool isListening() const;
    QString fullServerName() const; // the socket file, once listening

signals:
    void otherInstanceActivate(QString message);

private slots:
    void onNewConnection();
    void onReadyRead();

private:
    static bool instanceAnswers(const QString& name);

    QLocalServer* server;     // child
    QLocalSocket* connection; // the connection being read; deleted when replaced or done
};

#endif
