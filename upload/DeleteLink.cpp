#include "DeleteLink.h"

#include <rapidjson/document.h>

#include <algorithm>

namespace {
constexpr char kDeleteMember[] = "delete";

// base64url, the only characters of a host's secret
bool isSecretChar(QChar qc)
{
    const char16_t c = qc.unicode();
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isBlankOrControl(QChar c)
{
    return c.unicode() <= 0x20;
}
} // namespace

DeleteLink::DeleteLink(QUrl target, QByteArray secret)
    : m_target(std::move(target))
    , m_secret(std::move(secret))
{}

std::optional<DeleteLink> DeleteLink::parse(const QString& link)
{
    if (link.size() > kMaxLinkChars)
        return std::nullopt;
    // The secret as it stands in the link: a percent escape is not one of its characters, and is refused rather than
    // decoded into one.
    const qsizetype hash = link.indexOf(u'#');
    if (hash < 0)
        return std::nullopt;
    const QStringView secret = QStringView(link).sliced(hash + 1);
    if (secret.isEmpty() || secret.size() > kMaxSecretChars
        || !std::all_of(secret.cbegin(), secret.cend(), isSecretChar))
        return std::nullopt;

    const QUrl target(link.left(hash), QUrl::StrictMode);
    const QString scheme = target.scheme();
    if (!target.isValid() || (scheme != QStringLiteral("http") && scheme != QStringLiteral("https"))
        || target.host().isEmpty())
        return std::nullopt;
    // Credentials in the link would go with the request behind the session's logins.
    if (!target.userInfo().isEmpty())
        return std::nullopt;
    return DeleteLink(target, secret.toLatin1());
}

std::optional<DeleteLink> DeleteLink::fromReplyText(const QString& reply)
{
    qsizetype begin = 0;
    qsizetype end = reply.size();
    while (begin < end && isBlankOrControl(reply.at(begin)))
        ++begin;
    while (end > begin && isBlankOrControl(reply.at(end - 1)))
        --end;
    const QByteArray utf8 = QStringView(reply).sliced(begin, end - begin).toUtf8();

    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
    rapidjson::Document document;
    if (document.Parse<kFlags>(utf8.constData(), std::size_t(utf8.size())).HasParseError() || !document.IsObject())
        return std::nullopt;
    // The first of several, as for the image's link.
    const auto member = document.FindMember(kDeleteMember);
    if (member == document.MemberEnd() || !member->value.IsString())
        return std::nullopt;
    return parse(QString::fromUtf8(member->value.GetString(), qsizetype(member->value.GetStringLength())));
}

HttpRequest DeleteLink::request(const QString& userAgent) const
{
    HttpRequest request;
    request.method = "POST";
    request.url = m_target;
    request.headers = {
        {"User-Agent", userAgent.toUtf8()},
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"Accept-Encoding", "identity"},
    };
    // The secret's characters are all unreserved: the form body needs no escaping.
    request.body = "secret=" + m_secret;
    request.asksLogin = true;
    return request;
}
