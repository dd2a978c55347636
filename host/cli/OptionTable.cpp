/*
 * Wraps getopt_long so that callers deal only in row indexes and texts. parseOptionNames builds
 * getopt_long's tables from the rows, maps each result back to a row and lets take judge the
 * value; the first refusal ends the parse. optionHelp lays out the same rows as text. The parser
 * works through getopt's global variables, so two parses must not run at once.
 */
#include "cli/OptionTable.h"

#include <getopt.h>

namespace {
// getopt_long's values for the rows start past every character it returns itself, such as '?'.
constexpr int kFirstRowValue = 0x100;
} // namespace

std::optional<UsageFault> parseOptionNames(const std::vector<OptionName>& rows, int argc, char* argv[],
                                           const std::function<Refusal(std::size_t, const std::string&)>& take,
                                           std::vector<std::string>* operands)
{
    std::vector<option> longOptions;
    std::string shortOptions;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The value encodes the row: row 0 returns 256, row 3 returns 259.
        longOptions.push_back(
            {rows[i].name, rows[i].argument ? required_argument : no_argument, nullptr, kFirstRowValue + int(i)});
        if (rows[i].shortName)
            shortOptions += std::string(1, rows[i].shortName) + (rows[i].argument ? ":" : "");
    }
    // getopt_long finds the end of the array by this all-zero entry.
    longOptions.push_back({nullptr, 0, nullptr, 0});
    // Silences getopt's own messages; the caller prints the UsageFault instead.
    opterr = 0;
    optind = 0; // afresh, also for a subcommand's own arguments
    for (int c; (c = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr)) != -1;) {
        std::size_t row = rows.size();
        if (c >= kFirstRowValue && std::size_t(c - kFirstRowValue) < rows.size())
            row = std::size_t(c - kFirstRowValue);
        // Short options come back as their character, below 0x100, and are searched by it.
        for (std::size_t i = 0; c < kFirstRowValue && i < rows.size(); ++i)
            if (c != '?' && c != ':' && rows[i].shortName == c)
                row = i;
        if (row == rows.size())
            return UsageFault{"unknown or incomplete option", argv[optind - 1]};
        // optarg is null for an option without an argument.
        const std::string value = optarg ? optarg : "";
        if (Refusal refusal = take(row, value))
            return UsageFault{std::move(*refusal), value};
    }
    // getopt_long has by default moved the operands behind the options, so they are what is left
    // from optind on.
    for (; optind < argc; ++optind) {
        if (!operands)
            return UsageFault{"unexpected argument", argv[optind]};
        operands->emplace_back(argv[optind]);
    }
    return std::nullopt;
}

std::string optionHelp(const std::vector<OptionName>& rows, std::size_t indent, std::size_t column)
{
    std::string text;
    for (const OptionName& row : rows) {
        if (row.help->empty())
            continue;
        std::string line = std::string(indent, ' ') + (row.shortName ? std::string("-") + row.shortName + ", " : "")
                           + "--" + row.name + (row.argument ? std::string(" ") + row.argument : "");
        if (line.size() + 2 <= column)
            line.resize(column, ' ');
        else
            line += "\n" + std::string(column, ' ');
        // Pads after each line break, so that further lines start under the first.
        for (const char c : *row.help)
            line += c == '\n' ? "\n" + std::string(column, ' ') : std::string(1, c);
        text += line + "\n";
    }
    return text;
}
