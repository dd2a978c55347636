// brenvast-host: reads the command line, opens the store and runs the server until SIGTERM or SIGINT.
#include "HostOptions.h"
#include "LocalStore.h"
#include "LogText.h"
#include "S3Store.h"
#include "Server.h"

#include <curl/curl.h>
#include <systemd/sd-daemon.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string_view>

namespace {
constexpr int kUsageError = 2;
// How often a socket-activated host looks whether it has been idle long enough to exit.
constexpr timespec kIdleCheck{1, 0};

constexpr const char* kRemoveUsage =
    "Usage: brenvast-host remove [--data DIR | --store s3 --s3-...] ID...\n"
    "Deletes stored images and blocks their ids: a running host answers 410 for them and refuses the\n"
    "same bytes with 451. An id removed before is left as it is.\n";

void usage(std::FILE* out)
{
    std::fprintf(out,
                 "Usage: brenvast-host [OPTION]...\n"
                 "A self-hosted image host for Brenvast: POST /api/image.ali, /api/image.jd, /api/image.sogou;\n"
                 "GET /i/<id>.<ext> serves what was stored.\n\n"
                 "  --listen ADDR:PORT         address to listen on (default 127.0.0.1:%u; [::1]:PORT for IPv6)\n"
                 "  --data DIR                 where images are kept (default $XDG_DATA_HOME/brenvast-host,\n"
                 "                             else ~/.local/share/brenvast-host)\n"
                 "  --public-url URL           the start of every link (default http:// and the listen address)\n"
                 "  --max-size BYTES           largest image accepted (default %llu)\n"
                 "  --allow-upload-from CIDR[,CIDR...]\n"
                 "                             who may upload (default: loopback only)\n"
                 "  --allow-private-fetch      let network images come from loopback and private addresses\n"
                 "  --idle-timeout SECONDS     close a connection that sends nothing for this long (default %u)\n"
                 "  --request-timeout SECONDS  a request's headers must arrive within this time, and its body at\n"
                 "                             1 KiB/s or more after it (default %u)\n"
                 "  --trusted-proxy CIDR[,CIDR...]\n"
                 "                             proxies whose X-Forwarded-For names the client (default: none)\n"
                 "  --users FILE               password file (htpasswd -B); uploads then need a login\n"
                 "  --max-queued-logins N      logins that may wait for their password check; more get 503\n"
                 "                             (default %u)\n"
                 "  --max-connections-per-address N\n"
                 "                             connections at once from one address (default %u; none with\n"
                 "                             --trusted-proxy, where every connection comes from the proxy)\n"
                 "  --upload-rate N            uploads a minute from one client address (default %u)\n"
                 "  --rate-limit-loopback      apply the upload rate to loopback clients too\n"
                 "  --max-pixels N             refuse images of more pixels (default %llu)\n"
                 "  --max-store-size BYTES     refuse uploads once the images take this much (default: no limit)\n"
                 "  --cache-max-age SECONDS    how long browsers and caches may keep an image; a takedown reaches\n"
                 "                             them only after it (default %u, a year)\n"
                 "  --metrics-from CIDR[,CIDR...]\n"
                 "                             who may read /metrics (default: loopback only)\n"
                 "  --exit-when-idle SECONDS   when started by systemd socket activation, exit after this long\n"
                 "                             with no connection open (default: never)\n"
                 "  --owner-only               serve only programs of the user the host runs as: a connection\n"
                 "                             from another user of this machine gets 403, uploads and reads\n"
                 "                             alike (needs a loopback listen address)\n"
                 "  --store local|s3           keep images in the data folder (default) or in an S3 bucket\n"
                 "  --s3-endpoint URL          the S3 store, e.g. http://127.0.0.1:7480 or https://s3.amazonaws.com\n"
                 "  --s3-bucket NAME           the bucket that holds the images\n"
                 "  --s3-region REGION         the region requests are signed for (default %s)\n"
                 "  --s3-prefix PREFIX         what object names start with (default %s)\n"
                 "  --s3-addressing path|virtual\n"
                 "                             ENDPOINT/BUCKET/KEY (default) or BUCKET.ENDPOINT/KEY\n"
                 "  --s3-keys-file FILE        NAME=VALUE lines with AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and\n"
                 "                             AWS_SESSION_TOKEN, readable by its owner only; without it the keys\n"
                 "                             come from those environment variables, never from the command line\n"
                 "  --help                     show this and exit\n"
                 "  --version                  show the version and exit\n\n"
                 "%s",
                 HostOptions::kDefaultPort, static_cast<unsigned long long>(HostOptions::kDefaultMaxSize),
                 HostOptions::kIdleTimeoutSeconds, HostOptions::kRequestTimeoutSeconds, LoginPool::kDefaultMaxQueued,
                 HostOptions::kPerAddressLimit, HostOptions::kDefaultUploadRate,
                 static_cast<unsigned long long>(HostOptions::kDefaultMaxPixels), HostOptions::kDefaultCacheMaxAge,
                 S3Config::kDefaultRegion, S3Config::kDefaultPrefix, kRemoveUsage);
}

[[noreturn]] void badUsage(const char* message, const char* value)
{
    std::fprintf(stderr, "brenvast-host: %s: %s\nTry 'brenvast-host --help'.\n", message, value);
    std::exit(kUsageError);
}

// The whole text as a number above zero, or a usage error.
template <typename Number> Number positiveNumber(const std::string& text, const char* message)
{
    Number value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0)
        badUsage(message, text.c_str());
    return value;
}

std::vector<Network> networksOption(const std::string& text, const char* message)
{
    auto networks = parseNetworks(text);
    if (!networks || networks->empty())
        badUsage(message, text.c_str());
    return std::move(*networks);
}

std::filesystem::path defaultDataFolder()
{
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        return std::filesystem::path(data) / "brenvast-host";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local/share/brenvast-host";
    return "brenvast-host-data";
}

void parseListen(const std::string& text, HostOptions& options)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        badUsage("--listen needs ADDR:PORT", text.c_str());
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    const std::string_view digits = std::string_view(text).substr(colon + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (host.empty() || error != std::errc() || end != digits.data() + digits.size() || port > 65535)
        badUsage("--listen needs ADDR:PORT", text.c_str());
    options.listenHost = host;
    options.port = std::uint16_t(port);
}

// The options; with operands, the arguments that are not options go there instead of being refused.
HostOptions parseCommandLine(int argc, char* argv[], std::vector<std::string>* operands = nullptr)
{
    enum Option {
        Listen = 1,
        Data,
        PublicUrl,
        MaxSize,
        AllowUploadFrom,
        AllowPrivateFetch,
        IdleTimeout,
        AllowOrigin,
        RequestTimeout,
        CacheMaxAge,
        ExitWhenIdle,
        OwnerOnly,
        Help,
        Version,
        TestAllow,
        TestFailFetchThreads,
        TestDohUrl,
        TrustedProxy,
        Users,
        UploadRate,
        RateLimitLoopback,
        MaxPixels,
        MaxStoreSize,
        MaxQueuedLogins,
        PerAddressLimit,
        MetricsFrom,
        StoreKind,
        S3Endpoint,
        S3Bucket,
        S3Region,
        S3Prefix,
        S3Addressing,
        S3KeysFile
    };
    const option longOptions[] = {
        {"listen", required_argument, nullptr, Listen},
        {"data", required_argument, nullptr, Data},
        {"public-url", required_argument, nullptr, PublicUrl},
        {"max-size", required_argument, nullptr, MaxSize},
        {"allow-upload-from", required_argument, nullptr, AllowUploadFrom},
        {"allow-private-fetch", no_argument, nullptr, AllowPrivateFetch},
        {"idle-timeout", required_argument, nullptr, IdleTimeout},
        {"allow-origin", required_argument, nullptr, AllowOrigin},
        {"request-timeout", required_argument, nullptr, RequestTimeout},
        {"cache-max-age", required_argument, nullptr, CacheMaxAge},
        {"trusted-proxy", required_argument, nullptr, TrustedProxy},
        {"users", required_argument, nullptr, Users},
        {"max-queued-logins", required_argument, nullptr, MaxQueuedLogins},
        {"max-connections-per-address", required_argument, nullptr, PerAddressLimit},
        {"upload-rate", required_argument, nullptr, UploadRate},
        {"rate-limit-loopback", no_argument, nullptr, RateLimitLoopback},
        {"max-pixels", required_argument, nullptr, MaxPixels},
        {"max-store-size", required_argument, nullptr, MaxStoreSize},
        {"metrics-from", required_argument, nullptr, MetricsFrom},
        {"exit-when-idle", required_argument, nullptr, ExitWhenIdle},
        {"owner-only", no_argument, nullptr, OwnerOnly},
        {"help", no_argument, nullptr, Help},
        {"version", no_argument, nullptr, Version},
        // For the test suite only: lets fetches reach these networks while others stay refused.
        {"test-allow-fetch-from", required_argument, nullptr, TestAllow},
        {"test-fail-fetch-threads", required_argument, nullptr, TestFailFetchThreads},
        {"test-doh-url", required_argument, nullptr, TestDohUrl},
        {"store", required_argument, nullptr, StoreKind},
        {"s3-endpoint", required_argument, nullptr, S3Endpoint},
        {"s3-bucket", required_argument, nullptr, S3Bucket},
        {"s3-region", required_argument, nullptr, S3Region},
        {"s3-prefix", required_argument, nullptr, S3Prefix},
        {"s3-addressing", required_argument, nullptr, S3Addressing},
        {"s3-keys-file", required_argument, nullptr, S3KeysFile},
        {nullptr, 0, nullptr, 0},
    };
    HostOptions options;
    options.data = defaultDataFolder();
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
        const std::string value = optarg ? optarg : "";
        switch (c) {
        case Listen:
            parseListen(value, options);
            break;
        case Data:
            options.data = value;
            break;
        case PublicUrl:
            if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0)
                badUsage("--public-url must start with http:// or https://", value.c_str());
            options.publicUrl = value;
            break;
        case MaxSize:
            options.maxSize = positiveNumber<std::uint64_t>(value, "--max-size needs a positive number of bytes");
            break;
        case AllowUploadFrom:
            options.uploadFrom = networksOption(value, "--allow-upload-from needs CIDR[,CIDR...]");
            break;
        case AllowPrivateFetch:
            options.fetch.allowPrivate = true;
            break;
        case IdleTimeout:
            options.idleTimeoutSeconds =
                positiveNumber<unsigned>(value, "--idle-timeout needs a positive number of seconds");
            break;
        case AllowOrigin:
            // Kept only to say why: a browser needs CORS answers and preflights, which the host does not give.
            badUsage("--allow-origin was removed, since no browser could use it: web pages may not upload",
                     value.c_str());
        case CacheMaxAge:
            options.cacheMaxAge = positiveNumber<unsigned>(value, "--cache-max-age needs a positive number of seconds");
            break;
        case RequestTimeout:
            options.requestTimeoutSeconds =
                positiveNumber<unsigned>(value, "--request-timeout needs a positive number of seconds");
            break;
        case TrustedProxy:
            options.trustedProxies = networksOption(value, "--trusted-proxy needs CIDR[,CIDR...]");
            break;
        case MetricsFrom:
            options.metricsFrom = networksOption(value, "--metrics-from needs CIDR[,CIDR...]");
            break;
        case Users:
            options.usersFile = value;
            break;
        case MaxQueuedLogins:
            options.maxQueuedLogins = positiveNumber<unsigned>(value, "--max-queued-logins needs a positive number");
            break;
        case PerAddressLimit:
            options.perAddressLimit =
                positiveNumber<unsigned>(value, "--max-connections-per-address needs a positive number");
            break;
        case UploadRate:
            options.uploadRate = positiveNumber<unsigned>(value, "--upload-rate needs a positive number a minute");
            break;
        case RateLimitLoopback:
            options.rateLimitLoopback = true;
            break;
        case MaxPixels:
            options.maxPixels = positiveNumber<std::uint64_t>(value, "--max-pixels needs a positive number");
            break;
        case MaxStoreSize:
            options.maxStoreSize = positiveNumber<std::uint64_t>(value, "--max-store-size needs a positive number");
            break;
        case TestFailFetchThreads:
            options.testFailFetchThreads = positiveNumber<unsigned>(value, "--test-fail-fetch-threads needs a number");
            break;
        case TestDohUrl:
            options.fetch.testDohUrl = value;
            break;
        case TestAllow:
            options.fetch.alsoAllowed = networksOption(value, "--test-allow-fetch-from needs CIDR[,CIDR...]");
            break;
        case ExitWhenIdle:
            options.exitWhenIdle = std::chrono::seconds(
                positiveNumber<unsigned>(value, "--exit-when-idle needs a positive number of seconds"));
            break;
        case OwnerOnly:
            options.ownerOnly = true;
            break;
        case StoreKind:
            if (value != "local" && value != "s3")
                badUsage("--store needs local or s3", value.c_str());
            options.store = value == "s3" ? HostOptions::StoreKind::S3 : HostOptions::StoreKind::Local;
            break;
        case S3Endpoint:
            if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0)
                badUsage("--s3-endpoint must start with http:// or https://", value.c_str());
            options.s3.endpoint = value;
            while (options.s3.endpoint.back() == '/')
                options.s3.endpoint.pop_back();
            break;
        case S3Bucket:
            if (!isValidBucketName(value))
                badUsage("--s3-bucket needs 3 to 63 of a-z, 0-9, '-' and '.'", value.c_str());
            options.s3.bucket = value;
            break;
        case S3Region:
            if (value.empty() || value.find_first_of(":/ ") != std::string::npos)
                badUsage("--s3-region needs a region name", value.c_str());
            options.s3.region = value;
            break;
        case S3Prefix:
            if (!isValidKeyPrefix(value))
                badUsage("--s3-prefix may hold A-Z, a-z, 0-9, '-', '_', '.' and '/', and not start with '/'",
                         value.c_str());
            options.s3.prefix = value;
            break;
        case S3Addressing:
            if (value != "path" && value != "virtual")
                badUsage("--s3-addressing needs path or virtual", value.c_str());
            options.s3.virtualHost = value == "virtual";
            break;
        case S3KeysFile:
            options.s3.keysFile = value;
            break;
        case Help:
            usage(stdout);
            std::exit(0);
        case Version:
            std::printf("brenvast-host %s\n", kHostVersion);
            std::exit(0);
        default:
            badUsage("unknown or incomplete option", argv[optind - 1]);
        }
    }
    for (; optind < argc; ++optind) {
        if (!operands)
            badUsage("unexpected argument", argv[optind]);
        operands->emplace_back(argv[optind]);
    }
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
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        options.port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        options.port = ntohs(v6->sin6_port);
    } else {
        std::fprintf(stderr, "brenvast-host: systemd must pass an IPv4 or IPv6 socket\n");
        std::exit(1);
    }
    options.listenHost = text;
    options.listenFd = SD_LISTEN_FDS_START;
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
                    std::printf("%s was removed before\n", logText(ids[i]).c_str());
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

int main(int argc, char* argv[])
{
    if (argc > 1 && std::string_view(argv[1]) == "remove")
        return removeImages(argc, argv);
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
    curl_global_init(CURL_GLOBAL_DEFAULT);

    std::unique_ptr<Store> store = openStore(options, options.data);
    if (!store)
        return 1;
    std::unique_ptr<Server> running;
    try {
        running = std::make_unique<Server>(options, *store);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "brenvast-host: %s\n", error.what());
        return 1;
    }
    Server& server = *running;
    if (!server.start()) {
        std::fprintf(stderr, "brenvast-host: %s\n", server.error().c_str());
        return 1;
    }
    std::fprintf(stderr, "brenvast-host %s listening on port %u, links under %s, data in %s\n", kHostVersion,
                 server.port(), server.publicUrl().c_str(), options.data.c_str());

    sd_notify(0, "READY=1");

    // A hang-up reads the password file again; a stop signal, or idleness when systemd can start the host again for
    // the next connection, ends the loop.
    const bool exitWhenIdle = options.listenFd >= 0 && options.exitWhenIdle.count() > 0;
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
