/*
 * Builds the host's services from its options, fills the table of routes with references to them,
 * and passes that table to the server. The routes are owned here while the server gets bare
 * pointers, so they have to outlive its work. The constructor only builds; requests are taken once
 * start has handed over the table.
 */
#include "routes/Site.h"

#include "http/Route.h"
#include "routes/AccountRoute.h"
#include "routes/ClientDownloads.h"
#include "routes/DeleteRoute.h"
#include "routes/FrontPage.h"
#include "routes/HealthRoute.h"
#include "routes/ImageRoute.h"
#include "routes/MetricsRoute.h"
#include "routes/NotFoundRoute.h"
#include "routes/PageFiles.h"
#include "routes/SessionRoute.h"
#include "routes/ThumbnailRoute.h"
#include "routes/UploadRoute.h"
#include "store/Store.h"

namespace {
// The upload's size limit replaces whatever options.fetch holds, so an image fetched from a link
// is held to the same size as one sent directly.
FetchPolicy fetchPolicyOf(const SiteOptions& options)
{
    FetchPolicy policy = options.fetch;
    policy.maxSize = options.upload.maxSize;
    return policy;
}

// Thumbnails take the upload's pixel limit, so the two cannot drift apart when the option changes.
ThumbnailLimits thumbnailLimitsOf(const SiteOptions& options)
{
    ThumbnailLimits limits;
    limits.maxPixels = options.upload.maxPixels;
    return limits;
}

// For a remote store the fixed thread count overrides the configured one; a local store keeps what
// the options say.
ServerOptions serverOptionsOf(const SiteOptions& options, const Store& store)
{
    ServerOptions server = options.server;
    // A few threads with epoll serve a local store; a commit or a read on an object store waits on the network, so
    // more threads keep more in flight.
    if (store.remote())
        server.threads = kRemoteStoreThreads;
    return server;
}
} // namespace

// Members are built in the order the header declares them, not the order written here. m_options
// must stay first: the others read it, and the parameter has been moved from by then.
Site::Site(SiteOptions options, Store& store)
    : m_options(std::move(options))
    , m_waits(m_options.maxQueuedLogins, m_options.testFailFetchThreads)
    , m_fetches(store, fetchPolicyOf(m_options))
    , m_access(m_options.access, m_waits, store)
    , m_storeCalls(store, m_waits)
    , m_claims(store, store.records())
    , m_thumbnails(store, store.records(), thumbnailLimitsOf(m_options))
    , m_server(serverOptionsOf(m_options, store), m_waits)
{
    // The site's table: one row per route, asked in this order; the last takes what no other did.
    auto clients = std::make_unique<ClientDownloads>(m_options.windowsClient, m_options.server.publicUrl.has_value(),
                                                     m_access, store, m_storeCalls);
    // Taken before the pointer is moved into the table below. The move leaves the object where it
    // is, so FrontPage's reference stays good, and the downloads can be built early yet asked
    // late.
    const ClientDownloads& offered = *clients;
    m_routes.push_back(
        std::make_unique<UploadRoute>(m_options.upload, store, m_claims, m_fetches, m_access, m_storeCalls, m_waits));
    m_routes.push_back(std::make_unique<DeleteRoute>(m_claims, m_storeCalls, m_access));
    m_routes.push_back(std::make_unique<AccountRoute>(m_claims, store.records(), m_storeCalls, m_access));
    m_routes.push_back(std::make_unique<SessionRoute>(store.records(), m_storeCalls, m_access));
    m_routes.push_back(std::make_unique<ImageRoute>(store, m_storeCalls, m_access, m_options.cacheMaxAge));
    m_routes.push_back(std::make_unique<ThumbnailRoute>(store, m_thumbnails, m_waits, m_access, m_options.cacheMaxAge));
    m_routes.push_back(std::make_unique<FrontPage>(offered, m_access, m_options.upload.maxSize));
    m_routes.push_back(std::make_unique<PageFiles>(m_access));
    m_routes.push_back(std::make_unique<HealthRoute>(store, m_access));
    // m_server is already built here, as the constructor's body runs after all members.
    m_routes.push_back(std::make_unique<MetricsRoute>(m_server, m_thumbnails, m_access));
    m_routes.push_back(std::move(clients));
    m_routes.push_back(std::make_unique<NotFoundRoute>(
        m_access, std::vector<std::string_view>(std::begin(UploadRoute::kPaths), std::end(UploadRoute::kPaths))));
}

// Defined here because destroying the routes needs the complete Route, which the header only
// declares.
Site::~Site() = default;

bool Site::start()
{
    // Same order as m_routes, which decides who is asked first. m_routes must keep its elements
    // from here on, since the server holds their addresses.
    std::vector<Route*> table;
    for (const auto& route : m_routes)
        table.push_back(route.get());
    return m_server.start(std::move(table));
}

// Faults do not replace the message but are added to it: with a file "users" it reads "read users
// again", followed by "; left out: " and the faults if there were some. Without a password file
// the logins are not touched.
std::string Site::reload()
{
    if (m_options.access.usersFile.empty())
        return "nothing to reload";
    const std::string faults = m_access.reloadLogins();
    return "read " + m_options.access.usersFile.string() + " again" + (faults.empty() ? "" : "; left out: " + faults);
}
