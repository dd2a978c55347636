#include "routes/FrontPage.h"

#include "access/Access.h"
#include "base/HostVersion.h"
#include "http/Request.h"
#include "routes/ClientDownloads.h"
#include "routes/HtmlText.h"

#include <cstring>

Answer frontPage(const Request& request, const FrontLinks& links)
{
    std::string page =
        "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Brenvast 图床</title>"
        "</head><body><h1>Brenvast 图床</h1>\n<p>brenvast-host 版本 ";
    page += kHostVersion;
    page += "</p>\n";
    if (const char* asked = request.argument("v")) {
        const std::string current = std::string(kProductCode) + kHostVersion;
        const std::string_view version(asked);
        if (version == current)
            page +=
                "<p>你的 Brenvast " + htmlEscaped(version.substr(std::strlen(kProductCode))) + " 是最新版本。</p>\n";
        else
            page += "<p>你的版本 " + htmlEscaped(version) + " 不是最新版本；最新版本是 " + kHostVersion + "。</p>\n";
    }
    // Under the public URL, as every link of the host: behind a proxy the page's own path may lack the prefix.
    const std::string base = htmlEscaped(links.publicUrl);
    if (links.windowsClient)
        page += "<p><a href=\"" + base + std::string(ClientDownloads::kWindowsPath) + "\">Windows 客户端</a></p>\n";
    page += "<p><a href=\"" + base + std::string(ClientDownloads::kShareXPath) + "\">ShareX 自定义上传器</a>";
    if (links.shareXHoldsLogin)
        page += "（下载时需要登录；文件里存有为它生成的令牌，不含密码；再次下载会换一个新令牌，旧的随即失效）";
    page += "</p>\n</body></html>\n";
    Answer answer;
    answer.contentType = "text/html; charset=utf-8";
    answer.headers = {{"Content-Security-Policy", "default-src 'none'"}};
    answer.body = std::move(page);
    return answer;
}

FrontPage::FrontPage(const ClientDownloads& clients, const Access& access)
    : Route("front")
    , m_clients(clients)
    , m_access(access)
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
    return frontPage(request, {m_publicUrl, m_clients.offersWindowsClient(), m_clients.shareXHoldsLogin()});
}
