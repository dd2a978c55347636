/*
 * Builds the upload page as one string of HTML for each request. The language picks one of two
 * text tables, and FrontLinks supplies the public URL, the size limit and which client links to
 * show. The public URL is escaped once and then starts the form's action and the download links.
 * The route itself keeps that URL from started, so started has to run before finish for the links
 * to be complete.
 */
#include "routes/FrontPage.h"

#include "access/Access.h"
#include "base/HostVersion.h"
#include "http/Request.h"
#include "routes/ClientDownloads.h"
#include "routes/HtmlText.h"
#include "routes/PageText.h"
#include "routes/UploadRoute.h"

#include <cstring>

namespace {
// What a person reads of the front page, in each language.
struct FrontText {
    const char* title;
    const char* version;
    // The placeholders in this text and the next are filled from left to right, so a translation
    // has to keep their order.
    const char* newest;    // your version (%s) is the newest
    const char* notNewest; // your version, the newest
    const char* heading;
    const char* hint;     // what the form does without the script
    // Goes unescaped into a double-quoted attribute, data-rich, so it must not hold a plain double
    // quote. The other texts are put into the page unescaped too and have to be valid HTML as they
    // stand.
    const char* richHint; // what the script adds
    const char* choose;
    const char* upload;
    const char* elsewhere; // the page is not under the public URL; the link to it follows
    const char* limits;    // the types taken; the size follows
    const char* yours;
    const char* yoursNote;
    const char* forget;
    const char* clients;
    const char* windows;
    const char* shareX;
    const char* shareXLogin;
};

// The strings are matched to FrontText's fields by position alone. All have the same type, so two
// swapped lines would still compile; a new field needs its text at the same place in both tables.
constexpr FrontText kChinese{
    "Brenvast 图床",
    "brenvast-host 版本 ",
    "你的 Brenvast %s 是最新版本。",
    "你的版本 %s 不是最新版本；最新版本是 %s。",
    "上传图片",
    "选择一张图片，再点“上传”。",
    "选择图片（可以多选），或者把图片拖到这里，或者直接粘贴截图（Ctrl+V）。",
    "选择图片",
    "上传",
    "这个页面不是从图床的公开地址打开的，在这里上传会被拒绝。请打开 ",
    "JPEG、PNG、GIF、BMP、PSD、WebP，每张不超过 ",
    "你的上传",
    "只记在这个浏览器里（链接和删除链接），不会发给图床；换个浏览器或清除网站数据就看不到了。",
    "忘记这些记录",
    "客户端",
    "Windows 客户端",
    "ShareX 自定义上传器",
    "（下载时需要登录；文件里存有为它生成的令牌，不含密码；再次下载会换一个新令牌，旧的随即失效）",
};

constexpr FrontText kEnglish{
    "Brenvast image host",
    "brenvast-host version ",
    "Your Brenvast %s is the newest version.",
    "Your version %s is not the newest; the newest is %s.",
    "Upload images",
    "Choose an image, then press Upload.",
    "Choose images (several at once), drop them here, or paste a screenshot (Ctrl+V).",
    "Choose images",
    "Upload",
    "This page was not opened at the host's public address, and uploads from it are refused. Open ",
    "JPEG, PNG, GIF, BMP, PSD or WebP, each up to ",
    "Your uploads",
    "Kept in this browser only (the links and delete links), never sent to the host; another browser or clearing "
    "this site's data does not show them.",
    "Forget this list",
    "Clients",
    "Windows client",
    "ShareX custom uploader",
    " (needs a login to download; the file holds a token made for it, not your password; downloading it again "
    "replaces that token, and the old one stops working)",
};

// The size as a person reads it: 20 MB, 512 KB, 1000 bytes.
std::string sizeText(std::uint64_t bytes, PageLanguage language)
{
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = kKiB * kKiB;
    // A larger unit is used only when it divides the size exactly, so the page never tells a
    // rounded limit. 1,572,864 bytes is one and a half MB and becomes "1536 KB"; 1,536 bytes stays
    // "1536 bytes".
    if (bytes >= kMiB && bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MB";
    if (bytes >= kKiB && bytes % kKiB == 0)
        return std::to_string(bytes / kKiB) + " KB";
    return std::to_string(bytes) + (language == PageLanguage::English ? " bytes" : " 字节");
}

std::string formatted(const char* pattern, std::string_view first, std::string_view second = {})
{
    std::string out(pattern);
    // Each turn fills the first placeholder left. A pattern with just one ends the loop on the
    // second turn, so the empty default of second is never put in.
    for (const std::string_view value : {first, second}) {
        const std::size_t at = out.find("%s");
        if (at == std::string::npos)
            break;
        // Values are escaped because the version comes from the request's query; the pattern is
        // the page's own text and goes in as it is.
        out.replace(at, 2, htmlEscaped(value));
    }
    return out;
}
} // namespace

Answer frontPage(const Request& request, const FrontLinks& links)
{
    const PageLanguage language = pageLanguage(request);
    const FrontText& text = language == PageLanguage::English ? kEnglish : kChinese;
    // Under the public URL, as every link of the host: behind a proxy the page's own path may lack the prefix.
    const std::string base = htmlEscaped(links.publicUrl);
    std::string page = pageStart(language, text.title, links.publicUrl, true,
                                 "data-base=\"" + base + "\" data-max-size=\"" + std::to_string(links.maxSize) + "\"");
    page += "<header><h1>" + std::string(text.title) + "</h1>\n<p class=\"version\">" + text.version + kHostVersion
            + "</p>\n";
    // Without a "v" argument the notice is left out altogether.
    if (const char* asked = request.argument("v")) {
        const std::string current = std::string(kProductCode) + kHostVersion;
        const std::string_view version(asked);
        page += "<p class=\"notice\">";
        // Only an exact match of product code and version counts as newest. If the code were "X"
        // and the host's version 1.2, "X1.2" would match and be shown as "1.2", the code cut off;
        // "X1.1" would be shown whole, beside the newest "1.2". The match also guarantees that the
        // cut stays within the string.
        if (version == current)
            page += formatted(text.newest, version.substr(std::strlen(kProductCode)));
        else
            page += formatted(text.notNewest, version, kHostVersion);
        page += "</p>\n";
    }
    page += "</header>\n<main>\n";
    // The form alone uploads one file and answers a page (?from=page); the script takes it over.
    page += "<form id=\"upload\" class=\"drop\" method=\"post\" enctype=\"multipart/form-data\" action=\"" + base
            + std::string(UploadRoute::kPaths[0]) + "?" + std::string(UploadRoute::kFromPage) + "\">\n<h2>"
            + text.heading + "</h2>\n<p class=\"hint\" data-rich=\"" + text.richHint + "\">" + text.hint
            + "</p>\n<p class=\"pick\"><label for=\"file\">" + text.choose
            + "</label> <input id=\"file\" type=\"file\" name=\"Filedata\" accept=\"image/*,.psd\" required> "
              "<button id=\"send\" type=\"submit\">"
            + text.upload + "</button></p>\n<p id=\"elsewhere\" class=\"reason\" hidden>" + text.elsewhere
            + "<a href=\"" + base + "/\">" + base + "/</a></p>\n<p class=\"limits\">" + text.limits
            + sizeText(links.maxSize, language) + (language == PageLanguage::English ? ".</p>\n" : "。</p>\n")
            + "</form>\n";
    // This list and the one of the browser's own uploads are sent empty; the host puts no upload
    // records into the page. The ids here and in the form are fixed names that must stay the same
    // in both languages.
    page += "<ol id=\"queue\" aria-live=\"polite\"></ol>\n";
    page += "<section id=\"mine\" hidden>\n<div class=\"bar\"><h2>" + std::string(text.yours)
            + "</h2> <button id=\"forget\" type=\"button\">" + text.forget + "</button></div>\n<p class=\"note\">"
            + text.yoursNote + "</p>\n<ol id=\"list\"></ol>\n</section>\n</main>\n";
    page += "<footer>\n<h2>" + std::string(text.clients) + "</h2>\n";
    // The Windows link depends on the client being on offer. The ShareX link is always there, and
    // only the note about the login is conditional.
    if (links.windowsClient)
        page +=
            "<p><a href=\"" + base + std::string(ClientDownloads::kWindowsPath) + "\">" + text.windows + "</a></p>\n";
    page += "<p><a href=\"" + base + std::string(ClientDownloads::kShareXPath) + "\">" + text.shareX + "</a>";
    if (links.shareXHoldsLogin)
        page += text.shareXLogin;
    page += "</p>\n</footer>\n</body></html>\n";
    // The body and html tags closed above are not opened in this function: pageStart has to open
    // them.
    return pageAnswer(language, std::move(page), links.publicUrl);
}

FrontPage::FrontPage(const ClientDownloads& clients, const Access& access, std::uint64_t maxSize)
    : Route("front")
    , m_clients(clients)
    , m_access(access)
    , m_maxSize(maxSize)
{}

bool FrontPage::matches(const Request& request) const
{
    return request.isRead() && request.path == "/";
}

std::string FrontPage::started(const std::string& publicUrl)
{
    m_publicUrl = publicUrl;
    return {};
}

std::optional<Answer> FrontPage::finish(Request& request)
{
    if (auto refused = m_access.admitPeer(request))
        return refused;
    // Both client flags are asked for on each request, so the page follows a change without a
    // restart. The values are matched to FrontLinks by position, and the two flags could be
    // swapped unnoticed.
    return frontPage(request, {m_publicUrl, m_clients.offersWindowsClient(), m_clients.shareXHoldsLogin(), m_maxSize});
}
