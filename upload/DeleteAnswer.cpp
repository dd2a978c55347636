/*
 * Sorts a finished delete request into deleted, unrecognised answer or failure, and on failure
 * prefers the message in the reply's body to the generic text.
 */
#include "DeleteAnswer.h"

#include "ReplyMessage.h"

#include <rapidjson/document.h>

namespace {
constexpr int kDeleted = 200;

// The host answers {"code":N,"msg":"..."} with N its HTTP status.
bool saysDeleted(const QByteArray& body)
{
    // Iterative parsing keeps deeply nested input from exhausting the call stack, and malformed
    // UTF-8 counts as a parse error.
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
    rapidjson::Document answer;
    if (answer.Parse<kFlags>(body.constData(), std::size_t(body.size())).HasParseError() || !answer.IsObject())
        return false;
    const auto code = answer.FindMember("code");
    // GetInt() needs an integer value, so the type is tested first; a quoted "200" is refused.
    return code != answer.MemberEnd() && code->value.IsInt() && code->value.GetInt() == kDeleted;
}
} // namespace

DeleteAnswer DeleteAnswer::of(const HttpResult& result)
{
    if (result.completed() && result.status == kDeleted) {
        if (saysDeleted(result.body))
            return {true, {}, {}};
        const QString unknown = QStringLiteral("服务器的回答无法识别");
        return {false, unknown, unknown};
    }
    const QString detail = result.failureText();
    if (result.completed()) {
        if (const auto message = messageFromReply(result.body))
            return {false, *message, detail};
    }
    return {false, detail, detail};
}
