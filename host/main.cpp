// brenvast-host: reads the command line, opens the store and runs the server until SIGTERM or SIGINT.
#include "HostOptions.h"
#include "LocalStore.h"
#include "S3Store.h"
#include "Server.h"

#include <curl/curl.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>

namespace {
constexpr int kUsageError = 2;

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
                 "  --version                  show the version and exit\n",
                 HostOptions::kDefaultPort, static_cast<unsigned long long>(HostOptions::kDefaultMaxSize),
                 HostOptions::kIdleTimeoutSeconds, S3Config::kDefaultRegion, S3Config::kDefaultPrefix);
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

HostOptions parseCommandLine(int argc, char* argv[])
{
    enum Option {
        Listen = 1,
        Data,
        PublicUrl,
        MaxSize,
        AllowUploadFrom,
        AllowPrivateFetch,
        IdleTimeout,
        Help,
        Version,
        TestAllow,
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
        {"help", no_argument, nullptr, Help},
        {"version", no_argument, nullptr, Version},
        // For the test suite only: lets fetches reach these networks while others stay refused.
        {"test-allow-fetch-from", required_argument, nullptr, TestAllow},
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
        case AllowUploadFrom: {
            auto networks = parseNetworks(value);
            if (!networks)
                badUsage("--allow-upload-from needs CIDR[,CIDR...]", value.c_str());
            options.uploadFrom = std::move(*networks);
            break;
        }
        case AllowPrivateFetch:
            options.fetch.allowPrivate = true;
            break;
        case IdleTimeout:
            options.idleTimeoutSeconds =
                positiveNumber<unsigned>(value, "--idle-timeout needs a positive number of seconds");
            break;
        case TestAllow: {
            auto networks = parseNetworks(value);
            if (!networks)
                badUsage("--test-allow-fetch-from needs CIDR[,CIDR...]", value.c_str());
            options.fetch.alsoAllowed = std::move(*networks);
            break;
        }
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
    if (optind < argc)
        badUsage("unexpected argument", argv[optind]);
    if (options.store == HostOptions::StoreKind::S3 && (options.s3.endpoint.empty() || options.s3.bucket.empty()))
        badUsage("--store s3 needs --s3-endpoint and --s3-bucket", "");
    return options;
}
} // namespace

int main(int argc, char* argv[])
{
    const HostOptions options = parseCommandLine(argc, argv);

    // Blocked before any thread starts, so that only sigwait below ever takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    std::unique_ptr<Store> store;
    if (options.store == HostOptions::StoreKind::S3) {
        S3Config config = options.s3; // the keys go into this copy only
        std::variant<std::unique_ptr<S3Store>, std::string> connected;
        if (auto missing = loadS3Keys(config))
            connected = *missing;
        else
            connected = S3Store::connect(std::move(config), options.data / "tmp");
        if (auto* failed = std::get_if<std::string>(&connected)) {
            std::fprintf(stderr, "brenvast-host: %s\n", failed->c_str());
            return 1;
        }
        store = std::move(std::get<std::unique_ptr<S3Store>>(connected));
        std::fprintf(stderr, "brenvast-host: images in the S3 bucket %s at %s under %s\n", options.s3.bucket.c_str(),
                     options.s3.endpoint.c_str(), options.s3.prefix.c_str());
    } else {
        try {
            store = std::make_unique<LocalStore>(options.data);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "brenvast-host: cannot use the data folder %s: %s\n", options.data.c_str(),
                         error.what());
            return 1;
        }
    }
    Server server(options, *store);
    if (!server.start()) {
        std::fprintf(stderr, "brenvast-host: %s\n", server.error().c_str());
        return 1;
    }
    std::fprintf(stderr, "brenvast-host %s listening on port %u, links under %s, data in %s\n", kHostVersion,
                 server.port(), server.publicUrl().c_str(), options.data.c_str());

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::fprintf(stderr, "brenvast-host: stopping\n");
    server.stop();
    curl_global_cleanup();
    return 0;
}
