#pragma once

#include <QString>

// The site this client was built or stamped for: read from the block in the executable, never from outside it.
namespace BuiltInSite {
// The image API's base address (scheme://host[:port][/path]) that the three endpoints hang off.
QString apiBase();
// The maker site's host[:port], shown on the About page and used by the update page.
QString siteHost();
} // namespace BuiltInSite
