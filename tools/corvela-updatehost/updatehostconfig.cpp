/*
 * Reads the update host's version and banner answers from an INI file and builds them as the exact
 * bytes to send. load reads every value into locals and checks it, and assigns versions and banner
 * only at the end. A failure at any step therefore leaves the previous answers in place. readText
 * rejects values that QSettings splits into lists. readVersion turns numbers into plain decimal
 * and applies the defaults: beta falls back to stable, alpha to beta.
 */
#include "updatehostconfig.h"

#include <QFileInfo>
#include <QSettings>
#include <QVariant>

namespace {

// A value with a comma comes back from QSettings as a list: that is an error here, not a value.
bool readText(QSettings& ini, const QString& key, QString& text, QString& error)
{
    const QVariant value = ini.value(key);
    if (value.typeId() == QMetaType::QStringList) {
        error = QStringLiteral("%1 must not contain a comma").arg(key);
        return false;
    }
    // Surrounding spaces are dropped, so " 3 " reads as "3" and a value of only spaces counts as
    // empty.
    text = value.toString().trimmed();
    return true;
}

bool readVersion(QSettings& ini, const QString& key, const QString& fallback, QString& version, QString& error)
{
    if (!readText(ini, key, version, error))
        return false;
    // A missing or empty key takes the fallback, which is checked like any value: with stable "2"
    // and no beta, beta becomes "2".
    if (version.isEmpty())
        version = fallback;
    bool ok = false;
    const int number = version.toInt(&ok, 10);
    if (!ok || number < 1) {
        error = QStringLiteral("%1 must be a positive integer, not '%2'").arg(key, version);
        return false;
    }
    version = QString::number(number); // no leading zeros or sign
    return true;
}

}

bool UpdateHostConfig::load(const QString& fileName, QString& error)
{
    // Checked first because QSettings reads a missing file as an empty one without reporting an
    // error.
    if (!QFileInfo(fileName).isFile() || !QFileInfo(fileName).isReadable()) {
        error = QStringLiteral("cannot read %1").arg(fileName);
        return false;
    }
    QSettings ini(fileName, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        error = QStringLiteral("%1 is not a valid INI file").arg(fileName);
        return false;
    }
    QString stable;
    QString beta;
    QString alpha;
    QString text;
    if (!readText(ini, QStringLiteral("versions/stable"), text, error))
        return false;
    // A missing stable is caught here with a clear message; readVersion with its empty fallback
    // would only report it as not a positive integer.
    if (text.isEmpty()) {
        error = QStringLiteral("%1 has no [versions] stable").arg(fileName);
        return false;
    }
    if (!readVersion(ini, QStringLiteral("versions/stable"), QString(), stable, error)
        || !readVersion(ini, QStringLiteral("versions/beta"), stable, beta, error)
        || !readVersion(ini, QStringLiteral("versions/alpha"), beta, alpha, error))
        return false;
    // The answer holds only digits and commas, so Latin-1 covers it: stable=2, no beta, alpha=4
    // gives "2,2,4".
    const QByteArray newVersions = QStringLiteral("%1,%2,%3").arg(stable, beta, alpha).toLatin1();
    if (newVersions.size() > maxVersionAnswer) {
        error = QStringLiteral("the version answer %1 is longer than %2 bytes")
                    .arg(QString::fromLatin1(newVersions))
                    .arg(maxVersionAnswer);
        return false;
    }

    QString picture;
    QString page;
    if (!readText(ini, QStringLiteral("banner/picture"), picture, error)
        || !readText(ini, QStringLiteral("banner/page"), page, error))
        return false;
    QByteArray newBanner;
    // Only picture is required; an empty page gives "pictureURL,", which still splits into two
    // fields.
    if (!picture.isEmpty()) {
        newBanner = (picture + QLatin1Char(',') + page).toUtf8();
        if (newBanner.size() > maxBannerAnswer) {
            error = QStringLiteral("the banner answer is longer than %1 bytes").arg(maxBannerAnswer);
            return false;
        }
    } else if (!page.isEmpty()) {
        error = QStringLiteral("[banner] page is set but picture is not");
        return false;
    }
    // Both answers change together, and only after every check has passed.
    versions = newVersions;
    banner = newBanner;
    return true;
}
