/*
 * Runs the updater under an X display in a German and in the C locale and checks what it shows.
 * One test passes a rejected argument and expects a box titled "Fehler", no "Error" box and no
 * main window; pressing Return must then end the program with exit code 1. The other test takes a
 * screenshot in each locale and crops it to the main window. The top strip of the two crops must
 * match, and the lower-right strip must differ. Screenshots are saved in a folder under the build
 * directory, which initTestCase creates.
 */
#include <QtTest>

#include <QImage>
#include <QScopedPointer>

#include "support/stopprocess.h"
#include "support/testpaths.h"
#include "support/updaterinstall.h"
#include "support/xvfbdisplay.h"

// The real program on a German system: the embedded translation is picked by the locale.
class TestGermanRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void rejectedCommandLineSaysFehler();
    void windowShowsGermanStartButton();

private:
    QImage windowShot(const QString& locale, const QString& name);
    static QString shotPath(const QString& name) { return TestPaths::buildDir() + "/screenshots/" + name; }

    XvfbDisplay display;
};

void TestGermanRun::initTestCase()
{
    QVERIFY2(display.isValid(), "no X display and Xvfb could not be started");
    QDir().mkpath(TestPaths::buildDir() + "/screenshots");
}

void TestGermanRun::rejectedCommandLineSaysFehler()
{
    UpdaterInstall install;
    QVERIFY(install.isValid());
    QScopedPointer<QProcess> updater(install.start(display, { "foo" }, "de_DE.UTF-8"));

    QStringList boxes;
    // The assignment inside the condition keeps the matched window ids so that the first one can
    // be pressed below; the check is retried for up to 20 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!(boxes = display.findWindows("^Fehler$")).isEmpty(), 20000);
    QVERIFY(display.findWindows("^Error$").isEmpty());
    QVERIFY(UpdaterInstall::mainWindows(display, *updater).isEmpty());
    QVERIFY(display.screenshot(shotPath("german-rejected-command-line.png")));

    QVERIFY(display.pressKey(boxes.first(), "Return"));
    QVERIFY(updater->waitForFinished(15000));
    QCOMPARE(updater->exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater->exitCode(), 1);
}

// Runs the updater in the locale, saves a screenshot and returns the window's part of it.
QImage TestGermanRun::windowShot(const QString& locale, const QString& name)
{
    UpdaterInstall install;
    if (!install.isValid())
        return QImage();
    QScopedPointer<QProcess> updater(install.start(display, { "client_linux_amd64", "7" }, locale));
    const QString window = UpdaterInstall::waitForMainWindow(display, *updater);
    QImage part;
    if (!window.isEmpty()) {
        // Let the window paint before the picture is taken.
        display.run("xdotool", { "windowfocus", "--sync", window });
        QTest::qWait(500);
        // With --shell, xdotool prints KEY=VALUE lines such as WIDTH=400. Lines that do not split
        // into exactly two parts are skipped, and a missing key reads as 0 through
        // QMap::operator[].
        const QString geometry = display.run("xdotool", { "getwindowgeometry", "--shell", window });
        QMap<QString, int> g;
        for (const QString& line : geometry.split('\n')) {
            const QStringList kv = line.split('=');
            if (kv.size() == 2)
                g[kv[0]] = kv[1].toInt();
        }
        if (display.screenshot(shotPath(name)))
            part = QImage(shotPath(name)).copy(g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]);
    }
    // The updater is stopped even when no window appeared, so the next call starts without it.
    stopProcess(*updater, 5000);
    return part;
}

void TestGermanRun::windowShowsGermanStartButton()
{
    const QImage german = windowShot("de_DE.UTF-8", "german-window.png");
    const QImage english = windowShot("C", "english-window.png");
    QVERIFY(!german.isNull());
    QVERIFY(!english.isNull());
    // The same rectangles must cut the same areas from both crops.
    QCOMPARE(german.size(), english.size());

    // The title and logo are not translated; the button row is.
    const int h = german.height();
    const QRect top(0, 0, german.width(), 50);
    // For a 400×300 window, this gives x 200, y 260, size 200×40: the right half of the bottom 40
    // rows.
    const QRect buttons(german.width() / 2, h - 40, german.width() / 2, 40);
    QCOMPARE(german.copy(top), english.copy(top));
    QVERIFY(german.copy(buttons) != english.copy(buttons));
}

QTEST_GUILESS_MAIN(TestGermanRun)
#include "tst_germanrun.moc"
