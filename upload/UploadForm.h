#pragma once

#include <QLatin1String>

// The form every endpoint takes, as the host reads it: a file under kFileField beside the marker field, or an image's
// address under kAddressField beside kFileField holding its own name.
namespace UploadForm {
inline constexpr QLatin1String kFileField("Filedata");
inline constexpr QLatin1String kMarkerField("file");
inline constexpr QLatin1String kMarkerValue("multipart");
inline constexpr QLatin1String kAddressField("imgurl");
// The product code that the update page is sent with its version ("?v=kevra1.0").
inline constexpr QLatin1String kProductCode("kevra");
} // namespace UploadForm
