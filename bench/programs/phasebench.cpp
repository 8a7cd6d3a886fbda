// Runs one phase of an update run through the updater's own classes, for bench/run.sh, which
// times it against a general tool doing the same work:
//
//   phase-bench plan     --temp DIR --install DIR
//       MakeDownloadReplaceListFunc over an installation (DIR/TYPE.ini is the product ini); fails
//       unless every file is current, so that every file was hashed.
//   phase-bench download --ini FILE --mirrors FILE --out DIR [--streams N]
//       DownloadFileListTaskSpecification with its MD5 checks: the whole release into DIR.
//   phase-bench install  --ini FILE --downloads DIR --install DIR
//       FileReplaceListTaskSpecification: installs every file of the release from DIR (as the
//       download step leaves it) into the installation, unpacking and flushing as a run does.
//
// The product type is client_linux_amd64 (--type to change). Prints the phase's own time on
// standard error; exit status 0 only when the phase ended as expected.

#include "app/configuration.h"
#include "download/downloadfilelisttaskspecification.h"
#include "download/mirrors.h"
#include "fileops/filereplacelisttaskspecification.h"
#include "plan/filespecifications.h"
#include "plan/makedownloadreplacelistfunc.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTemporaryDir>

#include <cstdio>

namespace {

QString productIniName(const QString& type)
{
    return type + QStringLiteral(".ini");
}

// Builds the plan for the product ini in configuration.tempDir against installRoot.
bool makePlan(Configuration& configuration, const QString& installRoot, FileSpecifications& plan)
{
    MakeDownloadReplaceListFunc func(&configuration, plan, installRoot);
    QObject::connect(&func, &ASyncFunc::message, [](const QString& text) {
        if (text.startsWith(QLatin1String("warning")) || text.startsWith(QLatin1String("no files")))
            std::fprintf(stderr, "phase-bench: %s\n", qPrintable(text));
    });
    return func.run();
}

// Runs a task on this thread's event loop until it ends; true when it finished.
bool runTask(TaskSpecification& task)
{
    QEventLoop loop;
    QObject::connect(&task, &TaskSpecification::finished, &loop, &QEventLoop::quit);
    QObject::connect(&task, &TaskSpecification::canceled, &loop, &QEventLoop::quit);
    QObject::connect(&task, &TaskSpecification::error, [](const QString& text) {
        std::fprintf(stderr, "phase-bench: %s\n", qPrintable(text));
    });
    task.execute();
    if (task.getState() == TaskSpecification::Running)
        loop.exec();
    return task.getState() == TaskSpecification::Finished;
}

void report(const char* phase, const QElapsedTimer& timer)
{
    std::fprintf(stderr, "phase %s seconds %.3f\n", phase, timer.nsecsElapsed() / 1e9);
}

// What throwing away a finished step's task tree costs the thread that does it (the GUI thread
// in a run): the tree and the subtasks it discarded with deleteLater().
void reportTeardown(TaskSpecification* task)
{
    QElapsedTimer timer;
    timer.start();
    delete task;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::fprintf(stderr, "teardown seconds %.3f\n", timer.nsecsElapsed() / 1e9);
}

int plan(Configuration& configuration, const QString& installRoot)
{
    FileSpecifications plan;
    QElapsedTimer timer;
    timer.start();
    const bool ok = makePlan(configuration, installRoot, plan);
    report("plan", timer);
    if (!ok || !plan.downloadList.isEmpty() || !plan.replaceList.isEmpty()) {
        std::fprintf(stderr, "phase-bench: planning failed or found %lld files to replace\n",
                     static_cast<long long>(plan.replaceList.size()));
        return 1;
    }
    return 0;
}

int download(Configuration& configuration, const QString& iniPath, const QString& mirrorsIni)
{
    // Nothing installed and nothing downloaded yet: every file of the release is fetched.
    QDir().mkpath(configuration.tempDir);
    const QString target = configuration.tempDir + QLatin1Char('/') + productIniName(configuration.clientType);
    QFile::remove(target);
    if (!QFile::copy(iniPath, target)) {
        std::fprintf(stderr, "phase-bench: cannot copy the product ini into %s\n", qPrintable(configuration.tempDir));
        return 2;
    }
    QTemporaryDir nothingInstalled;
    FileSpecifications plan;
    if (!makePlan(configuration, nothingInstalled.path(), plan))
        return 2;

    Mirrors mirrors;
    Mirrors::seedRandomWithCurrentTime();
    mirrors.initDefault(mirrorsIni, configuration.clientVersion);
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    auto* task = new DownloadFileListTaskSpecification(&plan.downloadList, &manager, &mirrors, &configuration,
                                                       nullptr, 1.0);
    QElapsedTimer timer;
    timer.start();
    const bool ok = runTask(*task);
    report("download", timer);
    reportTeardown(task);
    return ok ? 0 : 1;
}

int install(Configuration& configuration, const QString& iniPath, const QString& downloads, const QString& installRoot)
{
    // The replace list of a run that found every installed file outdated.
    QTemporaryDir scratch;
    if (!QFile::copy(iniPath, scratch.filePath(productIniName(configuration.clientType)))) {
        std::fprintf(stderr, "phase-bench: cannot copy the product ini\n");
        return 2;
    }
    configuration.tempDir = scratch.path();
    QTemporaryDir nothingInstalled;
    FileSpecifications plan;
    if (!makePlan(configuration, nothingInstalled.path(), plan))
        return 2;

    configuration.tempDir = downloads;
    // No run of the engine here, so no session record to wait for.
    configuration.sessionRecordDurable = true;
    Configuration::setAppRootPath(installRoot);
    auto* task = new FileReplaceListTaskSpecification(&plan.replaceList, &plan.deleteList, &configuration, nullptr, 1.0);
    QObject::connect(task, &TaskSpecification::message, [](const QString& text) {
        if (text.startsWith(QLatin1String("Could")) || text.startsWith(QLatin1String("rolling")))
            std::fprintf(stderr, "phase-bench: %s\n", qPrintable(text));
    });
    QElapsedTimer timer;
    timer.start();
    const bool ok = runTask(*task);
    report("install", timer);
    reportTeardown(task);
    return ok ? 0 : 1;
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("phase"), QStringLiteral("plan, download or install"));
    const QCommandLineOption typeOption(QStringLiteral("type"), QStringLiteral("product type"), QStringLiteral("TYPE"),
                                        QStringLiteral("client_linux_amd64"));
    const QCommandLineOption versionOption(QStringLiteral("version"), QStringLiteral("release version"),
                                           QStringLiteral("N"), QStringLiteral("2"));
    const QCommandLineOption tempOption(QStringLiteral("temp"), QStringLiteral("temporary directory"), QStringLiteral("DIR"));
    const QCommandLineOption installOption(QStringLiteral("install"), QStringLiteral("installation"), QStringLiteral("DIR"));
    const QCommandLineOption iniOption(QStringLiteral("ini"), QStringLiteral("product ini"), QStringLiteral("FILE"));
    const QCommandLineOption mirrorsOption(QStringLiteral("mirrors"), QStringLiteral("mirrors.ini"), QStringLiteral("FILE"));
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("download directory"), QStringLiteral("DIR"));
    const QCommandLineOption downloadsOption(QStringLiteral("downloads"), QStringLiteral("downloaded files"),
                                             QStringLiteral("DIR"));
    const QCommandLineOption streamsOption(QStringLiteral("streams"), QStringLiteral("parallel downloads"),
                                           QStringLiteral("N"), QStringLiteral("6"));
    parser.addOptions({ typeOption, versionOption, tempOption, installOption, iniOption, mirrorsOption, outOption,
                        downloadsOption, streamsOption });
    parser.process(app);

    Configuration configuration;
    configuration.clientType = parser.value(typeOption);
    configuration.clientVersion = parser.value(versionOption).toInt();
    configuration.downloadStreams = parser.value(streamsOption).toInt();
    const QString phase = parser.positionalArguments().value(0);
    const auto path = [&parser](const QCommandLineOption& option) {
        return QDir(parser.value(option)).absolutePath();
    };
    if (phase == QLatin1String("plan") && parser.isSet(tempOption) && parser.isSet(installOption)) {
        configuration.tempDir = path(tempOption);
        return plan(configuration, path(installOption));
    }
    if (phase == QLatin1String("download") && parser.isSet(iniOption) && parser.isSet(mirrorsOption)
        && parser.isSet(outOption)) {
        configuration.tempDir = path(outOption);
        return download(configuration, path(iniOption), path(mirrorsOption));
    }
    if (phase == QLatin1String("install") && parser.isSet(iniOption) && parser.isSet(downloadsOption)
        && parser.isSet(installOption))
        return install(configuration, path(iniOption), path(downloadsOption), path(installOption));
    parser.showHelp(2);
}
