#ifndef WINDOWCLOSER_H
#define WINDOWCLOSER_H

#include <QString>

// Asks a window on an X display to close, as a window manager's close button does: a
// WM_DELETE_WINDOW message, which the program may answer (or refuse) as it would the user's
// click. xdotool's windowclose destroys the window instead, which no program can answer.
namespace WindowCloser {
// window: the decimal id xdotool prints. True once the message was delivered to the server.
bool close(const QString& display, const QString& window);
}

#endif
