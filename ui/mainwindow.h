#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QString>
#include <QWidget>

class Configuration;
class QLabel;
class QPushButton;

// The updater's only window.
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    explicit MainWindow(Configuration& config);

    void setUIToConfigSpecs();

public slots:
    void onAutoStartUpdate();

private slots:
    void onFatalConfigError(QString errorMessage);

private:
    Configuration* config; // not owned
    QLabel* versionLabel;  // child
    QPushButton* startButton; // child
};

#endif
