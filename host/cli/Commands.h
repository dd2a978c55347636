#pragma once

#include <span>
#include <string>
#include <string_view>

// A command of its own beside serving: "brenvast-host NAME ...". The table's rows give --help their usage too.
struct CommandRow {
    const char* name;
    std::string (*usage)();
    // Takes the whole command line, the command's name at argv[1]; returns the exit status.
    int (*run)(int argc, char* argv[]);
};

std::span<const CommandRow> commands();
// The command that argv[1] names, if any.
const CommandRow* commandNamed(std::string_view name);

// brenvast-host remove [OPTION]... ID...
std::string removeUsage();
int removeImages(int argc, char* argv[]);
// brenvast-host token add|list|revoke ...
std::string tokenUsage();
int manageTokens(int argc, char* argv[]);
// brenvast-host client windows --api-base URL [--site-host HOST] [--windows-client ZIP] -o FILE.zip
std::string clientUsage();
int writeClient(int argc, char* argv[]);
