#include <QApplication>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include "app/configuration.h"
#include "app/singleinstancechecker.h"
#include "app/stallprobe.h"
#include "engine/updateengine.h"
#include "ui/mainwindow.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    StallProbe* stallProbe = StallProbe::fromEnvironment(&app); // child of app, if any
    Q_UNUSED(stallProbe);

    const QString root = Configuration::getAppRootPath();
    UpdateEngine::removeOldFiles(root);
    UpdateEngine::removeOldFiles(root + QLatin1String("/imageformats"));
    UpdateEngine::removeOldFiles(root + QLatin1String("/accessible"));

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
    if (!config.parseCommandLineOptions())
        return 1;

    if (config.startMode == 2)
        QTimer::singleShot(2000, &window, &MainWindow::onAutoStartUpdate);

    window.setUIToConfigSpecs();
    window.setVisible(true);
    return app.exec();
}
