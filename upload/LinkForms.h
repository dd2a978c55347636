#pragma once

#include <QString>

// The image's link as Markdown, HTML and BBCode show an image, for pasting into a chat, an issue or a forum post.
// Each escapes what would end or split the link in its form, and nothing more: non-ASCII stays readable, and an
// escape already in the link stays as it is. Characters a link never carries as themselves (blanks, control
// characters) are percent-encoded where the form would break on them, which leaves it the same link.

// ![](link), with blanks, control characters, ( ) < > and \ percent-encoded: each would end the link or change it.
QString markdownImage(const QString& link);
// <img src="link" alt="">, with & " < > as character references.
QString htmlImage(const QString& link);
// [img]link[/img], with blanks, control characters and [ ] percent-encoded, except the brackets of an IPv6 host.
QString bbcodeImage(const QString& link);
