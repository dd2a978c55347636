#pragma once

#include <QLocale>

// Loads Qt's own translations for the locale, so that standard dialogs and buttons speak the user's language.
// Returns whether a catalogue was found.
bool installQtTranslations(const QLocale& locale);
