#include <QApplication>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include "app/configuration.h"
#include "app/singleinstancechecker.h"
#include "app/stallprobe.h"
#include "ui/mainwindow.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    StallProbe* stallProbe = StallProbe::fromEnvironment(&app); // child of app, if any
    Q_UNUSED(stallProbe);

    // Before anything touches the installation: a second instance hands over to the running one
    // and leaves its files, its replace journal included, alone.
    if (SingleInstanceChecker::checkExistingInstance(QStringLiteral("#")))
        return 0;

    const QString localeName = QLocale::system().name();
    QTranslator updaterTranslator;
    QTranslator libraryTranslator;
    (void)updaterTranslator.load(QLatin1String(":/i18n/update_") + localeName);
    (void)libraryTranslator.load(QLatin1String("translations/qt_") + localeName);
    QCoreApplication::installTranslator(&updaterTranslator);
    QCoreApplication::installTranslator(&libraryTranslator);

    Configuration config;
    MainWindow window(config);
    // At once, not when a run starts: the installation is whole while the window waits for the
    // user, and the set-aside copies go only after the recovery.
    window.recoverAtStart();
    if (!config.parseCommandLineOptions())
        return 1;

    if (config.startMode == 2)
        QTimer::singleShot(2000, &window, &MainWindow::onAutoStartUpdate);

    window.setUIToConfigSpecs();
    window.setVisible(true);
    const int status = app.exec();
    // A failed run shows its error and waits; only its window's close tells the caller.
    return status != 0 ? status : window.exitStatus();
}
