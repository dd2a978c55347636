/*
 * Runs the token subcommand of the host's command line, which issues, lists and revokes login
 * tokens kept in the host's store. takeOptions first strips the command's own options from the
 * line, then the host's parser reads the rest and hands back the operands, whose first word picks
 * the handler. The store is opened only once that word is known and the options suit it; each
 * handler then checks its own operand count. Usage mistakes return kUsageError with the usage
 * text, and failures while carrying out the action return 1.
 */
#include "access/Logins.h"
#include "access/Tokens.h"
#include "base/LogText.h"
#include "cli/Commands.h"
#include "cli/HostCommandLine.h"
#include "cli/OpenStore.h"

#include <curl/curl.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {
// Longer than any token may live, in days: about a hundred years.
constexpr unsigned kMaxExpiryDays = 36'500;

// Gives UTC to the minute, so 0 becomes "1970-01-01 00:00". An absent value gives the caller's own
// word for it, and a time that cannot be converted or formatted gives "?".
std::string when(std::optional<std::int64_t> seconds, const char* none)
{
    if (!seconds)
        return none;
    const std::time_t time = std::time_t(*seconds);
    std::tm parts{};
    char text[32];
    if (!::gmtime_r(&time, &parts) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts) == 0)
        return "?";
    return text;
}

// Returns the exit status so that a caller can end with "return fail(...)". The usage text brings
// its own final newline.
int fail(const std::string& why)
{
    std::fprintf(stderr, "brenvast-host: %s\n%s", why.c_str(), tokenUsage().c_str());
    return kUsageError;
}

// The command's own options, taken out of the line before the host's options read the rest.
struct TokenOptions {
    std::string name;
    // Zero stands for no --expires, which works because takeOptions refuses an explicit 0.
    unsigned expiresInDays = 0;
    // Pointers into argv, not copies, with argv[0] in front so that the list has the shape of an
    // ordinary argument vector.
    std::vector<char*> rest;
};

// Walks the line once from argv[2], past the program and the word "token". From "token add bob
// --name=ci --data /d" it keeps the name "ci" and leaves add, bob, --data and /d in rest. A
// repeated option overwrites the earlier value. The string alternative is the reason for a
// refusal.
std::variant<TokenOptions, std::string> takeOptions(int argc, char* argv[])
{
    TokenOptions taken;
    taken.rest.push_back(argv[0]);
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Accepts "--name=X" and "--name X"; the second form moves i on, so the loop does not see
        // X again, and X is taken whatever it looks like. A longer word such as "--names" has 's'
        // where '=' is needed and falls through to the host's options.
        const auto value = [&](std::string_view option) -> std::optional<std::string_view> {
            if (arg.substr(0, option.size()) != option)
                return std::nullopt;
            if (arg.size() > option.size() && arg[option.size()] == '=')
                return arg.substr(option.size() + 1);
            if (arg.size() == option.size() && i + 1 < argc)
                return std::string_view(argv[++i]);
            return std::nullopt;
        };
        // The separator itself is passed on too, so the host's parser still sees it, and a
        // "--name" behind it is left alone.
        if (arg == "--") {
            for (; i < argc; ++i)
                taken.rest.push_back(argv[i]);
            break;
        }
        if (const auto name = value("--name")) {
            taken.name = *name;
            if (taken.name.size() > Tokens::kMaxNameBytes)
                return "--name may be at most " + std::to_string(Tokens::kMaxNameBytes) + " bytes";
        } else if (const auto days = value("--expires")) {
            // The whole value must be digits: "30d" parses as 30 but stops before the 'd', so the
            // end check refuses it. A number too large for unsigned comes back as an error, not as
            // a wrapped value.
            const auto [end, error] = std::from_chars(days->data(), days->data() + days->size(), taken.expiresInDays);
            if (error != std::errc() || end != days->data() + days->size() || taken.expiresInDays == 0
                || taken.expiresInDays > kMaxExpiryDays)
                return "--expires needs a number of days from 1 to " + std::to_string(kMaxExpiryDays);
        } else if (arg == "--name" || arg == "--expires") {
            // Reached only when the option is the last word on the line, since value would have
            // taken a following one.
            return std::string(arg) + " needs a value";
        } else {
            taken.rest.push_back(argv[i]);
        }
    }
    return taken;
}

int add(Tokens& tokens, const HostOptions& options, const std::vector<std::string>& operands, TokenOptions& taken)
{
    // operands[0] is the action itself, so two operands mean exactly one user name.
    if (operands.size() != 2)
        return fail("token add needs one user name");
    const std::string& user = operands[1];
    if (user.empty() || user.size() > Tokens::kMaxUserBytes || user.find_first_of(":\n\r") != std::string::npos)
        return fail("not a user name: " + logText(user));
    // With the host's password file, only its users; a host refuses a token whose user is not in its file anyway.
    if (!options.site.access.usersFile.empty()) {
        // An exception from the password file ends here as status 1, before any token has been
        // issued.
        try {
            Logins logins(options.site.access.usersFile);
            if (!logins.hasUser(user)) {
                std::fprintf(stderr, "brenvast-host: %s is not a user of %s\n", logText(user).c_str(),
                             options.site.access.usersFile.c_str());
                return 1;
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "brenvast-host: %s\n", error.what());
            return 1;
        }
    }
    auto issued = tokens.add(user, taken.name, taken.expiresInDays);
    if (const auto* failed = std::get_if<HostError>(&issued)) {
        std::fprintf(stderr, "brenvast-host: cannot add the token: %s\n", failed->message.c_str());
        return 1;
    }
    const auto& made = std::get<Tokens::Issued>(issued);
    // The token goes alone to stdout, so a script can capture it; its id and the reminder go to
    // stderr.
    std::printf("%s\n", made.token.c_str());
    std::fprintf(stderr, "brenvast-host: token %s for %s; it is shown only this once\n", made.record.id.c_str(),
                 logText(user).c_str());
    return 0;
}

int list(Tokens& tokens, const std::vector<std::string>& operands)
{
    if (operands.size() > 2)
        return fail("token list takes at most one user name");
    auto listed = tokens.list(operands.size() == 2 ? std::optional(operands[1]) : std::nullopt);
    if (const auto* failed = std::get_if<HostError>(&listed)) {
        std::fprintf(stderr, "brenvast-host: cannot list the tokens: %s\n", failed->message.c_str());
        return 1;
    }
    // The header is printed even when there are no rows. The widths pad but do not cut, so a user
    // name over 20 characters shifts its row to the right.
    std::printf("%-12s  %-20s  %-16s  %-16s  %-16s  %s\n", "ID", "USER", "CREATED (UTC)", "EXPIRES", "LAST USE",
                "NAME");
    // "expired" replaces the date once a token has run out, judged by the clock as its row is
    // printed.
    for (const Tokens::Token& token : std::get<std::vector<Tokens::Token>>(listed))
        std::printf("%-12s  %-20s  %-16s  %-16s  %-16s  %s\n", token.id.c_str(), logText(token.user).c_str(),
                    when(token.created, "").c_str(),
                    (token.expiredAt(Tokens::now()) ? "expired" : when(token.expires, "never")).c_str(),
                    when(token.lastUse, "never").c_str(), logText(token.name).c_str());
    return 0;
}

int revoke(Tokens& tokens, const std::vector<std::string>& operands)
{
    if (operands.size() != 2)
        return fail("token revoke needs the id of one token (see token list)");
    auto revoked = tokens.revoke(operands[1]);
    if (const auto* failed = std::get_if<HostError>(&revoked)) {
        std::fprintf(stderr, "brenvast-host: cannot revoke the token: %s\n", failed->message.c_str());
        return 1;
    }
    // False means that the store answered but holds no such id, unlike the HostError above.
    if (!std::get<bool>(revoked)) {
        std::fprintf(stderr, "brenvast-host: no token has the id %s\n", logText(operands[1]).c_str());
        return 1;
    }
    std::printf("revoked %s\n", operands[1].c_str());
    return 0;
}
} // namespace

std::string tokenUsage()
{
    return "Usage: brenvast-host token add USER [--name NAME] [--expires DAYS] [--users FILE] [STORE OPTION]...\n"
           "       brenvast-host token list [USER] [STORE OPTION]...\n"
           "       brenvast-host token revoke ID [STORE OPTION]...\n"
           "Tokens log a user in (Authorization: Bearer TOKEN) in place of their password, on every host of\n"
           "the store (--data DIR, or --store s3 --s3-...). add prints a new token once; with --users, USER\n"
           "must be in that file. list shows each token's id, user, dates and name, never the token; revoke\n"
           "ends one, on every host within seconds.\n";
}

// brenvast-host token add|list|revoke ...: works beside running hosts, which see the change within seconds.
int manageTokens(int argc, char* argv[])
{
    // Looked for before anything is checked, so help also answers a line that is otherwise wrong.
    for (int i = 2; i < argc && std::string_view(argv[i]) != "--"; ++i)
        if (std::string_view(argv[i]) == "--help") {
            std::fputs(tokenUsage().c_str(), stdout);
            return 0;
        }
    auto taken = takeOptions(argc, argv);
    if (const auto* refused = std::get_if<std::string>(&taken))
        return fail(*refused);
    TokenOptions& own = std::get<TokenOptions>(taken);
    std::vector<std::string> operands;
    const HostOptions options = parseHostOptions(int(own.rest.size()), own.rest.data(), &operands);
    const std::string action = operands.empty() ? std::string() : operands.front();
    if (action != "add" && action != "list" && action != "revoke")
        return fail("token needs add, list or revoke");
    if (action != "add" && (!own.name.empty() || own.expiresInDays))
        return fail("--name and --expires go with token add");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // An object store wants a folder for uploads even here; a fresh one keeps off a running host's.
    char work[] = "/tmp/brenvast-host-token-XXXXXX";
    // mkdtemp replaces the X's in work and makes the folder. For other stores it is not called, so
    // work stays a mere template and nothing is created.
    if (options.store == HostOptions::StoreKind::S3 && !::mkdtemp(work)) {
        std::fprintf(stderr, "brenvast-host: cannot make a work folder: %s\n", std::strerror(errno));
        return 1;
    }
    // Remains 1 when openStore gives no store.
    int status = 1;
    {
        // The inner block destroys tokens and then the store before the work folder is removed and
        // libcurl is shut down, as the store may use both until its end.
        std::unique_ptr<Store> store = openStore(options, work, true);
        if (store) {
            Tokens tokens(store->records());
            status = action == "add"    ? add(tokens, options, operands, own)
                     : action == "list" ? list(tokens, operands)
                                        : revoke(tokens, operands);
        }
    }
    // The same condition as for mkdtemp, so only a folder made here is removed.
    if (options.store == HostOptions::StoreKind::S3)
        std::filesystem::remove_all(work);
    curl_global_cleanup();
    return status;
}
