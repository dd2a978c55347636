/*
 * Writes the JSON of a ShareX custom uploader in one pass: the upload request, an Authorization
 * header only when a token is given, then the patterns that pick the links out of the answer.
 */
#include "clients/ShareXConfig.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace {
// The file's format as ShareX 15 reads it, where "{json:...}" picks a value out of the answer.
constexpr const char* kFormatVersion = "15.0.0";
constexpr const char* kUploadPath = "/api/image.ali";
} // namespace

std::string shareXConfig(const std::string& publicUrl, const std::optional<std::string>& token)
{
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> json(buffer);
    // The explicit length lets the writer escape the whole value, so quotes in a URL or token
    // cannot break the JSON.
    const auto pair = [&](const char* key, const std::string& value) {
        json.Key(key);
        json.String(value.data(), rapidjson::SizeType(value.size()));
    };
    json.StartObject();
    pair("Version", kFormatVersion);
    pair("Name", "Brenvast (" + publicUrl + ")");
    pair("DestinationType", "ImageUploader");
    pair("RequestMethod", "POST");
    pair("RequestURL", publicUrl + kUploadPath);
    pair("Body", "MultipartFormData");
    pair("FileFormName", "Filedata");
    // The window's form carries this field beside the file.
    json.Key("Arguments");
    json.StartObject();
    pair("file", "multipart");
    json.EndObject();
    if (token) {
        json.Key("Headers");
        json.StartObject();
        pair("Authorization", "Bearer " + *token);
        json.EndObject();
    }
    pair("URL", "{json:imgurl}");
    pair("DeletionURL", "{json:delete}");
    pair("ThumbnailURL", "{json:thumb}");
    pair("ErrorMessage", "{json:msg}");
    json.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}
