/*
 * Builds complete JSON replies in memory, ready for the server to send. The refusals build on one
 * another: error() makes the body and status, retryLater() adds the waiting time to that, and
 * unavailable() adds the cache rule to retryLater()'s result. A success and an error share the
 * "code" and "msg" keys, so a client can read either the same way.
 */
#include "http/Answer.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>

namespace {
constexpr const char* kJsonType = "application/json; charset=utf-8";

// Writes the braces itself, so fill must add only complete key and value pairs; the text is copied
// out before the buffer goes.
std::string jsonText(const std::function<void(rapidjson::Writer<rapidjson::StringBuffer>&)>& fill)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    fill(writer);
    writer.EndObject();
    return {buffer.GetString(), buffer.GetSize()};
}
} // namespace

Answer Answer::retryLater(const HostError& error, std::chrono::seconds after)
{
    Answer answer = Answer::error(error);
    answer.headers.emplace_back("Retry-After", std::to_string(after.count()));
    return answer;
}

Answer Answer::unavailable(const HostError& error)
{
    // Passes no time, so the client is told the default kRetryAfter, 5 seconds.
    Answer answer = retryLater(error);
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

Answer Answer::error(const HostError& error)
{
    Answer answer;
    answer.status = error.status;
    answer.contentType = kJsonType;
    answer.body = jsonText([&](auto& writer) {
        writer.Key("code");
        writer.Int(error.status);
        writer.Key("msg");
        writer.String(error.message.c_str(), rapidjson::SizeType(error.message.size()));
    });
    return answer;
}

// Leaves the status at its default of 200, which the "code" in the body repeats; change them
// together.
Answer Answer::uploaded(const std::string& link, std::uint64_t size, const ImageType& type,
                        const std::string& deleteLink, const std::string& thumb)
{
    Answer answer;
    answer.contentType = kJsonType;
    answer.body = jsonText([&](auto& writer) {
        writer.Key("code");
        writer.Int(200);
        writer.Key("msg");
        writer.String("上传成功");
        writer.Key("imgurl");
        writer.String(link.c_str(), rapidjson::SizeType(link.size()));
        writer.Key("size");
        writer.Uint64(size);
        writer.Key("type");
        // The length is passed along, so the media type needs no terminating null.
        writer.String(type.mediaType.data(), rapidjson::SizeType(type.mediaType.size()));
        // Zero counts as not known: a width of 800 with a height of 0 leaves both keys out.
        if (type.width && type.height) {
            writer.Key("width");
            writer.Uint(type.width);
            writer.Key("height");
            writer.Uint(type.height);
        }
        if (!deleteLink.empty()) {
            writer.Key("delete");
            writer.String(deleteLink.c_str(), rapidjson::SizeType(deleteLink.size()));
        }
        if (!thumb.empty()) {
            writer.Key("thumb");
            writer.String(thumb.c_str(), rapidjson::SizeType(thumb.size()));
        }
    });
    // It holds a secret: no cache keeps it.
    if (!deleteLink.empty())
        answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}
