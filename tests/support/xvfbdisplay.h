#ifndef XVFBDISPLAY_H
#define XVFBDISPLAY_H

#include <QProcess>
#include <QString>

// A private Xvfb display for one end-to-end test, so that parallel tests never see each other's
// windows. It lives as long as this object.
class XvfbDisplay
{
public:
    XvfbDisplay();
    ~XvfbDisplay();

    bool isValid() const { return !name.isEmpty(); }
    QString display() const { return name; }

    // Runs a command on this display and returns its standard output (trimmed).
    QString run(const QString& program, const QStringList& args, int* exitCode = nullptr) const;
    // Window ids whose title matches the regular expression, via xdotool.
    QStringList findWindows(const QString& titleRegex) const;
    // Gives the window the focus and presses key (an xdotool key name) in it; false if xdotool failed.
    bool pressKey(const QString& window, const QString& key) const;
    // Saves a PNG screenshot of the whole screen.
    bool screenshot(const QString& pngPath) const;
    // The server's state and error output, for failure messages.
    QString diagnostics() const;

private:
    QString name;
    QProcess* server = nullptr; // owned
};

#endif
