#pragma once

#include "BrenvastVersion.h"

inline constexpr const char* kHostVersion = BRENVAST_VERSION_TEXT;
// The product code that the window's update page sends with its version ("?v=kevra1.0").
inline constexpr const char* kProductCode = "kevra";
