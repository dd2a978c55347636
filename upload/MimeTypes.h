#pragma once

#include <QHash>
#include <QString>

#include <functional>

// Media types by file extension: a built-in list, completed by the system's registered types, which win.
class MimeTypes {
public:
    // Returns the system's type for an extension such as ".png", or an empty text when none is registered.
    using Registry = std::function<QString(const QString& extension)>;

    static const QString kFallback;

    explicit MimeTypes(Registry registry);

    // The media type of the file the path names, in lower case; the fallback when the extension is unknown.
    QString typeOf(const QString& path) const;

    // The table the program uses: the built-in list and the system's registered types (registeredMediaType).
    static const MimeTypes& system();

private:
    Registry m_registry;
    mutable QHash<QString, QString> m_cache;
};
