#include "LinkForms.h"

#include <QUrl>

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

// Where an IPv6 host's brackets are ("http://[::1]:8080/a.png"): they belong to the link. Nothing when it has none.
std::optional<std::pair<qsizetype, qsizetype>> hostBrackets(const QString& link)
{
    // Only an IPv6 address is written in brackets as a host, and the host comes first after the scheme.
    const QUrl url(link);
    if (!url.isValid() || !url.host().contains(u':'))
        return std::nullopt;
    const qsizetype open = link.indexOf(u'[');
    const qsizetype close = link.indexOf(u']', open);
    if (open < 0 || close < 0)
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
