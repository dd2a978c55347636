#pragma once

#include <QString>

#include <optional>
#include <string>
#include <string_view>

// The image's link in an upload reply.
//
// The reply must be exactly one JSON object. Its first member named "imgurl" is written back as JSON text (strings
// with the escapes \b \t \n \f \r \" \/ \\ and every other character as itself, numbers as they stood in the reply,
// containers compact in reply order); then every "\/" becomes "/" and every double quote is dropped. For the usual
// string link that gives the link itself. Nothing when the reply is not such an object.
std::optional<std::string> linkFromReply(std::string_view utf8);

// The same for the reply as the memo holds it: surrounding blanks and control characters do not count.
std::optional<QString> linkFromReplyText(const QString& text);
