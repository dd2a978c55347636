#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Why a value was refused; none when it was taken.
using Refusal = std::optional<std::string>;

// One option of a command line: its name, its argument, its help text and what a value does to the target. Both
// getopt_long's array and the help text are made from the rows, so that they cannot drift apart.
template <typename Target> struct OptionRow {
    const char* name;
    const char* argument; // nullptr: the option takes none
    std::string help;     // lines after the first are indented under it; empty: not listed in the help
    Refusal (*apply)(Target& target, const std::string& value);
    char shortName = 0; // "-o" beside "--output"; 0: none
};

// What a parse refused: a message, and the argument it is about.
struct UsageFault {
    std::string message;
    std::string value;
};

// The rows without what they apply to, for the parts that do not care.
struct OptionName {
    const char* name;
    const char* argument;
    const std::string* help;
    char shortName;
};

// Parses argv[1...] with getopt_long over the rows, from its start: take is called for each option with its row's
// index; the arguments that are not options go to operands, or are refused when there is none.
std::optional<UsageFault> parseOptionNames(const std::vector<OptionName>& rows, int argc, char* argv[],
                                           const std::function<Refusal(std::size_t, const std::string&)>& take,
                                           std::vector<std::string>* operands);
// The help lines of the rows that have help: each indented, its help at the column (or on the next line when the name
// reaches it).
std::string optionHelp(const std::vector<OptionName>& rows, std::size_t indent, std::size_t column);

template <typename Target> std::vector<OptionName> namesOf(const std::vector<OptionRow<Target>>& rows)
{
    std::vector<OptionName> names;
    for (const OptionRow<Target>& row : rows)
        names.push_back({row.name, row.argument, &row.help, row.shortName});
    return names;
}

template <typename Target> std::optional<UsageFault> parseOptions(const std::vector<OptionRow<Target>>& rows, int argc,
                                                                  char* argv[], Target& target,
                                                                  std::vector<std::string>* operands = nullptr)
{
    return parseOptionNames(
        namesOf(rows), argc, argv,
        [&](std::size_t row, const std::string& value) { return rows[row].apply(target, value); }, operands);
}
