/*
 * Turns the host's command line into a HostOptions and prints the help for it. One table has a row
 * for each option: parseOptions passes the option's text to the row's apply function, which checks
 * it and writes it into the options, or gives back a message. parseHostOptions puts in the
 * computed defaults first, runs the table over argv and then judges combinations. A fault goes to
 * badUsage, which ends the process, so callers only receive options that passed. The help is built
 * from the same table, followed by the subcommands' usage texts.
 */
#include "cli/HostCommandLine.h"

#include "base/HostVersion.h"
#include "base/SiteUrl.h"
#include "cli/Commands.h"
#include "cli/OptionTable.h"
#include "routes/ClientDownloads.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace {
using Row = OptionRow<HostOptions>;

// Ends the process, so parseHostOptions needs no error result: what stands after a call runs only
// when the check before it passed. The text goes to stderr, apart from the help, which --help
// prints to stdout.
[[noreturn]] void badUsage(const char* message, const char* value)
{
    std::fprintf(stderr, "brenvast-host: %s: %s\nTry 'brenvast-host --help'.\n", message, value);
    std::exit(kUsageError);
}

// The whole text as a number above zero into the target, or the message.
template <typename Number> Refusal positiveNumber(Number& target, const std::string& text, const char* message)
{
    // Parsed into a local first, so a refused text leaves the target with the value it had.
    Number value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars skips no spaces, takes no plus sign and stops at the first character that does
    // not fit. "10k" gives 10 with end at the 'k', so the comparison with the end of the text
    // refuses it. A number too large for the type comes back as an error, not wrapped to a smaller
    // one.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0)
        return message;
    target = value;
    return std::nullopt;
}

// Replaces the list instead of adding to it: an option given twice keeps only its last list, so
// several networks belong in one value. A text that yields no network is refused like a malformed
// one, and the target then stays as it was.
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
    // The result holds either the parsed URL or the reason it was refused; the reason is put
    // behind the form the option expects, so the user sees both.
    const auto url = parseSiteUrl(text);
    if (const auto* wrong = std::get_if<std::string>(&url))
        return "--public-url needs http(s)://HOST[:PORT][/PATH]: " + *wrong;
    options.site.server.publicUrl = std::get<SiteUrl>(url);
    return std::nullopt;
}

std::filesystem::path defaultDataFolder()
{
    // A variable that is set but empty counts as unset. With XDG_DATA_HOME empty and HOME=/home/u
    // the folder is /home/u/.local/share/brenvast-host.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        return std::filesystem::path(data) / "brenvast-host";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local/share/brenvast-host";
    // With neither variable the path is relative, so the folder depends on the directory the
    // process was started in.
    return "brenvast-host-data";
}

Refusal parseListen(HostOptions& options, const std::string& text)
{
    // Not const, unlike the URL above, so that the address can be moved out of the variant. On a
    // refusal the listen address keeps its earlier value.
    auto address = SocketAddress::parse(text);
    if (const auto* wrong = std::get_if<std::string>(&address))
        return "--listen " + *wrong;
    options.site.server.listen = std::get<SocketAddress>(std::move(address));
    return std::nullopt;
}

// Ties the defaults quoted in the help to their constants: kDefaultPort appears as 47317 without a
// second copy of the number that could fall behind.
std::string number(std::uint64_t value)
{
    return std::to_string(value);
}

// In the order of --help; the rows without help text come last.
// In the order of --help; the rows without help text come last.
const std::vector<Row>& optionTable()
{
    using O = HostOptions;
    // Built on the first call and kept until the process ends. namesOf stores pointers to the
    // rows' help strings, and the parser reports an option by its row's index, so the vector must
    // not change once it is built. The lambdas capture nothing, which is what lets them serve as
    // the plain function pointers that apply needs.
    static const std::vector<Row> rows = {
        {"listen", "ADDR:PORT",
         "address to listen on (default 127.0.0.1:" + number(O::kDefaultPort) + "; [::1]:PORT for IPv6)", parseListen},
        {"data", "DIR",
         "where images are kept (default $XDG_DATA_HOME/brenvast-host,\n"
         "else ~/.local/share/brenvast-host)",
         [](O& o, const std::string& v) -> Refusal {
             // Overwrites the default that parseHostOptions put in. The path is not tried here;
             // with the local store, a folder that cannot be used is reported by openStore.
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
             // positiveNumber takes its number type from the field it fills, so the largest value
             // accepted follows from the field's declaration.
             return positiveNumber(o.site.upload.maxSize, v, "--max-size needs a positive number of bytes");
         }},
        {"allow-upload-from", "CIDR[,CIDR...]", "who may upload (default: loopback only)",
         [](O& o, const std::string& v) {
             return networks(o.site.access.uploadFrom, v, "--allow-upload-from needs CIDR[,CIDR...]");
         }},
        {"allow-private-fetch", nullptr, "let network images come from loopback and private addresses",
         [](O& o, const std::string&) -> Refusal {
             // A row without an argument is called with an empty string, which it ignores. Such
             // flags only switch one way: giving the option twice changes nothing, and no option
             // undoes it.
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
             // Read into a local and assigned only after it was accepted, so a refused value does
             // not touch perAddressLimit. Setting the field at all marks the user's own choice, in
             // place of the default described above.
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
             // Zero is refused although maxStoreSize uses it for "no limit"; leaving the option
             // out is the way to have none.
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
             // from_chars cannot fill a duration, so the seconds are read as a plain number first.
             // Zero, which exitWhenIdle uses for "never", cannot be given; leaving the option out
             // means that.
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
             // The server's and the access rules' options each have a flag of their own. They are
             // set together so that the two cannot disagree.
             o.site.server.ownerOnly = o.site.access.ownerOnly = true;
             return std::nullopt;
         }},
        {"store", "local|s3", "keep images in the data folder (default) or in an S3 bucket",
         [](O& o, const std::string& v) -> Refusal {
             // Only the word is judged here. Whether an endpoint and a bucket came with s3 is
             // checked after the whole parse, so --store may stand before or after the --s3
             // options.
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
             // Checked while parsing, so a malformed name ends the start with the rule it broke,
             // before any store is opened.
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
             // The check above leaves only two texts, so whatever is not "virtual" is "path".
             // Assigning the comparison also lets a later --s3-addressing path undo an earlier
             // virtual.
             o.s3.virtualHost = v == "virtual";
             return std::nullopt;
         }},
        {"s3-keys-file", "FILE",
         "NAME=VALUE lines with AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and\n"
         "AWS_SESSION_TOKEN, readable by its owner only; without it the keys\n"
         "come from those environment variables, never from the command line",
         [](O& o, const std::string& v) -> Refusal {
             // Keeps only the file's name. The keys are loaded when openStore calls loadS3Keys, so
             // a problem with them is reported there and not as a wrong use of the command line.
             o.s3.keysFile = v;
             return std::nullopt;
         }},
        {"s3-cache-size", "BYTES",
         "memory for recently served images of up to 1 MiB, each read from\n"
         "the bucket once and checked against its name (default "
             + number(S3Config::kDefaultCacheBytes / (1024 * 1024)) + " MiB; 0: none)",
         [](O& o, const std::string& v) -> Refusal {
             // Does not use positiveNumber, because zero is a valid answer here and turns the
             // cache off. The other checks are the same: "64M" is refused since parsing stops at
             // the 'M', and 64 MiB has to be written as 67108864.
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
             // Exits from inside the parse, so options after it are not read and the checks across
             // options do not run: "--store s3 --help" prints the help though no bucket is named.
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
             // Without this row the parser would only call the option unknown or incomplete. It
             // asks for an argument so that the origin is consumed with the option and printed
             // after the message. The empty help text keeps it out of --help.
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
        // For the bench only: uploads make no claims, as the reference that an upload with its claim is set beside.
        {"test-no-claims", nullptr, "",
         [](O& o, const std::string&) -> Refusal {
             o.site.upload.makeClaims = false;
             return std::nullopt;
         }},
        {"test-doh-url", "URL", "",
         [](O& o, const std::string& v) -> Refusal {
             o.site.fetch.testDohUrl = v;
             return std::nullopt;
         }},
    };
    return rows;
}
} // namespace

void usage(std::FILE* out)
{
    // The help column; a longer name and argument put the help on the next line.
    constexpr std::size_t kHelpColumn = 29;
    std::string text = "Usage: brenvast-host [OPTION]...\n"
                       "A self-hosted image host for Brenvast: POST /api/image.ali, /api/image.jd, /api/image.sogou;\n"
                       "GET /i/<id>.<ext> serves what was stored; GET /client/brenvast.sxcu a ShareX\n"
                       "custom uploader for it, and /client/brenvast-windows-x64.zip its Windows client.\n\n";
    // With an indent of 2, "  --request-timeout SECONDS" is 27 characters and just fits, with two
    // spaces before its help at column 29. "  --s3-addressing path|virtual" is 30, so its help
    // starts on the next line.
    text += optionHelp(namesOf(optionTable()), 2, kHelpColumn);
    // Read from the command table, so a command added there shows up here by itself. optionHelp
    // ends with a newline, so the one put before the first usage text makes a blank line.
    for (const CommandRow& command : commands())
        text += "\n" + command.usage();
    std::fputs(text.c_str(), out);
}

HostOptions parseHostOptions(int argc, char* argv[], std::vector<std::string>* operands)
{
    // Defaults that have to be worked out at run time go in before the parse: an option that is
    // given overwrites them, one left out keeps them. The fixed defaults come with the structs.
    HostOptions options;
    options.data = defaultDataFolder();
    // Goes through the same parser as --listen. std::get throws when the variant holds a message
    // instead, so this text must stay one that SocketAddress::parse accepts.
    options.site.server.listen =
        std::get<SocketAddress>(SocketAddress::parse("127.0.0.1:" + std::to_string(HostOptions::kDefaultPort)));
    // Stops at the first fault, so a command line with two mistakes reports one at a time. A null
    // operands makes a stray argument a fault; removeImages passes a list to receive its ids.
    if (const auto fault = parseOptions(optionTable(), argc, argv, options, operands))
        badUsage(fault->message.c_str(), fault->value.c_str());
    // What no single option can judge.
    if (options.store == HostOptions::StoreKind::S3 && (options.s3.endpoint.empty() || options.s3.bucket.empty()))
        badUsage("--store s3 needs --s3-endpoint and --s3-bucket", "");
    // The bucket's size is the object store's to limit; a limit that did nothing would be worse than none.
    if (options.store == HostOptions::StoreKind::S3 && options.maxStoreSize)
        badUsage("--max-store-size works with the local store only; limit the bucket with the S3 store's quotas", "");
    return options;
}
