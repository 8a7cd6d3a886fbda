#ifndef DOWNLOADFIXTURE_H
#define DOWNLOADFIXTURE_H

#include <QNetworkAccessManager>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

#include "download/mirrors.h"
#include "support/faulthttpserver.h"

// What the tests of the download steps stand on: a download directory of their own for each case,
// the network manager, a real HTTP server with faults on loopback, and a mirror pool read from a
// mirrors.ini that lies outside the download directory (which the tests inspect). A test class
// derives from it beside QObject and calls startDownloads() in init(), stopDownloads() in cleanup().
class DownloadFixture
{
public:
    DownloadFixture();
    ~DownloadFixture();
    DownloadFixture(const DownloadFixture&) = delete;
    DownloadFixture& operator=(const DownloadFixture&) = delete;

protected:
    // Seeds the pool's choice of mirror, makes a fresh download directory and the manager; false if
    // the directory could not be made.
    [[nodiscard]] bool startDownloads(quint32 seed);
    // Starts the server; false if it does not listen.
    [[nodiscard]] bool startServer();
    // Once the test's tasks are gone: the pool, the manager, the server, the directory.
    void stopDownloads();
    // A pool of HTTP mirrors on baseUrls for the client of the given version, each allowed retries
    // failures; null if its mirrors.ini could not be written.
    std::unique_ptr<Mirrors> makePool(const QStringList& baseUrls, int retries = 5, int clientVersion = 5);

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QNetworkAccessManager> manager;
    std::unique_ptr<FaultHttpServer> server;
    std::unique_ptr<Mirrors> mirrors;

private:
    QTemporaryDir settingsDir;
};

#endif
