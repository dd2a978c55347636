/*
 * Holds the fixed table of subcommands, from which one is looked up by exact name or all are
 * listed.
 */
#include "cli/Commands.h"

#include <algorithm>
#include <array>

namespace {
const std::array kCommands{
    CommandRow{"remove", removeUsage, removeImages},
    CommandRow{"token", tokenUsage, manageTokens},
    CommandRow{"client", clientUsage, writeClient},
};
} // namespace

std::span<const CommandRow> commands()
{
    return kCommands;
}

const CommandRow* commandNamed(std::string_view name)
{
    const auto found =
        std::find_if(kCommands.begin(), kCommands.end(), [&](const CommandRow& row) { return row.name == name; });
    // Points into the static table, so the result stays valid; null means no such command.
    return found == kCommands.end() ? nullptr : &*found;
}
