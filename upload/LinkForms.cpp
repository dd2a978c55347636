#include "LinkForms.h"

#include <QUrl>

#include <algorithm>
#include <optional>
#include <utility>

namespace {
bool isBlankOrControl(QChar c)
{
    constexpr char16_t kDelete = 0x7f;
    return c.unicode() <= u' ' || c.unicode() == kDelete;
}

void appendPercentEncoded(QString& out, QChar c)
{
    constexpr int kHex = 16;
    out += u'%' + QString::number(c.unicode(), kHex).toUpper().rightJustified(2, u'0');
}

// The text with blanks, control characters and the given characters as %XX.
QString percentEncoded(QStringView text, QStringView characters = {})
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (isBlankOrControl(c) || characters.contains(c))
            appendPercentEncoded(out, c);
        else
            out += c;
    }
    return out;
}

// Where an IPv6 host's brackets are ("http://u@[::1]:8080/a.png"): they belong to the link. Nothing when it has none.
std::optional<std::pair<qsizetype, qsizetype>> hostBrackets(const QString& link)
{
    // Only an IPv6 address is written in brackets as a host.
    const QUrl url(link);
    if (!url.isValid() || !url.host().contains(u':'))
        return std::nullopt;
    // The host is looked for where it stands: after "scheme://" and any userinfo, whose own brackets are only text.
    const QString lead = url.scheme().isEmpty() ? QStringLiteral("//") : url.scheme() + QStringLiteral("://");
    if (!link.startsWith(lead, Qt::CaseInsensitive))
        return std::nullopt;
    const qsizetype authorityStart = lead.size();
    qsizetype authorityEnd = link.size();
    for (const QChar end : QStringView(u"/?#")) {
        if (const qsizetype at = link.indexOf(end, authorityStart); at >= 0)
            authorityEnd = std::min(authorityEnd, at);
    }
    const QStringView authority = QStringView(link).mid(authorityStart, authorityEnd - authorityStart);
    const qsizetype open = authorityStart + authority.lastIndexOf(u'@') + 1;
    const qsizetype close = link.indexOf(u']', open);
    if (open >= authorityEnd || link.at(open) != u'[' || close < 0 || close >= authorityEnd)
        return std::nullopt;
    // Nothing but a port may follow, and nothing bracketed may hide inside.
    const bool portOrEnd = close + 1 == authorityEnd || link.at(close + 1) == u':';
    if (!portOrEnd || QStringView(link).mid(open + 1, close - open - 1).contains(u'['))
        return std::nullopt;
    return std::pair{open, close};
}
} // namespace

QString markdownImage(const QString& link)
{
    return QStringLiteral("![](") + percentEncoded(link, u"()<>\\") + u')';
}

QString htmlImage(const QString& link)
{
    return QStringLiteral("<img src=\"") + link.toHtmlEscaped() + QStringLiteral("\" alt=\"\">");
}

QString bbcodeImage(const QString& link)
{
    const QStringView whole(link);
    QString inner;
    if (const auto brackets = hostBrackets(link)) {
        const auto [open, close] = *brackets;
        inner = percentEncoded(whole.left(open), u"[]") + whole.mid(open, close + 1 - open).toString()
                + percentEncoded(whole.mid(close + 1), u"[]");
    } else {
        inner = percentEncoded(whole, u"[]");
    }
    return QStringLiteral("[img]") + inner + QStringLiteral("[/img]");
}
