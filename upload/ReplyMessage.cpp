#include "ReplyMessage.h"

#include <rapidjson/document.h>

namespace {
constexpr char kMessageMember[] = "msg";
// A reason, not a page: longer ones are cut here.
constexpr qsizetype kMaxMessageChars = 200;
} // namespace

std::optional<QString> messageFromReply(const QByteArray& body)
{
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
    rapidjson::Document reply;
    if (reply.Parse<kFlags>(body.constData(), std::size_t(body.size())).HasParseError() || !reply.IsObject())
        return std::nullopt;
    const auto member = reply.FindMember(kMessageMember);
    if (member == reply.MemberEnd() || !member->value.IsString())
        return std::nullopt;

    QString message = QString::fromUtf8(member->value.GetString(), qsizetype(member->value.GetStringLength()));
    for (QChar& c : message)
        if (c.category() == QChar::Other_Control)
            c = u' ';
    message = message.simplified();
    if (message.isEmpty())
        return std::nullopt;
    if (message.size() > kMaxMessageChars)
        message = message.left(kMaxMessageChars) + u'…';
    return message;
}
