#pragma once

class QUrl;
class QWidget;

// Hands an address to the desktop, which opens it in the user's default browser; the outcome is not examined.
void openInShell(const QUrl& address, QWidget* owner);
