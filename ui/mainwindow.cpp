#include "ui/mainwindow.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/configuration.h"

MainWindow::MainWindow(Configuration& config)
    : QWidget(nullptr)
    , config(&config)
{
    setObjectName(QStringLiteral("MainWindow"));
    setWindowTitle(tr("Corvela 3 Client Update"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(tr("<span style=\" font-size:14pt; font-weight:bold;\">Corvela 3 Client Update</span>"), this);
    layout->addWidget(title);
    versionLabel = new QLabel(this);
    versionLabel->setObjectName(QStringLiteral("versionLabel"));
    layout->addWidget(versionLabel);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    startButton = new QPushButton(tr("Start Update"), this);
    startButton->setObjectName(QStringLiteral("startButton"));
    startButton->setDefault(true);
    buttons->addWidget(startButton);
    layout->addLayout(buttons);

    connect(&config, &Configuration::fatalError, this, &MainWindow::onFatalConfigError);
}

void MainWindow::setUIToConfigSpecs()
{
    switch (config->updateChannel) {
    case BetaChannel:
        versionLabel->setText(tr("Beta channel"));
        break;
    case AlphaChannel:
        versionLabel->setText(tr("Alpha channel (%1)").arg(config->clientVersion));
        break;
    case StableChannel:
        break;
    }
}

void MainWindow::onAutoStartUpdate()
{
    startButton->click();
}

void MainWindow::onFatalConfigError(QString errorMessage)
{
    QMessageBox::critical(nullptr, QObject::tr("Error"), errorMessage, QMessageBox::Ok);
    // Has no effect before the event loop runs; main then ends with status 1 itself.
    QCoreApplication::exit(1);
}
