/*
 * Turns an upload's JSON answer into an HTML page for a person to read, under the same status. The
 * JSON body is parsed back, and its members decide between a page with the image and its links and
 * a page with the reason for the failure. Text from the reply is escaped before it enters the
 * page, and links must also be web links.
 */
#include "routes/UploadResult.h"

#include "http/Request.h"
#include "routes/HtmlText.h"
#include "routes/PageText.h"

#include <rapidjson/document.h>

#include <string_view>

namespace {
// Gives an empty string for a member that is missing or not a string, so callers need one test for
// both. The reply must be an object, as FindMember requires; callers check that first.
std::string member(const rapidjson::Document& reply, const char* name)
{
    const auto found = reply.FindMember(name);
    return found != reply.MemberEnd() && found->value.IsString()
               ? std::string(found->value.GetString(), found->value.GetStringLength())
               : std::string();
}

bool isWebLink(std::string_view link)
{
    return link.starts_with("https://") || link.starts_with("http://");
}
} // namespace

Answer uploadResultPage(const Request& request, const Answer& json, const std::string& publicUrl)
{
    const PageLanguage language = pageLanguage(request);
    const bool english = language == PageLanguage::English;
    rapidjson::Document reply;
    reply.Parse(json.body.data(), json.body.size());
    const bool parsed = !reply.HasParseError() && reply.IsObject();
    const std::string link = parsed ? member(reply, "imgurl") : std::string();
    // Both are needed: a 200 whose body does not parse or has no usable imgurl is shown as a
    // failure, with "(200)" behind the reason.
    const bool done = json.status == 200 && isWebLink(link);

    const char* title = done ? (english ? "Uploaded" : "上传成功") : (english ? "Not uploaded" : "上传失败");
    std::string page = pageStart(language, title, publicUrl, false);
    page += "<main class=\"result\">\n<h1>" + std::string(title) + "</h1>\n";
    if (done) {
        const std::string thumb = member(reply, "thumb");
        // Without a usable thumbnail link the full image is shown in its place.
        const std::string shown = htmlEscaped(isWebLink(thumb) ? thumb : link);
        page += "<p><img class=\"shown\" src=\"" + shown + "\" alt=\"\"></p>\n";
        page += "<p><label for=\"link\">" + std::string(english ? "Link" : "链接") + "</label> "
                + "<input id=\"link\" readonly value=\"" + htmlEscaped(link) + "\"></p>\n";
        page += "<p><a href=\"" + htmlEscaped(link) + "\">" + htmlEscaped(link) + "</a></p>\n";
        const std::string deletion = member(reply, "delete");
        // The delete link is optional; when it is missing or no web link, its paragraph is left
        // out.
        if (isWebLink(deletion))
            page += "<p>"
                    + std::string(english ? "Delete link (keep it to take the image down later): "
                                          : "删除链接（留着它，以后可以删掉这张图片）：")
                    + "<a href=\"" + htmlEscaped(deletion) + "\">" + htmlEscaped(deletion) + "</a></p>\n";
    } else {
        // An unreadable body and a missing msg end alike, in the general sentence below.
        const std::string reason = parsed ? member(reply, "msg") : std::string();
        page += "<p class=\"reason\">"
                + htmlEscaped(reason.empty() ? (english ? "The host gave no reason." : "图床没有说明原因。") : reason)
                + " (" + std::to_string(json.status) + ")</p>\n";
    }
    page += "<p><a href=\"" + htmlEscaped(publicUrl) + "/\">" + (english ? "Upload another image" : "再上传一张")
            + "</a></p>\n</main>\n</body></html>\n";
    Answer answer = pageAnswer(language, std::move(page), publicUrl, json.status);
    // The page has its own content type and caching headers, so copying all of the JSON answer's
    // could contradict them. These two are kept because they belong to the status: a 401's
    // challenge, and how long to wait before another try.
    for (const auto& header : json.headers)
        if (header.first == "WWW-Authenticate" || header.first == "Retry-After")
            answer.headers.push_back(header);
    return answer;
}
