#ifndef UPDATECHECKER_H
#define UPDATECHECKER_H

#include <QString>
#include <cstddef>
#include <string>

// Asks the update host, over one blocking UDP exchange, for the latest version of each channel.
class UpdateChecker
{
public:
    static constexpr unsigned short defaultPort = 17384;
    static constexpr int defaultTimeoutMs = 5000;

    explicit UpdateChecker(const QString& host, unsigned short port = defaultPort,
                           int timeoutMs = defaultTimeoutMs);

    bool checkUpdate();
    bool readFromServer();
    // Takes one answer as it arrived: only its first maxReplySize bytes count, read as text up to
    // the first NUL.
    void parseDatagram(const char* data, std::size_t size);

    static constexpr std::size_t maxReplySize = 31;

    std::string getClientStableVersion() const { return stableVersion; }
    std::string getClientBetaVersion() const { return betaVersion; }
    std::string getClientAlphaVersion() const { return alphaVersion; }

private:
    void parseReply(const char* reply);

    std::string stableVersion;
    std::string betaVersion;
    std::string alphaVersion;
    QString host;
    unsigned short port;
    int timeoutMs;
};

#endif
