#pragma once

#include <QString>

#include <optional>

class QApplication;

// Applies the program's "Light" theme; returns why it could not be applied.
std::optional<QString> applyLightTheme(QApplication& app);
