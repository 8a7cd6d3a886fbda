// corvela-release: turns a build of the client into one version of a mirror tree, signed and
// checked, the way the updater fetches it.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <cstdio>

#include "crypto/minisignsigner.h"
#include "releasewriter.h"

namespace {

// These values are the exit statuses that the help text promises.
constexpr int EXIT_OK = 0;
constexpr int EXIT_BUILD_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Printed after every usage error, and before HELP for --help.
const char* const USAGE =
    "Usage: corvela-release build --type TYPE --version N --key PRIVATE --out MIRRORDIR\n"
    "                             [--compress RULE] [--previous OLDDIR]... [--no-deltas]\n"
    "                             [--jobs N] [--progress] [--ed25519-key SECRET]\n"
    "                             SOURCEDIR\n"
    "       corvela-release keygen PUBLIC SECRET\n"
    "       corvela-release --help\n";

const char* const HELP =
    "Builds version N of product TYPE from the client build in SOURCEDIR and writes it to\n"
    "MIRRORDIR/N, ready to be served by the mirrors:\n"
    "  MIRRORDIR/N/TYPE.ini      the product ini: every file's MD5 and size, section \"client\"\n"
    "  MIRRORDIR/N/TYPE.ini.sig  its signature, made with the private key\n"
    "  MIRRORDIR/N/client/...    every file of SOURCEDIR, plain or gzip-compressed (PATH.gz)\n"
    "  MIRRORDIR/N/deltas/...    binary patches from files of the previous releases, listed in\n"
    "  MIRRORDIR/N/TYPE.delta.ini  the delta index, signed like the product ini (.sig)\n"
    "The release is assembled beside MIRRORDIR/N, read back through the updater's own plan\n"
    "compilation, and moved into place only when everything checks out.\n"
    "\n"
    "  --type TYPE        product type, e.g. client_linux_amd64 (the product ini is TYPE.ini)\n"
    "  --version N        version number, a positive integer\n"
    "  --key PRIVATE      private key file (corvela-sign keygen)\n"
    "  --out MIRRORDIR    mirror root; MIRRORDIR/N must not exist or be empty\n"
    "  --compress RULE    which files are stored gzip-compressed:\n"
    "                       auto        those that get smaller (default)\n"
    "                       none | all\n"
    "                       min-size:N  files of at least N bytes\n"
    "                       glob:P[,P]  files matching a pattern: without \"/\" the file name\n"
    "                                   (glob:*.so), with \"/\" the whole path (glob:data/*)\n"
    "  --previous OLDDIR  a previous release, for the \"delete\" section and binary patches;\n"
    "                     may be given several times. Either its version directory on the\n"
    "                     mirror (holding TYPE.ini and TYPE.ini.sig; its own deletes are\n"
    "                     carried over) or the source tree it was built from. Files it\n"
    "                     installed that SOURCEDIR no longer has are deleted; for each file\n"
    "                     it installed differently a patch is kept when it takes at most half\n"
    "                     of the file's download\n"
    "  --no-deltas        no binary patches and no delta index\n"
    "  --ed25519-key SECRET  also sign with this Ed25519 key (a minisign secret key file,\n"
    "                     or one from \"corvela-release keygen\"): writes TYPE.ini.minisig and\n"
    "                     TYPE.delta.ini.minisig in minisign's format, trusted comment\n"
    "                     \"corvela-release type=TYPE version=N time=SECONDS\". An encrypted\n"
    "                     key's password is read from the first line of standard input.\n"
    "                     Without it no .minisig is written; updaters built with an Ed25519\n"
    "                     key (-DCORVELA_ED25519_PUBLIC_KEY_FILE) then refuse the release\n"
    "  --jobs N           threads for hashing and compressing (default: one per core)\n"
    "  --progress         show progress also for small trees (it is shown from 64 MB or\n"
    "                     2000 files on): redrawn on a terminal, a line per tenth otherwise\n"
    "  --help             show this text\n"
    "\n"
    "\"keygen PUBLIC SECRET\" makes an Ed25519 key pair in minisign's format (the secret key\n"
    "unencrypted, readable by its owner only): \"minisign -V -p PUBLIC\" checks what it signs,\n"
    "and PUBLIC is what a build of the updater embeds.\n"
    "\n"
    "Warnings go to standard error, among them one line for each executable file (any x bit,\n"
    "\"#!\" or an ELF program) that a new installation would get without its executable bit.\n"
    "\n"
    "Exit status: 0 release written, 1 build failed (nothing is left in MIRRORDIR),\n"
    "2 bad command line.\n";

// Prints the message and the usage text to stderr, and returns the status that main() passes on.
int usageError(const QString& text)
{
    std::fprintf(stderr, "corvela-release: %s\n%s", text.toLocal8Bit().constData(), USAGE);
    return EXIT_USAGE;
}

// Writes a new file readable by its owner only; never replaces one.
bool writeNewFile(const QString& path, const QByteArray& data, QFile::Permissions permissions, QString& error)
{
    // NewOnly makes open() fail when the path already exists, so an existing key file is never
    // overwritten; the permissions are applied when the file is created.
    QFile file(path);
    // Created with its permissions: a secret key is never readable by others, not even briefly.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, permissions) || file.write(data) != data.size() || !file.flush()) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// positional holds "keygen", then PUBLIC, then SECRET, so exactly three entries are needed.
int makeKeyPair(const QStringList& positional)
{
    if (positional.size() != 3)
        return usageError(QStringLiteral("keygen takes PUBLIC and SECRET"));
    MinisignSigner signer;
    QString error;
    // The steps run in order and stop at the first failure, whose message is left in error:
    // generate, write the secret key as owner-only, then write the public key readable by all.
    if (!signer.generate(&error)
        || !writeNewFile(positional.at(2), signer.secretKeyFile(), QFile::ReadOwner | QFile::WriteOwner, error)
        || !writeNewFile(positional.at(1), signer.publicKeyFile(),
                         QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther, error)) {
        std::fprintf(stderr, "corvela-release: %s\n", error.toLocal8Bit().constData());
        return EXIT_BUILD_FAILED;
    }
    std::printf("Ed25519 key pair written: public key %s, secret key %s\n",
                positional.at(1).toLocal8Bit().constData(), positional.at(2).toLocal8Bit().constData());
    return EXIT_OK;
}

// Returns the option's value; only the first empty value records a message. With --type and --key
// both missing, the error names --type, since the calls below run in that order.
QString requiredValue(const QCommandLineParser& parser, const QString& name, QString& missing)
{
    const QString value = parser.value(name);
    if (value.isEmpty() && missing.isEmpty())
        missing = QStringLiteral("--%1 is required").arg(name);
    return value;
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    // Options may follow SOURCEDIR, as in "build SRC --type T".
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    parser.addOptions({
        { QStringLiteral("type"), QString(), QStringLiteral("TYPE") },
        { QStringLiteral("version"), QString(), QStringLiteral("N") },
        { QStringLiteral("key"), QString(), QStringLiteral("PRIVATE") },
        { QStringLiteral("out"), QString(), QStringLiteral("MIRRORDIR") },
        { QStringLiteral("compress"), QString(), QStringLiteral("RULE"), QStringLiteral("auto") },
        { QStringLiteral("previous"), QString(), QStringLiteral("OLDDIR") },
        { QStringLiteral("no-deltas"), QString() },
        { QStringLiteral("jobs"), QString(), QStringLiteral("N") },
        { QStringLiteral("progress"), QString() },
        { QStringLiteral("ed25519-key"), QString(), QStringLiteral("SECRET") },
        { { QStringLiteral("h"), QStringLiteral("help") }, QString() },
    });
    // Unknown options and missing option values are rejected here, before any command is looked
    // at.
    if (!parser.parse(app.arguments()))
        return usageError(parser.errorText());
    // --help wins over any command and over any other error found after this point.
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(USAGE, stdout);
        std::fputs("\n", stdout);
        std::fputs(HELP, stdout);
        return EXIT_OK;
    }
    const QStringList positional = parser.positionalArguments();
    // keygen uses only its positional arguments; any build options given with it are parsed but
    // ignored.
    if (!positional.isEmpty() && positional.first() == QLatin1String("keygen"))
        return makeKeyPair(positional);
    // The command must be the first positional argument; an empty list and an unknown word get
    // different messages.
    if (positional.isEmpty() || positional.first() != QLatin1String("build"))
        return usageError(positional.isEmpty() ? QStringLiteral("no command given")
                                               : QStringLiteral("unknown command '%1'").arg(positional.first()));
    // After "build" exactly one path must follow; an empty list was rejected just above.
    if (positional.size() != 2)
        return usageError(positional.size() < 2 ? QStringLiteral("no SOURCEDIR given")
                                                : QStringLiteral("build takes one SOURCEDIR"));

    ReleaseOptions options;
    QString missing;
    options.type = requiredValue(parser, QStringLiteral("type"), missing);
    const QString version = requiredValue(parser, QStringLiteral("version"), missing);
    options.keyFile = requiredValue(parser, QStringLiteral("key"), missing);
    options.outDir = requiredValue(parser, QStringLiteral("out"), missing);
    // Optional: an empty string means no Ed25519 signature is made.
    options.ed25519KeyFile = parser.value(QStringLiteral("ed25519-key"));
    // Every --previous occurrence, in command-line order; empty when none is given.
    options.previousDirs = parser.values(QStringLiteral("previous"));
    options.deltas = !parser.isSet(QStringLiteral("no-deltas"));
    options.sourceDir = positional.at(1);
    // All four required values are read before this check, so one run reports only the first one
    // missing.
    if (!missing.isEmpty())
        return usageError(missing);

    // The type names a file on the mirror and in the updater's temporary directory.
    static const QRegularExpression typePattern(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]*$"));
    if (!typePattern.match(options.type).hasMatch())
        return usageError(QStringLiteral("--type '%1' is not a plain name (letters, digits, _ . -)").arg(options.type));
    bool ok = false;
    // Base 10 only; "0", "-3" and non-numbers are refused.
    options.version = version.toInt(&ok, 10);
    if (!ok || options.version < 1)
        return usageError(QStringLiteral("--version '%1' is not a positive integer").arg(version));
    QString ruleError;
    // The default "auto" is used when --compress is absent; the rule reports its own parse error.
    if (!options.compression.parse(parser.value(QStringLiteral("compress")), ruleError))
        return usageError(ruleError);
    options.progress = parser.isSet(QStringLiteral("progress"));
    // One thread per core unless --jobs is given; --jobs 0 or a non-number is a usage error.
    options.jobs = QThread::idealThreadCount();
    if (parser.isSet(QStringLiteral("jobs"))) {
        options.jobs = parser.value(QStringLiteral("jobs")).toInt(&ok, 10);
        if (!ok || options.jobs < 1)
            return usageError(QStringLiteral("--jobs needs a positive number"));
    }

    ReleaseWriter writer(options);
    QString error;
    const bool built = writer.build(error);
    // Warnings are printed whether or not the build succeeded, and before the error message.
    for (const QString& warning : writer.warnings())
        std::fprintf(stderr, "corvela-release: warning: %s\n", warning.toLocal8Bit().constData());
    if (!built) {
        std::fprintf(stderr, "corvela-release: %s\n", error.toLocal8Bit().constData());
        return EXIT_BUILD_FAILED;
    }
    // The summary goes to stdout and only after a successful build; errors and warnings go to
    // stderr.
    std::fputs(writer.summary().toLocal8Bit().constData(), stdout);
    return EXIT_OK;
}
