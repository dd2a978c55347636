/*
 * Carries out the client subcommand: it reads the options, works out the site, stamps the generic
 * Windows zip in memory and publishes the result under the output name. The option table drives
 * both the parsing and the help text, so a new option is added in one place. Everything that can
 * be refused without touching the output folder is checked first. The stamped zip then goes into a
 * temporary file, which is given its mode and only then its final name. Each refusal goes to
 * standard error and returns kUsageError.
 */
#include "base/DurableFile.h"
#include "base/UniqueFd.h"
#include "cli/Commands.h"
#include "cli/HostCommandLine.h"
#include "cli/OptionTable.h"
#include "clients/WindowsClient.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

namespace {
// A client zip is for handing out.
constexpr mode_t kClientFileMode = 0644;

// What the command line asks for.
struct ClientWanted {
    // Optional, so that an option left out differs from one given as empty text: a missing API
    // base is refused here, and a missing site host is passed on as missing.
    std::optional<std::string> apiBase;
    std::optional<std::string> siteHost;
    std::string zip = WindowsClient::kGenericZip;
    std::string output;
};

// The subcommand's options are listed indented deeper than the host's, which the man page's OPTIONS hold.
const std::vector<OptionRow<ClientWanted>>& clientOptions()
{
    using W = ClientWanted;
    static const std::vector<OptionRow<ClientWanted>> rows = {
        {"api-base", "URL", "http:// or https://, a host, an optional port and path prefix",
         [](W& w, const std::string& v) -> Refusal {
             w.apiBase = v;
             return std::nullopt;
         }},
        {"site-host", "HOST", "host[:port] the client names as its site (default: the API base's)",
         [](W& w, const std::string& v) -> Refusal {
             w.siteHost = v;
             return std::nullopt;
         }},
        {"windows-client", "ZIP", "the generic zip (default the brenvast-windows package's)",
         [](W& w, const std::string& v) -> Refusal {
             w.zip = v;
             return std::nullopt;
         }},
        {"output", "FILE", "where the stamped zip goes",
         [](W& w, const std::string& v) -> Refusal {
             w.output = v;
             return std::nullopt;
         },
         'o'},
        {"help", nullptr, "",
         [](W&, const std::string&) -> Refusal {
             // Ends the process from inside the parsing, so help works without the options that
             // are otherwise needed.
             std::fputs(clientUsage().c_str(), stdout);
             std::exit(0);
         }},
    };
    return rows;
}
} // namespace

std::string clientUsage()
{
    // The column of the options' help.
    constexpr std::size_t kHelpColumn = 26;
    return "Usage: brenvast-host client windows --api-base URL [--site-host HOST] [--windows-client ZIP] -o FILE.zip\n"
           "Writes the Windows client for a site: the generic zip with its exe stamped to upload there.\n"
           + optionHelp(namesOf(clientOptions()), 4, kHelpColumn);
}

// Works on the arguments after "client windows".
int writeClient(int argc, char* argv[])
{
    const auto refuse = [](const std::string& why) {
        std::fprintf(stderr, "brenvast-host client: %s\n", why.c_str());
        return kUsageError;
    };
    // Here argv[2] is the client's kind. The help option is looked for in that place as well,
    // since without "windows" the option table is never reached.
    if (argc < 3 || std::string_view(argv[2]) != "windows") {
        if (argc > 2 && std::string_view(argv[2]) == "--help") {
            std::fputs(clientUsage().c_str(), stdout);
            return 0;
        }
        std::fprintf(stderr, "%s", clientUsage().c_str());
        return refuse("the only client it writes is windows");
    }
    ClientWanted wanted;
    // The arguments are passed on from "windows", which takes the place a program name has in
    // main's argv; the options start after it.
    if (const auto fault = parseOptions(clientOptions(), argc - 2, argv + 2, wanted))
        return refuse(fault->message + ": " + fault->value);
    if (!wanted.apiBase)
        return refuse("--api-base is needed");
    if (wanted.output.empty())
        return refuse("-o FILE.zip is needed");
    // libcurl's global setup must come before its other calls, and is needed only while siteFor
    // works on the URL.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto site = WindowsClient::siteFor(*wanted.apiBase, wanted.siteHost);
    curl_global_cleanup();
    if (const auto* refused = std::get_if<std::string>(&site))
        return refuse(*refused);
    // The whole zip is made in memory before a file is created, so a failure to stamp leaves
    // nothing behind.
    const WindowsClient::StampedZip stamped = WindowsClient::stampZip(wanted.zip, std::get<WindowsClient::Site>(site));
    if (!stamped.error.empty())
        return refuse(stamped.error);

    // Written beside its final name and renamed over it: a reader never sees half a zip.
    const std::filesystem::path target(wanted.output);
    // A bare "client.zip" has an empty parent path, which can't be opened, so it becomes the
    // current folder.
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    // The same folder as the target, since rename() can't cross file systems. mkstemp replaces the
    // six X in this string itself, so afterwards it holds the real name, which the rename and the
    // unlink need.
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const UniqueFd file(::mkstemp(temporary.data()));
    // Opened for publishDurably, which syncs the folder so that the new name survives a crash.
    const UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!file || !folderFd)
        return refuse("cannot write in " + folder.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < stamped.bytes.size()) {
        // write() may take fewer bytes than it is given, so each round goes on from what is done;
        // a call interrupted by a signal is simply repeated.
        const ssize_t wrote = ::write(file.get(), stamped.bytes.data() + done, stamped.bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += std::size_t(wrote);
    }
    // mkstemp makes the file readable by its owner alone. The mode is widened while the file still
    // has its temporary name, so the final name never shows a zip that others can't read.
    int error = done == stamped.bytes.size() ? (::fchmod(file.get(), kClientFileMode) == 0 ? 0 : errno) : errno;
    if (error == 0)
        error = publishDurably(file.get(), temporary, folderFd.get(), target.string());
    // The errno was kept in error, since unlink may overwrite it before the message is made.
    if (error != 0) {
        ::unlink(temporary.c_str());
        return refuse("cannot write " + target.string() + ": " + std::strerror(error));
    }
    std::printf("wrote %s: the Windows client for %s (site %s)\n", target.c_str(),
                std::get<WindowsClient::Site>(site).apiBase.c_str(),
                std::get<WindowsClient::Site>(site).siteHost.c_str());
    return 0;
}
