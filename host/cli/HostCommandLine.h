#pragma once

#include "cli/HostOptions.h"

#include <cstdio>
#include <string>
#include <vector>

// The command line's exit status for a wrong use.
inline constexpr int kUsageError = 2;

// The host's options, parsed into their layers' own structs; a wrong one ends the process with kUsageError and why.
// With operands, the arguments that are not options go there instead of being refused.
HostOptions parseHostOptions(int argc, char* argv[], std::vector<std::string>* operands = nullptr);
// --help: the host's options, from their table, and the commands'.
void usage(std::FILE* out);
