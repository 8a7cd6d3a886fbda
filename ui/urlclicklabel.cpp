#include "ui/urlclicklabel.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QUrl>

UrlClickLabel::UrlClickLabel(QWidget* parent)
    : QLabel(parent)
{
}

void UrlClickLabel::setUrl(const QString& newUrl)
{
    url = newUrl;
}

void UrlClickLabel::mousePressEvent(QMouseEvent* event)
{
    // Before a banner has arrived there is nothing to open.
    if (!url.isEmpty())
        QDesktopServices::openUrl(QUrl(url));
    event->accept();
}
