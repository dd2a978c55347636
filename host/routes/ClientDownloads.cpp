/*
 * Serves two client downloads, a Windows zip stamped with this host's address and a ShareX
 * settings file. started fixes the address, builds the zip once through refresh and then leaves
 * refresh to a watcher thread, which rebuilds when the file's stamp changes. Each build is
 * immutable and published by swapping a shared pointer under m_mutex, so requests copy the pointer
 * and never wait for a build. The ShareX file is written per request; with logins it goes through
 * a login check that can suspend the request, and then through the store to exchange the user's
 * token. started must finish before requests come, because the address is set without the lock.
 */
#include "routes/ClientDownloads.h"

#include "access/Access.h"
#include "access/Tokens.h"
#include "clients/ShareXConfig.h"
#include "http/EntityTag.h"
#include "http/Request.h"
#include "http/StoreCalls.h"
#include "store/Store.h"

#include <microhttpd.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kNotOffered = "no Windows client download: ";
// Hex digits of the zip's ETag: 128 bits of the hash are plenty to tell versions apart.
constexpr std::size_t kEtagBytes = 16;

// Hashes the generic zip's digest together with both addresses, so the tag changes when either the
// zip or the site does. 16 bytes give 32 hex digits, and the quotes around them belong to the
// syntax of an entity tag.
std::string etagOf(const std::string& zipDigest, const WindowsClient::Site& site)
{
    // The zero bytes keep the fields apart: without them "ab" and "c" would hash like "a" and
    // "bc". They have to be characters, since appending the string "\0" would add nothing.
    const std::string input = zipDigest + '\0' + site.apiBase + '\0' + site.siteHost;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned size = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha256(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string tag = "\"";
    for (std::size_t i = 0; i < kEtagBytes && i < size; ++i)
        tag += {kDigits[digest[i] >> 4], kDigits[digest[i] & 0xf]};
    return tag + "\"";
}

// "/client/brenvast.sxcu" gives the file name "brenvast.sxcu". Nothing is escaped, so this is for
// the fixed paths of the class and not for text from a request.
std::string attachment(std::string_view path)
{
    return "attachment; filename=\"" + std::string(path.substr(path.rfind('/') + 1)) + "\"";
}

// A ShareX download's context: its login, as far as it was checked.
struct ShareXAsk : RouteContext {
    LoginCheck login;
};
} // namespace

ClientDownloads::ClientDownloads(std::filesystem::path zip, bool publicUrlNamed, Access& access, Store& store,
                                 StoreCalls& storeCalls)
    : Route("other")
    , m_zip(std::move(zip))
    , m_publicUrlNamed(publicUrlNamed)
    , m_access(access)
    , m_store(store)
    , m_storeCalls(storeCalls)
{}

ClientDownloads::~ClientDownloads()
{
    // The watcher's function uses this object, so it is ended before the members go. A second call
    // finds the pointer already null.
    stopping();
}

std::string ClientDownloads::started(const std::string& publicUrl)
{
    // Set before the early returns, because the ShareX file needs it even when no Windows client
    // is offered.
    m_publicUrl = publicUrl;
    // The address stamped in is the one the operator named: the listen address is often one that users cannot reach.
    if (!m_publicUrlNamed)
        return std::string(kNotOffered) + "it needs --public-url, the address users reach this host at";
    auto site = WindowsClient::siteFor(publicUrl, std::nullopt);
    if (const auto* refused = std::get_if<std::string>(&site))
        return std::string(kNotOffered) + "--public-url cannot be stamped into it: " + *refused;
    // Has to be set before refresh, which dereferences it.
    m_site = std::get<WindowsClient::Site>(std::move(site));
    // The first look runs on this thread before the watcher exists, which is why m_stamp needs no
    // lock. It has no earlier stamp to match, so it has something to say whether the build
    // succeeds or fails.
    std::string said = refresh().value_or("");
    m_watcher = std::make_unique<BackgroundLoop>(kZipCheck, [this] {
        if (const auto said = refresh())
            std::fprintf(stderr, "brenvast-host: %s\n", said->c_str());
    });
    return said;
}

void ClientDownloads::stopping()
{
    // Ends the rebuilding only; a zip already built can still be downloaded.
    m_watcher.reset();
}

bool ClientDownloads::handles(std::string_view path)
{
    return path == kWindowsPath || path == kShareXPath;
}

// Claims the zip's path even when there is no zip to offer; windowsClient then answers 404.
bool ClientDownloads::matches(const Request& request) const
{
    return request.isRead() && handles(request.path);
}

bool ClientDownloads::offersWindowsClient() const
{
    const std::lock_guard lock(m_mutex);
    return m_built != nullptr;
}

bool ClientDownloads::shareXHoldsLogin() const
{
    return m_access.needsLogins();
}

// Compares the file's stamp with the last one and returns nothing when they are equal. A missing
// file counts as a default stamp, so its absence is logged once and not at every look, and its
// return shows up as a change.
std::optional<std::string> ClientDownloads::refresh()
{
    const std::filesystem::path& zip = m_zip;
    struct stat status {};
    const bool there = ::stat(zip.c_str(), &status) == 0;
    // Copied at once, since later calls may overwrite errno; it means something only when stat
    // failed.
    const int error = errno;
    const FileStamp stamp = there ? FileStamp::of(status) : FileStamp{};
    if (m_stamp && *m_stamp == stamp)
        return std::nullopt;
    const bool first = !m_stamp;
    // Stored before the build, so a file replaced while it is being stamped differs at the next
    // look and is built again. A file that cannot be stamped is not tried again until it changes.
    m_stamp = stamp;
    std::shared_ptr<const Built> built;
    std::string said;
    if (!there) {
        said = std::string(kNotOffered) + zip.string() + ": " + std::strerror(error)
               + " (install brenvast-windows, or name the zip with --windows-client)";
    } else {
        WindowsClient::StampedZip stamped = WindowsClient::stampZip(zip, *m_site);
        // On this path, as for a missing file, built stays null, so the earlier zip is withdrawn
        // and not served on.
        if (!stamped.error.empty()) {
            said = kNotOffered + stamped.error;
        } else {
            auto made = std::make_shared<Built>();
            made->etag = etagOf(stamped.digest, *m_site);
            made->zip = std::make_shared<const std::string>(std::move(stamped.bytes));
            built = std::move(made);
            said = std::string(first ? "" : "rebuilt: ") + "the Windows client for " + m_site->apiBase + " is at "
                   + m_publicUrl + std::string(kWindowsPath) + ", from " + zip.string();
        }
    }
    // The slow stamping is done by now; the lock covers only the swap, and downloads under way
    // keep the old bytes through their own pointer.
    const std::lock_guard lock(m_mutex);
    m_built = std::move(built);
    return said;
}

std::optional<Answer> ClientDownloads::finish(Request& request)
{
    if (auto refused = m_access.admitPeer(request))
        return refused;
    if (request.path == kShareXPath)
        return shareX(request);
    return windowsClient(request);
}

// Copies the pointer under the lock and works from the copy, so a rebuild in the middle cannot mix
// one build's tag with another's bytes.
Answer ClientDownloads::windowsClient(const Request& request) const
{
    std::shared_ptr<const Built> built;
    {
        const std::lock_guard lock(m_mutex);
        built = m_built;
    }
    if (!built)
        return Answer::error({404, "没有这个地址"});
    Answer answer;
    answer.contentType = "application/zip";
    // Marked public because the zip is the same for everyone and asks for no login. A cache may
    // keep it for 3600 seconds, so a rebuilt zip can take an hour to reach those behind one.
    answer.headers = {
        {MHD_HTTP_HEADER_ETAG, built->etag},
        {MHD_HTTP_HEADER_CACHE_CONTROL, "public, max-age=" + std::to_string(kZipMaxAge)},
        {MHD_HTTP_HEADER_CONTENT_DISPOSITION, attachment(kWindowsPath)},
    };
    // Sent from the one copy every download shares; a 304 announces the length and sends nothing.
    answer.shared = built->zip;
    answer.length = built->zip->size();
    if (const char* tags = request.header(MHD_HTTP_HEADER_IF_NONE_MATCH);
        tags && entityTagListMatches(tags, built->etag, false))
        answer.status = 304;
    return answer;
}

namespace {
Answer failedWith(const HostError& error)
{
    return error.status == 503 ? Answer::unavailable(error) : Answer::error(error);
}

Answer shareXFile(const std::string& body, bool personal)
{
    Answer answer;
    answer.contentType = "application/json; charset=utf-8";
    answer.body = body;
    // A file with a token is the asker's alone; one without changes only with the host's address.
    answer.headers = {
        {MHD_HTTP_HEADER_CACHE_CONTROL, personal ? "no-store, private" : "no-cache"},
        {MHD_HTTP_HEADER_CONTENT_DISPOSITION, attachment(ClientDownloads::kShareXPath)},
    };
    return answer;
}
} // namespace

// Entered again when a login check ends, with the progress kept in the request's context. Without
// logins there is no token to make, so the file is written at once and the store is not touched.
std::optional<Answer> ClientDownloads::shareX(Request& request)
{
    if (!m_access.needsLogins())
        return shareXFile(shareXConfig(m_publicUrl, std::nullopt), false);
    if (!request.context)
        request.context = std::make_unique<ShareXAsk>();
    LoginCheck& login = static_cast<ShareXAsk&>(*request.context).login;
    // Asked like an upload, with the same limits on failed logins: the file then holds a token for that user.
    if (auto refused = m_access.admitLogin(request, login, [this](Request& again) { return shareX(again); })) {
        // Keeps a refusal from being stored for this address and shown again after a good login.
        refused->headers.emplace_back(MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        return refused;
    }
    if (request.waiting)
        return std::nullopt; // suspended while its login is checked
    const std::optional<std::string> user = m_access.userOf(request);
    if (!user)
        return Answer::error({401, "需要登录"});
    return m_storeCalls.run(request, [this, user = *user] { return shareXWithToken(user); });
}

// The old tokens are listed and revoked before the new one is made, so the new one is not among
// them. A failed revoke ends the call before any token exists that the user would not receive.
Answer ClientDownloads::shareXWithToken(const std::string& user) const
{
    Tokens tokens(m_store.records());
    auto mine = tokens.list(user, false);
    if (const auto* failed = std::get_if<HostError>(&mine))
        return failedWith(*failed);
    // Downloading it again replaces the file's token: the one before stops working.
    for (const Tokens::Token& old : std::get<std::vector<Tokens::Token>>(mine))
        if (old.name == kShareXTokenName)
            if (const auto failed = tokens.revoke(old))
                return failedWith(*failed);
    auto issued = tokens.add(user, kShareXTokenName, 0);
    if (const auto* failed = std::get_if<HostError>(&issued))
        return failedWith(*failed);
    // Passed as personal because the body holds a working token, which no cache may keep.
    return shareXFile(shareXConfig(m_publicUrl, std::get<Tokens::Issued>(issued).token), true);
}
