#ifndef UPDATEHOSTCONFIG_H
#define UPDATEHOSTCONFIG_H

#include <QByteArray>
#include <QString>

// The answers of the update host, from a small INI file:
//   [versions]  stable=N, beta=N (default: stable), alpha=N (default: beta)
//   [banner]    picture=URL, page=URL (optional; without it banner lookups go unanswered)
// Every answer is checked against what the updater can read: versions are positive integers, the
// version answer fits the updater's 31-byte buffer, URLs hold no comma (the field separator).
class UpdateHostConfig
{
public:
    // False, with a reason in error; the previous answers are kept then.
    bool load(const QString& fileName, QString& error);

    // "stable,beta,alpha"
    QByteArray versionAnswer() const { return versions; }
    // "pictureURL,pageURL", or empty when no banner is configured.
    QByteArray bannerAnswer() const { return banner; }

    static constexpr int maxVersionAnswer = 31;
    static constexpr int maxBannerAnswer = 1024;

private:
    QByteArray versions;
    QByteArray banner;
};

#endif
