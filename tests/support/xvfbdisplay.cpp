/*
 * Starts a private Xvfb server for one test, runs X client programs against it with DISPLAY set to
 * its name, and stops it when the object is destroyed. The constructor reads the display number
 * that Xvfb prints on standard output and stores it as ":N". An empty name means startup failed.
 * findWindows, pressKey and screenshot all go through run with that name, and only the destructor
 * stops the server.
 */
#include "support/xvfbdisplay.h"
#include "support/stopprocess.h"

#include <QDeadlineTimer>
#include <QFileInfo>

XvfbDisplay::XvfbDisplay()
{
    // -displayfd makes Xvfb choose a free display itself and print its number once it accepts
    // connections, so parallel tests neither collide nor connect too early.
    server = new QProcess;
    server->setProcessChannelMode(QProcess::SeparateChannels);
    server->start(QStringLiteral("Xvfb"), { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
                                            QStringLiteral("-screen"), QStringLiteral("0"),
                                            QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                                            QStringLiteral("tcp") });
    QByteArray out;
    QDeadlineTimer deadline(15000);
    // The loop ends when a newline arrives (the number is complete), when the process is no longer
    // running, when it could not start, or after 15 seconds. In every case except the first, out
    // may hold no number.
    while (server->waitForStarted(1000) && !out.contains('\n') && !deadline.hasExpired()
           && server->state() == QProcess::Running) {
        server->waitForReadyRead(200);
        out += server->readAllStandardOutput();
    }
    bool ok = false;
    // Output "99\n" gives the name ":99". Empty or partial output fails toInt, so name stays empty
    // and isValid returns false.
    const int number = out.trimmed().toInt(&ok);
    if (ok)
        name = QStringLiteral(":%1").arg(number);
}

XvfbDisplay::~XvfbDisplay()
{
    if (server) {
        stopProcess(*server, 3000);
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
    // A command still running after 10 seconds is killed so the test cannot hang. Its exit code is
    // then reported as -1, because a killed process does not end with NormalExit.
    if (!p.waitForFinished(10000)) {
        qWarning("%s did not finish on display %s", qPrintable(program), qPrintable(name));
        p.kill();
        p.waitForFinished();
    }
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

QStringList XvfbDisplay::findWindows(const QString& titleRegex) const
{
    const QString out = run(QStringLiteral("xdotool"), { QStringLiteral("search"), QStringLiteral("--name"), titleRegex });
    // xdotool prints one decimal window id per line, and no match gives an empty list.
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool XvfbDisplay::pressKey(const QString& window, const QString& key) const
{
    int code = -1;
    // --sync waits until the window really has the focus before the key is sent, so the key
    // reaches that window and not another.
    run(QStringLiteral("xdotool"), { QStringLiteral("windowfocus"), QStringLiteral("--sync"), window,
                                     QStringLiteral("key"), key }, &code);
    return code == 0;
}

bool XvfbDisplay::screenshot(const QString& pngPath) const
{
    int code = -1;
    // The root window dump is piped through ImageMagick's convert. Success needs both a zero exit
    // code from the shell and a non-empty file at pngPath.
    run(QStringLiteral("sh"), { QStringLiteral("-c"),
                                QStringLiteral("xwd -root -silent | convert xwd:- '%1'").arg(pngPath) }, &code);
    return code == 0 && QFileInfo(pngPath).size() > 0;
}

QString XvfbDisplay::diagnostics() const
{
    if (!server)
        return QStringLiteral("no Xvfb");
    // Only the last 2000 characters of the error output are kept. Reading the output consumes it,
    // so a second call shows only what arrived since the first.
    return QStringLiteral("Xvfb %1 state %2: %3")
        .arg(name)
        .arg(server->state())
        .arg(QString::fromLocal8Bit(server->readAllStandardError()).right(2000));
}
