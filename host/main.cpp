// brenvast-host: reads the command line, opens the store and runs the server until SIGTERM or SIGINT.
#include "base/DurableFile.h"
#include "base/HostVersion.h"
#include "base/LogText.h"
#include "base/SiteUrl.h"
#include "base/UniqueFd.h"
#include "cli/HostOptions.h"
#include "clients/WindowsClient.h"
#include "routes/ClientDownloads.h"
#include "routes/Site.h"
#include "s3/S3Store.h"
#include "store/LocalStore.h"

#include <curl/curl.h>
#include <systemd/sd-daemon.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>
#include <string_view>

namespace {
// Every request takes and frees buffers of 64 to 256 KiB (the store's reads, the answers' blocks). Above glibc's
// default threshold each would be a fresh mapping, zeroed and faulted in page by page, and freed memory would be
// handed back at once: kept on the heap up to these sizes, they are reused instead.
constexpr int kMmapThreshold = 1024 * 1024;
constexpr int kTrimThreshold = 2 * 1024 * 1024;
constexpr int kUsageError = 2;
// A client zip is for handing out.
constexpr mode_t kClientFileMode = 0644;
// How often a socket-activated host looks whether it has been idle long enough to exit.
constexpr timespec kIdleCheck{1, 0};

constexpr const char* kRemoveUsage =
    "Usage: brenvast-host remove [--data DIR | --store s3 --s3-...] ID...\n"
    "Deletes stored images and blocks their ids: a running host answers 410 for them and refuses the\n"
    "same bytes with 451. An id removed before is left as it is. On S3 an id is blocked even when\n"
    "nothing is stored under it, since hosts may still hold the image in memory.\n";

// The subcommand's options are listed indented deeper than the host's, which the man page's OPTIONS hold.
constexpr const char* kClientUsage =
    "Usage: brenvast-host client windows --api-base URL [--site-host HOST] [--windows-client ZIP] -o FILE.zip\n"
    "Writes the Windows client for a site: the generic zip with its exe stamped to upload there.\n"
    "    --api-base URL        http:// or https://, a host, an optional port and path prefix\n"
    "    --site-host HOST      host[:port] the client names as its site (default: the API base's)\n"
    "    --windows-client ZIP  the generic zip (default the brenvast-windows package's)\n"
    "    -o, --output FILE     where the stamped zip goes\n";

// Why a value was refused; none when it was taken.
using Refusal = std::optional<std::string>;

// One option of the command line. getopt_long's array, the --help text and what a value does are all made from these
// rows, so that the three cannot drift apart.
struct OptionRow {
    const char* name;
    const char* argument; // nullptr: the option takes none
    std::string help;     // lines after the first are indented under it; empty: not listed in --help
    Refusal (*apply)(HostOptions& options, const std::string& value);
};

void usage(std::FILE* out);

[[noreturn]] void badUsage(const char* message, const char* value)
{
    std::fprintf(stderr, "brenvast-host: %s: %s\nTry 'brenvast-host --help'.\n", message, value);
    std::exit(kUsageError);
}

// The whole text as a number above zero into the target, or the message.
template <typename Number> Refusal positiveNumber(Number& target, const std::string& text, const char* message)
{
    Number value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0)
        return message;
    target = value;
    return std::nullopt;
}

Refusal networks(std::vector<Network>& target, const std::string& text, const char* message)
{
    auto parsed = parseNetworks(text);
    if (!parsed || parsed->empty())
        return message;
    target = std::move(*parsed);
    return std::nullopt;
}

bool isHttpUrl(const std::string& text)
{
    return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
}

// The start of every link: http or https, a host, maybe a port and a path prefix, given back without a trailing
// slash. Whatever else a URL may carry (a login, a query, a fragment) would end up in every link handed out.
Refusal parsePublicUrl(HostOptions& options, const std::string& text)
{
    const auto url = parseSiteUrl(text);
    if (const auto* wrong = std::get_if<std::string>(&url))
        return "--public-url needs http(s)://HOST[:PORT][/PATH]: " + *wrong;
    options.site.server.publicUrl = std::get<SiteUrl>(url);
    return std::nullopt;
}

std::filesystem::path defaultDataFolder()
{
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        return std::filesystem::path(data) / "brenvast-host";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local/share/brenvast-host";
    return "brenvast-host-data";
}

Refusal parseListen(HostOptions& options, const std::string& text)
{
    auto address = SocketAddress::parse(text);
    if (const auto* wrong = std::get_if<std::string>(&address))
        return "--listen " + *wrong;
    options.site.server.listen = std::get<SocketAddress>(std::move(address));
    return std::nullopt;
}

std::string number(std::uint64_t value)
{
    return std::to_string(value);
}

// In the order of --help; the rows without help text come last.
const std::vector<OptionRow>& optionTable()
{
    using O = HostOptions;
    static const std::vector<OptionRow> rows = {
        {"listen", "ADDR:PORT",
         "address to listen on (default 127.0.0.1:" + number(O::kDefaultPort) + "; [::1]:PORT for IPv6)", parseListen},
        {"data", "DIR",
         "where images are kept (default $XDG_DATA_HOME/brenvast-host,\n"
         "else ~/.local/share/brenvast-host)",
         [](O& o, const std::string& v) -> Refusal {
             o.data = v;
             return std::nullopt;
         }},
        {"public-url", "URL",
         "the start of every link: http(s)://HOST[:PORT][/PATH] (default\n"
         "http:// and the listen address)",
         parsePublicUrl},
        {"windows-client", "ZIP",
         std::string("the generic Windows client; with --public-url the host offers it\n"
                     "stamped with that URL at ")
             + std::string(ClientDownloads::kWindowsPath) + " (default\n" + WindowsClient::kGenericZip + ")",
         [](O& o, const std::string& v) -> Refusal {
             o.site.windowsClient = v;
             return std::nullopt;
         }},
        {"max-size", "BYTES", "largest image accepted (default " + number(UploadOptions::kDefaultMaxSize) + ")",
         [](O& o, const std::string& v) {
             return positiveNumber(o.site.upload.maxSize, v, "--max-size needs a positive number of bytes");
         }},
        {"allow-upload-from", "CIDR[,CIDR...]", "who may upload (default: loopback only)",
         [](O& o, const std::string& v) {
             return networks(o.site.access.uploadFrom, v, "--allow-upload-from needs CIDR[,CIDR...]");
         }},
        {"allow-private-fetch", nullptr, "let network images come from loopback and private addresses",
         [](O& o, const std::string&) -> Refusal {
             o.site.fetch.allowPrivate = true;
             return std::nullopt;
         }},
        {"idle-timeout", "SECONDS",
         "close a connection that sends nothing for this long (default " + number(ServerOptions::kIdleTimeoutSeconds)
             + ")",
         [](O& o, const std::string& v) {
             return positiveNumber(o.site.server.idleTimeoutSeconds, v,
                                   "--idle-timeout needs a positive number of seconds");
         }},
        {"request-timeout", "SECONDS",
         "a request's headers must arrive within this time, and its body at\n"
         "1 KiB/s or more after it (default "
             + number(ServerOptions::kRequestTimeoutSeconds) + ")",
         [](O& o, const std::string& v) {
             return positiveNumber(o.site.server.requestTimeoutSeconds, v,
                                   "--request-timeout needs a positive number of seconds");
         }},
        {"trusted-proxy", "CIDR[,CIDR...]", "proxies whose X-Forwarded-For names the client (default: none)",
         [](O& o, const std::string& v) {
             return networks(o.site.server.trustedProxies, v, "--trusted-proxy needs CIDR[,CIDR...]");
         }},
        {"users", "FILE", "password file (htpasswd -B); uploads then need a login",
         [](O& o, const std::string& v) -> Refusal {
             o.site.access.usersFile = v;
             return std::nullopt;
         }},
        {"max-queued-logins", "N",
         "logins that may wait for their password check; more get 503\n"
         "(default "
             + number(SiteOptions::kDefaultMaxQueuedLogins) + ")",
         [](O& o, const std::string& v) {
             return positiveNumber(o.site.maxQueuedLogins, v, "--max-queued-logins needs a positive number");
         }},
        {"max-connections-per-address", "N",
         "connections at once from one address (default " + number(ServerOptions::kPerAddressLimit)
             + "; none with\n"
               "--trusted-proxy, where every connection comes from the proxy)",
         [](O& o, const std::string& v) {
             unsigned limit = 0;
             Refusal refusal = positiveNumber(limit, v, "--max-connections-per-address needs a positive number");
             if (!refusal)
                 o.site.server.perAddressLimit = limit;
             return refusal;
         }},
        {"upload-rate", "N",
         "uploads a minute from one client address (default " + number(AccessOptions::kDefaultUploadRate) + ")",
         [](O& o, const std::string& v) {
             return positiveNumber(o.site.access.uploadRate, v, "--upload-rate needs a positive number a minute");
         }},
        {"rate-limit-loopback", nullptr, "apply the upload rate to loopback clients too",
         [](O& o, const std::string&) -> Refusal {
             o.site.access.rateLimitLoopback = true;
             return std::nullopt;
         }},
        {"max-pixels", "N", "refuse images of more pixels (default " + number(UploadOptions::kDefaultMaxPixels) + ")",
         [](O& o, const std::string& v) {
             return positiveNumber(o.site.upload.maxPixels, v, "--max-pixels needs a positive number");
         }},
        {"keep-metadata", nullptr,
         "store images as they come; by default the location and camera\n"
         "metadata of JPEG, PNG, WebP and GIF is taken out first: Exif (GPS,\n"
         "maker notes, serial numbers), XMP, IPTC, comments and PNG text;\n"
         "the orientation, colour profile and pixels stay as they were",
         [](O& o, const std::string&) -> Refusal {
             o.site.upload.keepMetadata = true;
             return std::nullopt;
         }},
        {"max-store-size", "BYTES", "refuse uploads once the images take this much (default: no limit)",
         [](O& o, const std::string& v) {
             return positiveNumber(o.maxStoreSize, v, "--max-store-size needs a positive number");
         }},
        {"cache-max-age", "SECONDS",
         "how long browsers and caches may keep an image; a takedown reaches\n"
         "them only after it (default "
             + number(ImageRoute::kDefaultCacheMaxAge) + ", a year)",
         [](O& o, const std::string& v) {
             return positiveNumber(o.site.cacheMaxAge, v, "--cache-max-age needs a positive number of seconds");
         }},
        {"metrics-from", "CIDR[,CIDR...]", "who may read /metrics (default: loopback only)",
         [](O& o, const std::string& v) {
             return networks(o.site.access.metricsFrom, v, "--metrics-from needs CIDR[,CIDR...]");
         }},
        {"exit-when-idle", "SECONDS",
         "when started by systemd socket activation, exit after this long\n"
         "with no connection open (default: never)",
         [](O& o, const std::string& v) {
             unsigned seconds = 0;
             Refusal refusal = positiveNumber(seconds, v, "--exit-when-idle needs a positive number of seconds");
             if (!refusal)
                 o.exitWhenIdle = std::chrono::seconds(seconds);
             return refusal;
         }},
        {"owner-only", nullptr,
         "serve only programs of the user the host runs as: a connection\n"
         "from another user of this machine gets 403, uploads and reads\n"
         "alike (needs a loopback listen address)",
         [](O& o, const std::string&) -> Refusal {
             o.site.server.ownerOnly = o.site.access.ownerOnly = true;
             return std::nullopt;
         }},
        {"store", "local|s3", "keep images in the data folder (default) or in an S3 bucket",
         [](O& o, const std::string& v) -> Refusal {
             if (v != "local" && v != "s3")
                 return "--store needs local or s3";
             o.store = v == "s3" ? O::StoreKind::S3 : O::StoreKind::Local;
             return std::nullopt;
         }},
        {"s3-endpoint", "URL", "the S3 store, e.g. http://127.0.0.1:7480 or https://s3.amazonaws.com",
         [](O& o, const std::string& v) -> Refusal {
             if (!isHttpUrl(v))
                 return "--s3-endpoint must start with http:// or https://";
             o.s3.endpoint = v;
             while (o.s3.endpoint.back() == '/')
                 o.s3.endpoint.pop_back();
             return std::nullopt;
         }},
        {"s3-bucket", "NAME", "the bucket that holds the images",
         [](O& o, const std::string& v) -> Refusal {
             if (!isValidBucketName(v))
                 return "--s3-bucket needs 3 to 63 of a-z, 0-9, '-' and '.'";
             o.s3.bucket = v;
             return std::nullopt;
         }},
        {"s3-region", "REGION",
         std::string("the region requests are signed for (default ") + S3Config::kDefaultRegion + ")",
         [](O& o, const std::string& v) -> Refusal {
             if (v.empty() || v.find_first_of(":/ ") != std::string::npos)
                 return "--s3-region needs a region name";
             o.s3.region = v;
             return std::nullopt;
         }},
        {"s3-prefix", "PREFIX", std::string("what object names start with (default ") + S3Config::kDefaultPrefix + ")",
         [](O& o, const std::string& v) -> Refusal {
             if (!isValidKeyPrefix(v))
                 return "--s3-prefix may hold A-Z, a-z, 0-9, '-', '_', '.' and '/', and not start with '/'";
             o.s3.prefix = v;
             return std::nullopt;
         }},
        {"s3-addressing", "path|virtual", "ENDPOINT/BUCKET/KEY (default) or BUCKET.ENDPOINT/KEY",
         [](O& o, const std::string& v) -> Refusal {
             if (v != "path" && v != "virtual")
                 return "--s3-addressing needs path or virtual";
             o.s3.virtualHost = v == "virtual";
             return std::nullopt;
         }},
        {"s3-keys-file", "FILE",
         "NAME=VALUE lines with AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and\n"
         "AWS_SESSION_TOKEN, readable by its owner only; without it the keys\n"
         "come from those environment variables, never from the command line",
         [](O& o, const std::string& v) -> Refusal {
             o.s3.keysFile = v;
             return std::nullopt;
         }},
        {"s3-cache-size", "BYTES",
         "memory for recently served images of up to 1 MiB, each read from\n"
         "the bucket once and checked against its name (default "
             + number(S3Config::kDefaultCacheBytes / (1024 * 1024)) + " MiB; 0: none)",
         [](O& o, const std::string& v) -> Refusal {
             std::uint64_t bytes = 0;
             const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), bytes);
             if (v.empty() || error != std::errc() || end != v.data() + v.size())
                 return "--s3-cache-size needs a number of bytes";
             o.s3.cacheBytes = bytes;
             return std::nullopt;
         }},
        // Help and version act where they stand, as before: an option refused before them wins.
        {"help", nullptr, "show this and exit",
         [](O&, const std::string&) -> Refusal {
             usage(stdout);
             std::exit(0);
         }},
        {"version", nullptr, "show the version and exit",
         [](O&, const std::string&) -> Refusal {
             std::printf("brenvast-host %s\n", kHostVersion);
             std::exit(0);
         }},
        // Kept only to say why: a browser needs CORS answers and preflights, which the host does not give.
        {"allow-origin", "ORIGIN", "",
         [](O&, const std::string&) -> Refusal {
             return "--allow-origin was removed, since no browser could use it: web pages may not upload";
         }},
        // For the test suite only: lets fetches reach these networks while others stay refused, and so on.
        {"test-allow-fetch-from", "CIDR[,CIDR...]", "",
         [](O& o, const std::string& v) {
             return networks(o.site.fetch.alsoAllowed, v, "--test-allow-fetch-from needs CIDR[,CIDR...]");
         }},
        {"test-fail-fetch-threads", "N", "",
         [](O& o, const std::string& v) {
             return positiveNumber(o.site.testFailFetchThreads, v, "--test-fail-fetch-threads needs a number");
         }},
        {"test-doh-url", "URL", "",
         [](O& o, const std::string& v) -> Refusal {
             o.site.fetch.testDohUrl = v;
             return std::nullopt;
         }},
    };
    return rows;
}

void usage(std::FILE* out)
{
    // The help column; a longer name and argument put the help on the next line.
    constexpr std::size_t kHelpColumn = 29;
    std::string text = "Usage: brenvast-host [OPTION]...\n"
                       "A self-hosted image host for Brenvast: POST /api/image.ali, /api/image.jd, /api/image.sogou;\n"
                       "GET /i/<id>.<ext> serves what was stored; GET /client/brenvast.sxcu a ShareX\n"
                       "custom uploader for it, and /client/brenvast-windows-x64.zip its Windows client.\n\n";
    for (const OptionRow& row : optionTable()) {
        if (row.help.empty())
            continue;
        std::string line = std::string("  --") + row.name + (row.argument ? std::string(" ") + row.argument : "");
        if (line.size() + 2 <= kHelpColumn)
            line.resize(kHelpColumn, ' ');
        else
            line += "\n" + std::string(kHelpColumn, ' ');
        for (const char c : row.help)
            line += c == '\n' ? "\n" + std::string(kHelpColumn, ' ') : std::string(1, c);
        text += line + "\n";
    }
    text += std::string("\n") + kRemoveUsage + "\n" + kClientUsage;
    std::fputs(text.c_str(), out);
}

// getopt_long's values for the rows start past every character it returns itself, such as '?'.
constexpr int kFirstRowValue = 0x100;

// The options; with operands, the arguments that are not options go there instead of being refused.
HostOptions parseCommandLine(int argc, char* argv[], std::vector<std::string>* operands = nullptr)
{
    const std::vector<OptionRow>& rows = optionTable();
    std::vector<option> longOptions;
    for (std::size_t i = 0; i < rows.size(); ++i)
        longOptions.push_back(
            {rows[i].name, rows[i].argument ? required_argument : no_argument, nullptr, kFirstRowValue + int(i)});
    longOptions.push_back({nullptr, 0, nullptr, 0});

    HostOptions options;
    options.data = defaultDataFolder();
    options.site.server.listen =
        std::get<SocketAddress>(SocketAddress::parse("127.0.0.1:" + std::to_string(HostOptions::kDefaultPort)));
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "", longOptions.data(), nullptr)) != -1;) {
        if (c < kFirstRowValue || std::size_t(c - kFirstRowValue) >= rows.size())
            badUsage("unknown or incomplete option", argv[optind - 1]);
        const std::string value = optarg ? optarg : "";
        if (const Refusal refusal = rows[std::size_t(c - kFirstRowValue)].apply(options, value))
            badUsage(refusal->c_str(), value.c_str());
    }
    for (; optind < argc; ++optind) {
        if (!operands)
            badUsage("unexpected argument", argv[optind]);
        operands->emplace_back(argv[optind]);
    }
    // What no single option can judge.
    if (options.store == HostOptions::StoreKind::S3 && (options.s3.endpoint.empty() || options.s3.bucket.empty()))
        badUsage("--store s3 needs --s3-endpoint and --s3-bucket", "");
    // The bucket's size is the object store's to limit; a limit that did nothing would be worse than none.
    if (options.store == HostOptions::StoreKind::S3 && options.maxStoreSize)
        badUsage("--max-store-size works with the local store only; limit the bucket with the S3 store's quotas", "");
    return options;
}

// Takes the listening socket that systemd passed (LISTEN_FDS), if any, with its address for the default links.
void takeActivationSocket(HostOptions& options)
{
    const int count = sd_listen_fds(1);
    if (count <= 0)
        return;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (count != 1 || sd_is_socket(SD_LISTEN_FDS_START, AF_UNSPEC, SOCK_STREAM, 1) <= 0
        || ::getsockname(SD_LISTEN_FDS_START, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "brenvast-host: systemd must pass exactly one listening TCP socket\n");
        std::exit(1);
    }
    auto named = SocketAddress::of(address);
    if (std::holds_alternative<std::string>(named)) {
        std::fprintf(stderr, "brenvast-host: systemd must pass an IPv4 or IPv6 socket\n");
        std::exit(1);
    }
    options.site.server.listen = std::get<SocketAddress>(std::move(named));
    options.site.server.listenFd = SD_LISTEN_FDS_START;
}
} // namespace

// The store the options name, or nothing when it cannot be used (and why, on stderr). Uploads arrive in the work
// folder. `remove` opens a local store without its lock, as the host that holds it may be running.
std::unique_ptr<Store> openStore(const HostOptions& options, const std::filesystem::path& work, bool beside = false)
{
    if (options.store == HostOptions::StoreKind::S3) {
        S3Config config = options.s3; // the keys go into this copy only
        std::variant<std::unique_ptr<S3Store>, std::string> connected;
        if (auto missing = loadS3Keys(config))
            connected = *missing;
        else
            connected = S3Store::connect(std::move(config), work);
        if (auto* failed = std::get_if<std::string>(&connected)) {
            std::fprintf(stderr, "brenvast-host: %s\n", failed->c_str());
            return nullptr;
        }
        std::fprintf(stderr, "brenvast-host: images in the S3 bucket %s at %s under %s\n", options.s3.bucket.c_str(),
                     options.s3.endpoint.c_str(), options.s3.prefix.c_str());
        return std::move(std::get<std::unique_ptr<S3Store>>(connected));
    }
    try {
        if (beside)
            return std::make_unique<LocalStore>(options.data, LocalStore::Unlocked{});
        return std::make_unique<LocalStore>(options.data, options.maxStoreSize);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "brenvast-host: cannot use the data folder %s: %s\n", options.data.c_str(), error.what());
        return nullptr;
    }
}

// brenvast-host remove [OPTION]... ID...: works beside running hosts, which see the change within a second.
int removeImages(int argc, char* argv[])
{
    for (int i = 2; i < argc && std::string_view(argv[i]) != "--"; ++i)
        if (std::string_view(argv[i]) == "--help") {
            std::fputs(kRemoveUsage, stdout);
            return 0;
        }
    std::vector<std::string> ids;
    const HostOptions options = parseCommandLine(argc - 1, argv + 1, &ids);
    if (ids.empty()) {
        std::fprintf(stderr, "brenvast-host: remove needs the ids of the images to remove\n%s", kRemoveUsage);
        return kUsageError;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // An object store wants a folder for uploads even here; a fresh one keeps off a running host's.
    char work[] = "/tmp/brenvast-host-remove-XXXXXX";
    if (options.store == HostOptions::StoreKind::S3 && !::mkdtemp(work)) {
        std::fprintf(stderr, "brenvast-host: cannot make a work folder: %s\n", std::strerror(errno));
        return 1;
    }
    int status = 0;
    {
        std::unique_ptr<Store> store = openStore(options, work, true);
        if (!store)
            status = 1;
        for (std::size_t i = 0; store && i < ids.size(); ++i) {
            try {
                const std::vector<std::string> removed = store->remove(ids[i]);
                for (const std::string& name : removed)
                    std::printf("removed %s\n", name.c_str());
                if (removed.empty() && store->isBlocked(ids[i])) {
                    std::printf("%s is blocked; nothing is stored under it (it was removed before, or is gone)\n",
                                logText(ids[i]).c_str());
                } else if (removed.empty()) {
                    std::fprintf(stderr, "brenvast-host: no stored image has the id %s\n", logText(ids[i]).c_str());
                    status = 1;
                }
            } catch (const std::exception& error) {
                std::fprintf(stderr, "brenvast-host: cannot remove %s: %s\n", logText(ids[i]).c_str(), error.what());
                status = 1;
            }
        }
    }
    if (options.store == HostOptions::StoreKind::S3)
        std::filesystem::remove_all(work);
    curl_global_cleanup();
    return status;
}

// brenvast-host client windows --api-base URL [--site-host HOST] [--windows-client ZIP] -o FILE.zip
int writeClient(int argc, char* argv[])
{
    const auto refuse = [](const std::string& why) {
        std::fprintf(stderr, "brenvast-host client: %s\n", why.c_str());
        return kUsageError;
    };
    if (argc < 3 || std::string_view(argv[2]) != "windows") {
        if (argc > 2 && std::string_view(argv[2]) == "--help") {
            std::fputs(kClientUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "%s", kClientUsage);
        return refuse("the only client it writes is windows");
    }
    enum { ApiBase = 0x100, SiteHost, Zip, Output, Help };
    const option longOptions[] = {{"api-base", required_argument, nullptr, ApiBase},
                                  {"site-host", required_argument, nullptr, SiteHost},
                                  {"windows-client", required_argument, nullptr, Zip},
                                  {"output", required_argument, nullptr, Output},
                                  {"help", no_argument, nullptr, Help},
                                  {nullptr, 0, nullptr, 0}};
    std::optional<std::string> apiBase;
    std::optional<std::string> siteHost;
    std::string zip = WindowsClient::kGenericZip;
    std::string output;
    opterr = 0;
    optind = 0; // getopt starts afresh on the subcommand's own arguments
    for (int c; (c = getopt_long(argc - 2, argv + 2, "o:", longOptions, nullptr)) != -1;) {
        switch (c) {
        case ApiBase:
            apiBase = optarg;
            break;
        case SiteHost:
            siteHost = optarg;
            break;
        case Zip:
            zip = optarg;
            break;
        case 'o':
        case Output:
            output = optarg;
            break;
        case Help:
            std::fputs(kClientUsage, stdout);
            return 0;
        default:
            return refuse(std::string("unknown or incomplete option: ") + argv[2 + optind - 1]);
        }
    }
    if (optind < argc - 2)
        return refuse(std::string("unexpected argument: ") + argv[2 + optind]);
    if (!apiBase)
        return refuse("--api-base is needed");
    if (output.empty())
        return refuse("-o FILE.zip is needed");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto site = WindowsClient::siteFor(*apiBase, siteHost);
    curl_global_cleanup();
    if (const auto* refused = std::get_if<std::string>(&site))
        return refuse(*refused);
    const WindowsClient::StampedZip stamped = WindowsClient::stampZip(zip, std::get<WindowsClient::Site>(site));
    if (!stamped.error.empty())
        return refuse(stamped.error);

    // Written beside its final name and renamed over it: a reader never sees half a zip.
    const std::filesystem::path target(output);
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const UniqueFd file(::mkstemp(temporary.data()));
    const UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!file || !folderFd)
        return refuse("cannot write in " + folder.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < stamped.bytes.size()) {
        const ssize_t wrote = ::write(file.get(), stamped.bytes.data() + done, stamped.bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += std::size_t(wrote);
    }
    int error = done == stamped.bytes.size() ? (::fchmod(file.get(), kClientFileMode) == 0 ? 0 : errno) : errno;
    if (error == 0)
        error = publishDurably(file.get(), temporary, folderFd.get(), target.string());
    if (error != 0) {
        ::unlink(temporary.c_str());
        return refuse("cannot write " + target.string() + ": " + std::strerror(error));
    }
    std::printf("wrote %s: the Windows client for %s (site %s)\n", target.c_str(),
                std::get<WindowsClient::Site>(site).apiBase.c_str(),
                std::get<WindowsClient::Site>(site).siteHost.c_str());
    return 0;
}

int main(int argc, char* argv[])
{
    if (argc > 1 && std::string_view(argv[1]) == "remove")
        return removeImages(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "client")
        return writeClient(argc, argv);
    HostOptions options = parseCommandLine(argc, argv);
    takeActivationSocket(options);

    // Blocked before any thread starts, so that only sigwait below ever takes them. A hang-up must not end the host
    // (its default would); a peer that goes away mid-send is an error on that connection, not a signal.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    std::unique_ptr<Store> store = openStore(options, options.data);
    if (!store)
        return 1;
    std::unique_ptr<Site> running;
    try {
        running = std::make_unique<Site>(options.site, *store);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "brenvast-host: %s\n", error.what());
        return 1;
    }
    Site& server = *running;
    if (!server.start()) {
        std::fprintf(stderr, "brenvast-host: %s\n", server.error().c_str());
        return 1;
    }
    std::fprintf(stderr, "brenvast-host %s listening on port %u, links under %s, data in %s\n", kHostVersion,
                 server.port(), server.publicUrl().c_str(), options.data.c_str());

    sd_notify(0, "READY=1");

    // A hang-up reads the password file again; a stop signal, or idleness when systemd can start the host again for
    // the next connection, ends the loop.
    const bool exitWhenIdle = options.site.server.listenFd >= 0 && options.exitWhenIdle.count() > 0;
    int signal = 0;
    for (;;) {
        signal = exitWhenIdle ? sigtimedwait(&signals, nullptr, &kIdleCheck)
                              : (sigwait(&signals, &signal) == 0 ? signal : -1);
        if (signal == SIGHUP) {
            std::fprintf(stderr, "brenvast-host: hang-up: %s\n", server.reload().c_str());
            continue;
        }
        if (signal > 0 || !exitWhenIdle || server.idleFor(options.exitWhenIdle))
            break;
    }
    std::fprintf(stderr, "brenvast-host: %s\n", signal > 0 ? "stopping" : "idle, stopping");
    sd_notify(0, "STOPPING=1");
    if (!server.stop()) {
        // Something still runs on a thread of its own; ending here beats waiting on it for ever.
        std::fflush(stderr);
        std::_Exit(0);
    }
    // The store may hold libcurl handles; they go before libcurl does.
    running.reset();
    store.reset();
    curl_global_cleanup();
    return 0;
}
