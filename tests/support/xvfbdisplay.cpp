#include "support/xvfbdisplay.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>

XvfbDisplay::XvfbDisplay()
{
    for (int n = 150; n < 250; ++n) {
        if (QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))
            || QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
            continue;
        server = new QProcess;
        server->start(QStringLiteral("Xvfb"), { QStringLiteral(":%1").arg(n), QStringLiteral("-screen"),
                                                QStringLiteral("0"), QStringLiteral("1024x768x24"),
                                                QStringLiteral("-nolisten"), QStringLiteral("tcp") });
        if (!server->waitForStarted(5000)) {
            delete server;
            server = nullptr;
            return;
        }
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && server->state() == QProcess::Running) {
            if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) {
                name = QStringLiteral(":%1").arg(n);
                return;
            }
            QThread::msleep(50);
        }
        server->kill();
        server->waitForFinished();
        delete server;
        server = nullptr;
    }
}

XvfbDisplay::~XvfbDisplay()
{
    if (server) {
        server->terminate();
        if (!server->waitForFinished(3000))
            server->kill();
        server->waitForFinished();
        delete server;
    }
}

QString XvfbDisplay::run(const QString& program, const QStringList& args, int* exitCode) const
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), name);
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(30000);
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

QStringList XvfbDisplay::findWindows(const QString& titleRegex) const
{
    const QString out = run(QStringLiteral("xdotool"), { QStringLiteral("search"), QStringLiteral("--name"), titleRegex });
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool XvfbDisplay::screenshot(const QString& pngPath) const
{
    int code = -1;
    run(QStringLiteral("sh"), { QStringLiteral("-c"),
                                QStringLiteral("xwd -root -silent | convert xwd:- '%1'").arg(pngPath) }, &code);
    return code == 0 && QFileInfo(pngPath).size() > 0;
}
