#pragma once

#include "HttpRequest.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

// The link an upload reply may carry under "delete" to take the image back: an absolute http or https address whose
// fragment is the image's secret. The secret stays out of the address that is requested (a fragment is never sent,
// so no proxy or log sees it) and goes in the body of one POST instead.
class DeleteLink {
public:
    // Longer fragments are not a secret a host hands out: the host's are 43 characters.
    static constexpr qsizetype kMaxSecretChars = 512;
    // Longer links are not one a host hands out either.
    static constexpr qsizetype kMaxLinkChars = 4096;

    // Nothing unless the link is an absolute http or https address with a host, no user name or password, and a
    // non-empty fragment made only of A-Z a-z 0-9 - _ (base64url).
    static std::optional<DeleteLink> parse(const QString& link);
    // The first "delete" member of a reply that is one JSON object, as the memo holds it (surrounding blanks and
    // control characters do not count), when it is a string that parse() takes.
    static std::optional<DeleteLink> fromReplyText(const QString& reply);

    // The address that is posted to: the link without its fragment.
    const QUrl& target() const { return m_target; }
    // POST target() with the form body secret=SECRET. The host is ours: a 401 asks for a login as an upload's does.
    HttpRequest request(const QString& userAgent) const;

    bool operator==(const DeleteLink&) const = default;

private:
    DeleteLink(QUrl target, QByteArray secret);

    QUrl m_target;
    QByteArray m_secret;
};
