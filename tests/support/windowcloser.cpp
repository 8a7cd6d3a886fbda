/*
 * Asks an X window to close the way a window manager's close button does. It connects to the given
 * display, interns WM_PROTOCOLS and WM_DELETE_WINDOW, and sends the window a client message
 * carrying the latter. The result only tells whether the server accepted the message, not whether
 * the program closed its window.
 */
#include "support/windowcloser.h"

#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>

namespace {
xcb_atom_t atom(xcb_connection_t* connection, const char* name)
{
    // only_if_exists 0 creates the atom when absent. A failed request gives no reply and
    // XCB_ATOM_NONE. The reply is heap memory released with free.
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, quint16(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}
}

bool WindowCloser::close(const QString& display, const QString& window)
{
    bool ok = false;
    // The id is read in base 10, as xdotool prints it, for example "12582919". Any other text ends
    // here with false.
    const xcb_window_t id = xcb_window_t(window.toULong(&ok));
    if (!ok)
        return false;
    // xcb_connect returns a connection object even when it fails, so the error path still
    // disconnects it.
    xcb_connection_t* connection = xcb_connect(display.toLatin1().constData(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    const xcb_atom_t protocols = atom(connection, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atom(connection, "WM_DELETE_WINDOW");
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    // Format 32 lets data32 carry the protocol atom and then the timestamp.
    event.format = 32;
    event.window = id;
    event.type = protocols;
    event.data.data32[0] = deleteWindow;
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask, the server delivers the event to the client that created the
    // window. The checked request lets xcb_request_check report, for example, an id that no longer
    // exists.
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_send_event_checked(connection, 0, id, XCB_EVENT_MASK_NO_EVENT,
                                           reinterpret_cast<const char*>(&event)));
    // Even without a server error, an atom that failed to intern makes the result false.
    const bool sent = protocols != XCB_ATOM_NONE && deleteWindow != XCB_ATOM_NONE && !error;
    std::free(error);
    xcb_disconnect(connection);
    return sent;
}
