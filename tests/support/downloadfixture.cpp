/*
 * Sets up and tears down each case's download state. startDownloads seeds the mirror choice and
 * creates a fresh directory and network manager, startServer adds a loopback server, and
 * stopDownloads releases the pool, manager, server and directory in that order.
 */
#include "support/downloadfixture.h"

#include "support/mirrorsini.h"

DownloadFixture::DownloadFixture() = default;

DownloadFixture::~DownloadFixture()
{
    // A case that never reached cleanup still has its objects released, in the same order.
    stopDownloads();
}

bool DownloadFixture::startDownloads(quint32 seed)
{
    Mirrors::seedRandom(seed);
    dir = std::make_unique<QTemporaryDir>();
    manager = std::make_unique<QNetworkAccessManager>();
    return dir->isValid();
}

bool DownloadFixture::startServer()
{
    server = std::make_unique<FaultHttpServer>();
    return server->listen();
}

void DownloadFixture::stopDownloads()
{
    mirrors.reset();
    manager.reset();
    server.reset();
    dir.reset();
}

std::unique_ptr<Mirrors> DownloadFixture::makePool(const QStringList& baseUrls, int retries, int clientVersion)
{
    // settingsDir lives as long as the fixture, so writing mirrors.ini never adds a file to the
    // download directory.
    const QString ini = settingsDir.filePath(QStringLiteral("mirrors.ini"));
    if (!MirrorsIni::writeHttp(ini, baseUrls, retries))
        return nullptr;
    auto pool = std::make_unique<Mirrors>();
    pool->initDefault(ini, clientVersion);
    return pool;
}
