#include "BuiltInSite.h"

#include "SiteBlock.h"
#include "SiteDefaults.h"

#include <QByteArray>
#include <QUrlQuery>

namespace {
struct Block {
    char marker[SiteBlock::kMarkerSize];
    char apiBase[SiteBlock::kApiBaseSize];
    char siteHost[SiteBlock::kSiteHostSize];
};
static_assert(sizeof(Block) == SiteBlock::kSize);
static_assert(offsetof(Block, apiBase) == SiteBlock::kApiBaseOffset);
static_assert(offsetof(Block, siteHost) == SiteBlock::kSiteHostOffset);
static_assert(sizeof kBuiltApiBase <= SiteBlock::kApiBaseSize, "BRENVAST_API_BASE is longer than the block holds");
static_assert(sizeof kBuiltSiteHost <= SiteBlock::kSiteHostSize, "BRENVAST_SITE_HOST is longer than the block holds");

// A function, not a named constant, so that debug information holds no second copy of the block's bytes.
constexpr Block builtBlock()
{
    Block block{};
    for (std::size_t i = 0; i < SiteBlock::kMarker.size(); ++i)
        block.marker[i] = SiteBlock::kMarker[i];
    for (std::size_t i = 0; kBuiltApiBase[i]; ++i)
        block.apiBase[i] = kBuiltApiBase[i];
    for (std::size_t i = 0; kBuiltSiteHost[i]; ++i)
        block.siteHost[i] = kBuiltSiteHost[i];
    return block;
}

// volatile: every read goes to the bytes in the file as it was stamped; the compiler may not fold the built values in.
constinit const volatile Block kBlock = builtBlock();

QString field(const volatile char* bytes, std::size_t size)
{
    QByteArray text;
    for (std::size_t i = 0; i < size && bytes[i]; ++i)
        text += bytes[i];
    return QString::fromUtf8(text);
}
} // namespace

QString BuiltInSite::apiBase()
{
    return field(kBlock.apiBase, sizeof kBlock.apiBase);
}

QString BuiltInSite::siteHost()
{
    return field(kBlock.siteHost, sizeof kBlock.siteHost);
}

QUrl BuiltInSite::updatePage(const QString& codeAndVersion)
{
    // Built from its parts, so that no version text can turn it into another address.
    QUrl page;
    page.setScheme(QStringLiteral("http"));
    page.setAuthority(siteHost()); // a host name, with a port where the site has one
    page.setPath(QStringLiteral("/"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("v"), codeAndVersion);
    page.setQuery(query);
    return page;
}
