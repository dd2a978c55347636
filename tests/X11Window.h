#pragma once

#include <QByteArray>

// Asks an X11 window to close, as a window manager's close button does (WM_DELETE_WINDOW).
bool requestWindowClose(const QByteArray& display, unsigned long window);
