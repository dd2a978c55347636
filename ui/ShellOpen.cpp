#include "ShellOpen.h"

#include <QUrl>
#include <QWidget>

#ifdef Q_OS_WIN
#include <windows.h>

#include <shellapi.h>

void openInShell(const QUrl& address, QWidget* owner)
{
    // The default verb, no parameters or working folder; the window owns whatever the shell shows.
    const QString text = address.toString(QUrl::FullyEncoded);
    ShellExecuteW(owner ? reinterpret_cast<HWND>(owner->winId()) : nullptr, nullptr,
                  reinterpret_cast<LPCWSTR>(text.utf16()), nullptr, nullptr, SW_SHOWNORMAL);
}

#else
#include <QDesktopServices>

void openInShell(const QUrl& address, QWidget*)
{
    QDesktopServices::openUrl(address);
}
#endif
