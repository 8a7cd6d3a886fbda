#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QByteArray>
#include <QString>
#include <QWidget>

#include "ui_mainwindow.h"

class Configuration;
class QCloseEvent;
class RunLog;
class UpdateEngine;

// The updater's only window: shows a run's progress and log, and turns the user's clicks and the
// close box into engine calls.
class MainWindow : public QWidget, private Ui::MainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(Configuration& config);

    void setUIToConfigSpecs();
    // Undoes or completes a replacement that was cut short, before anything else; what it did
    // appears in the log.
    void recoverAtStart();
    // What the program ends with once the window has closed normally: 3 when the last run ended
    // in an error, otherwise 0.
    int exitStatus() const;

public slots:
    void onAutoStartUpdate();

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void onFatalConfigError(QString errorMessage);
    void onFatalError(QString errorMessage);
    void onError(QString errorMessage);
    void on_startButton_clicked();
    void onAppendText(QString text);
    void onProgressUpdate(qreal doneFrac);
    void onDownloadProgress(quint64 downloadDone, quint64 downloadTotal, quint64 speed, bool downloading);
    void onUpdateFinished();
    void onUpdateCanceled();
    void onOtherInstanceActivate(QString message);
    void onDetailsPressed();
    void onBannerFound(QByteArray bannerImage, QString clickUrl);

private:
    // text, and where the log file of this run is, if one is kept.
    QString withLogPath(const QString& text) const;

    Configuration* config; // not owned
    UpdateEngine* engine;  // child
    RunLog* runLog;        // child
    bool runRequested;     // the user (or --nouser) started a run: configuration failures are no longer the command line's
    bool startsClient;     // the run succeeded: the start button launches the client
    bool quitOnCancel;     // the user confirmed closing: the coming end of the run ends the program
};

#endif
