#pragma once

#include <QString>
#include <QUrl>

// The site this client was built or stamped for: read from the block in the executable, never from outside it.
namespace BuiltInSite {
// The image API's base address (scheme://host[:port][/path]) that the three endpoints hang off.
QString apiBase();
// The maker site's host[:port], shown on the About page and used by the update page.
QString siteHost();
// The maker site's update page, told the product code and version (its "v").
QUrl updatePage(const QString& codeAndVersion);
} // namespace BuiltInSite
