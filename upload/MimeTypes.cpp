#include "MimeTypes.h"

#include "FileNames.h"
#include "RegisteredTypes.h"

const QString MimeTypes::kFallback = QStringLiteral("application/octet-stream");

namespace {
// The types the image API has always been sent for the extensions the file picker offers, and a few more.
const QHash<QString, QString> kBuiltIn{
    {QStringLiteral(".jpg"), QStringLiteral("image/jpeg")},  {QStringLiteral(".jpeg"), QStringLiteral("image/jpeg")},
    {QStringLiteral(".gif"), QStringLiteral("image/gif")},   {QStringLiteral(".bmp"), QStringLiteral("image/bmp")},
    {QStringLiteral(".png"), QStringLiteral("image/x-png")}, {QStringLiteral(".psd"), QStringLiteral("image/x-psd")},
    {QStringLiteral(".webp"), QStringLiteral("image/webp")}, {QStringLiteral(".ico"), QStringLiteral("image/x-icon")},
    {QStringLiteral(".tif"), QStringLiteral("image/tiff")},  {QStringLiteral(".tiff"), QStringLiteral("image/tiff")},
};
} // namespace

MimeTypes::MimeTypes(Registry registry)
    : m_registry(std::move(registry))
{}

QString MimeTypes::typeOf(const QString& path) const
{
    const QString extension = extensionOfPath(path);
    if (extension.isEmpty())
        return kFallback;
    if (const auto cached = m_cache.constFind(extension); cached != m_cache.cend())
        return *cached;

    QString type = m_registry(extension).toLower();
    if (type.isEmpty())
        type = kBuiltIn.value(extension, kFallback);
    m_cache.insert(extension, type);
    return type;
}

const MimeTypes& MimeTypes::system()
{
    static const MimeTypes table(registeredMediaType);
    return table;
}
