/* Waits for a top-level window of the given name to be mapped on the X display, by the X server's own MapNotify
 * event rather than by polling, so that a start-up figure holds no polling interval. Prints "ready" once it listens,
 * and exits 0 when the window shows (1 after SECONDS without it).
 *
 *   wait_mapped NAME SECONDS
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int named(Display* display, Window window, const char* name)
{
    XTextProperty text;
    int found = 0;
    if (XGetWMName(display, window, &text) && text.value) {
        found = strcmp((const char*)text.value, name) == 0;
        XFree(text.value);
    }
    return found;
}

/* A window may be gone again by the time its name is read; that is no failure of the wait. */
static int ignore(Display* display, XErrorEvent* error)
{
    (void)display;
    (void)error;
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    Display* display = XOpenDisplay(NULL);
    if (!display)
        return 2;
    XSetErrorHandler(ignore);
    const Window root = DefaultRootWindow(display);
    /* Without a window manager a program's top-level windows are the root's children. Their names can come after
       the map, so name changes are watched too. */
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    printf("ready\n");
    fflush(stdout);
    const time_t deadline = time(NULL) + atoi(argv[2]);
    Window mapped[256];
    int count = 0;
    while (time(NULL) < deadline) {
        if (!XPending(display)) {
            struct pollfd fd = {ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, 1000);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify) {
            if (named(display, event.xmap.window, argv[1]))
                return 0;
            if (count < 256) {
                mapped[count++] = event.xmap.window;
                XSelectInput(display, event.xmap.window, PropertyChangeMask);
            }
        } else if (event.type == PropertyNotify && event.xproperty.atom == XA_WM_NAME) {
            for (int i = 0; i < count; ++i)
                if (mapped[i] == event.xproperty.window && named(display, mapped[i], argv[1]))
                    return 0;
        }
    }
    return 1;
}
