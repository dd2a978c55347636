#pragma once

#include <string>
#include <string_view>

// Client-supplied text made safe for a log line: control bytes, non-ASCII bytes and backslashes become \xNN, so that
// nothing a client sends can start a line of its own or reach a terminal as an escape sequence.
std::string logText(std::string_view text);
