// corvela-updatehost: the UDP side of the update host. Tells updaters the latest version of each
// channel and where the banner is, from a small INI file.

#include <QCommandLineParser>
#include <QCoreApplication>

#include <signal.h>

#include <atomic>
#include <cstdio>

#include "updatehostconfig.h"
#include "updatehostserver.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char* const USAGE =
    "Usage: corvela-updatehost [--address ADDR] [--version-port N] [--banner-port N] CONFIG\n"
    "       corvela-updatehost --help\n";

const char* const HELP =
    "Answers the two UDP queries of the Corvela updater:\n"
    "  latest versions  port 17384, request 0x32 0x00, answer \"stable,beta,alpha\"\n"
    "  banner           port 2009,  request 0x01 0x01, answer \"pictureURL,pageURL\"\n"
    "Other datagrams are ignored. CONFIG is an INI file:\n"
    "  [versions]\n"
    "  stable=2\n"
    "  beta=3          ; optional, defaults to stable\n"
    "  alpha=4         ; optional, defaults to beta\n"
    "  [banner]        ; optional: without it banner lookups go unanswered\n"
    "  picture=http://example.com/banner.png\n"
    "  page=http://example.com/\n"
    "SIGHUP reads CONFIG again (a bad file keeps the previous answers); SIGINT or SIGTERM stop.\n"
    "\n"
    "  --address ADDR     numeric IPv4 or IPv6 address to listen on (default 127.0.0.1;\n"
    "                     0.0.0.0 for every IPv4 interface)\n"
    "  --version-port N   port of the version query (default 17384; 0: any free port)\n"
    "  --banner-port N    port of the banner lookup (default 2009; 0: any free port)\n"
    "  --help             show this text\n"
    "\n"
    "Once listening it prints one line: \"listening on ADDR version-port N banner-port N\".\n"
    "Exit status: 0 stopped by a signal, 1 cannot start (bad CONFIG, address in use), 2 bad\n"
    "command line.\n";

// The signal handler only sets these lock-free flags; the serve loop reads them and does the work
// outside the handler.
std::atomic<bool> stopRequested { false };
std::atomic<bool> reloadRequested { false };
// These are globals because reloadConfig is passed as a plain function pointer with no context,
// yet it must reach both.
UpdateHostConfig config;
QString configFile;

void onSignal(int number)
{
    // SIGHUP asks for a reload; the other installed signals, SIGINT and SIGTERM, ask to stop.
    if (number == SIGHUP)
        reloadRequested = true;
    else
        stopRequested = true;
}

void reloadConfig()
{
    QString error;
    // load keeps the previous answers when it fails, so a bad file is only logged and the host
    // keeps answering with what it had.
    if (config.load(configFile, error))
        std::printf("reloaded %s\n", configFile.toLocal8Bit().constData());
    else
        std::fprintf(stderr, "corvela-updatehost: %s; keeping the previous answers\n", error.toLocal8Bit().constData());
    // Flushed so the line shows at once even when stdout is a pipe or file, where stdio would
    // otherwise buffer it.
    std::fflush(stdout);
}

void installHandlers()
{
    // Without SA_RESTART, so that the signal interrupts poll() and the loop sees the flags.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int number : { SIGINT, SIGTERM, SIGHUP })
        sigaction(number, &action, nullptr);
}

int usageError(const QString& text)
{
    std::fprintf(stderr, "corvela-updatehost: %s\n%s", text.toLocal8Bit().constData(), USAGE);
    return EXIT_USAGE;
}

// Returns false for text that is not a decimal number or is above 65535; port has been overwritten
// by then and must not be used.
bool parsePort(const QCommandLineParser& parser, const QString& name, unsigned short fallback, unsigned short& port)
{
    // A port option left out takes the fallback, which is the server's default port.
    if (!parser.isSet(name)) {
        port = fallback;
        return true;
    }
    bool ok = false;
    const uint value = parser.value(name).toUInt(&ok, 10);
    port = static_cast<unsigned short>(value);
    // toUInt accepts values up to 4294967295, so "70000" parses, truncates to 4464, and is
    // rejected only by this range check.
    return ok && value <= 65535;
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({
        { QStringLiteral("address"), QString(), QStringLiteral("ADDR"), QStringLiteral("127.0.0.1") },
        { QStringLiteral("version-port"), QString(), QStringLiteral("N") },
        { QStringLiteral("banner-port"), QString(), QStringLiteral("N") },
        { { QStringLiteral("h"), QStringLiteral("help") }, QString() },
    });
    // parse() rather than process(), so a bad command line goes through usageError and ends with
    // exit status 2.
    if (!parser.parse(app.arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(USAGE, stdout);
        std::fputs("\n", stdout);
        std::fputs(HELP, stdout);
        return EXIT_OK;
    }
    if (parser.positionalArguments().size() != 1)
        return usageError(QStringLiteral("give exactly one CONFIG file"));
    unsigned short versionPort = 0;
    unsigned short bannerPort = 0;
    if (!parsePort(parser, QStringLiteral("version-port"), UpdateHostServer::defaultVersionPort, versionPort)
        || !parsePort(parser, QStringLiteral("banner-port"), UpdateHostServer::defaultBannerPort, bannerPort))
        return usageError(QStringLiteral("a port is a number from 0 to 65535"));

    // The config is loaded before binding, so a bad file ends the run with status 1 before any
    // port is taken.
    configFile = parser.positionalArguments().first();
    QString error;
    if (!config.load(configFile, error)) {
        std::fprintf(stderr, "corvela-updatehost: %s\n", error.toLocal8Bit().constData());
        return EXIT_FAILED;
    }
    UpdateHostServer server;
    const QString address = parser.value(QStringLiteral("address"));
    // bind may open the version socket and then fail on the banner one; the server's destructor
    // closes whatever was opened when main returns.
    if (!server.bind(address, versionPort, bannerPort, error)) {
        std::fprintf(stderr, "corvela-updatehost: %s\n", error.toLocal8Bit().constData());
        return EXIT_FAILED;
    }
    // Handlers are installed only once config and sockets are ready; before that, SIGINT or
    // SIGTERM end the process with their default action.
    installHandlers();
    // With port 0 given, this reports the port the system chose, as read back by bind.
    std::printf("listening on %s version-port %u banner-port %u\n", address.toLatin1().constData(),
                unsigned(server.versionPort()), unsigned(server.bannerPort()));
    std::fflush(stdout);
    // Returns only once stopRequested is set; reloadConfig runs from the loop between waits, never
    // inside the signal handler.
    server.serve(config, stopRequested, reloadRequested, reloadConfig);
    std::printf("stopped after %llu answers, %llu datagrams ignored\n",
                static_cast<unsigned long long>(server.answered()), static_cast<unsigned long long>(server.dropped()));
    return EXIT_OK;
}
