#pragma once

#include <QString>

// The media type the system has registered for a file extension such as ".png", as it is written there; an empty
// text when it has none. Windows keeps these in the registry; a Linux desktop in the shared MIME database.
QString registeredMediaType(const QString& extension);
