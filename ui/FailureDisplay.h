#pragma once

#include <QString>

class QWidget;

// What the program shows for a failure it lets through: its text, ending in a full stop unless it already ends in
// punctuation that sorts at or before one.
QString failureDisplayText(const QString& text);

// A message box captioned with the application title, with an error icon.
void showFailure(QWidget* parent, const QString& text);
