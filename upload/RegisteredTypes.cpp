#include "RegisteredTypes.h"

#ifdef Q_OS_WIN
#include <qt_windows.h>

QString registeredMediaType(const QString& extension)
{
    // HKEY_CLASSES_ROOT\.ext, value "Content Type": the machine's and the user's registrations merged.
    wchar_t value[256];
    DWORD bytes = sizeof value;
    const LSTATUS status = RegGetValueW(HKEY_CLASSES_ROOT, reinterpret_cast<const wchar_t*>(extension.utf16()),
                                        L"Content Type", RRF_RT_REG_SZ, nullptr, value, &bytes);
    if (status != ERROR_SUCCESS || bytes < sizeof(wchar_t))
        return {};
    return QString::fromWCharArray(value, qsizetype(bytes / sizeof(wchar_t)) - 1);
}
#else
#include <QMimeDatabase>

QString registeredMediaType(const QString& extension)
{
    // Asked for a bare name with the extension, so that nothing is read from disk and no content is sniffed.
    const QList<QMimeType> types = QMimeDatabase().mimeTypesForFileName(QStringLiteral("x") + extension);
    return types.isEmpty() ? QString() : types.constFirst().name();
}
#endif
