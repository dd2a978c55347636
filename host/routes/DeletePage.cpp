/*
 * Builds the page on which a browser deletes one image, the page shown when that is impossible,
 * and the script behind the button. The secret sits after the "#" of the link, which browsers do
 * not send, so the server first gets it when the script posts it to the page's own path. html adds
 * a policy that forbids inline script, so the script is served on its own. It finds its elements
 * by id, and those ids have to stay the same in page and in the script.
 */
#include "routes/DeletePage.h"

#include "routes/HtmlText.h"

namespace {
constexpr const char* kHtmlType = "text/html; charset=utf-8";
// Only the host's own script, image and request; no inline script, no form, no frame around it.
constexpr const char* kPolicy = "default-src 'none'; script-src 'self'; img-src 'self'; connect-src 'self'; "
                                "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// What the page's script does: reads the secret after '#', and on the button's click posts it as a program would,
// then takes the secret out of the address bar and the history.
constexpr const char* kScript = R"JS('use strict';
(function () {
    var button = document.getElementById('delete');
    var state = document.getElementById('state');
    var secret = location.hash.slice(1);
    if (!/^[A-Za-z0-9_-]{43}$/.test(secret)) {
        state.textContent = '这个删除链接不完整：# 之后的删除密钥缺失或被截断了。请复制完整的链接再打开。' +
            ' (This delete link is incomplete: the secret after # is missing or cut short.)';
        return;
    }
    state.textContent = '删除后，这张图片的链接将无法再打开。 (Once deleted, links to this image stop working.)';
    button.disabled = false;
    button.addEventListener('click', function () {
        button.disabled = true;
        state.textContent = '正在删除… (Deleting…)';
        fetch(location.pathname, {
            method: 'POST',
            headers: {'Content-Type': 'application/x-www-form-urlencoded'},
            body: 'secret=' + encodeURIComponent(secret),
            cache: 'no-store',
            credentials: 'omit'
        }).then(function (response) {
            return response.json();
        }).then(function (answer) {
            state.textContent = answer.msg;
            if (answer.code === 200) {
                history.replaceState(null, '', location.pathname);
                var image = document.getElementById('image');
                if (image)
                    image.remove();
            } else if (answer.code >= 500) {
                button.disabled = false;
            }
        }).catch(function () {
            state.textContent = '删除请求没有完成，请检查网络后再试。 (The request did not go through; try again.)';
            button.disabled = false;
        });
    });
})();
)JS";

// Gives both pages the same headers. X-Frame-Options repeats the policy's ban on frames for
// browsers that do not know frame-ancestors.
Answer html(int status, std::string body)
{
    Answer answer;
    answer.status = status;
    answer.contentType = kHtmlType;
    answer.headers = {{"Content-Security-Policy", kPolicy},
                      {"Cache-Control", "no-store"},
                      {"Referrer-Policy", "no-referrer"},
                      {"X-Frame-Options", "DENY"}};
    answer.body = std::move(body);
    return answer;
}

// Inserts the script tag as it stands, so the caller escapes what goes into it, and leaves the
// body open for the caller to close.
std::string head(const std::string& script)
{
    return "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>删除图片 - Brenvast 图床</title>"
           + script + "</head><body>\n";
}
} // namespace

Answer DeletePage::page(const std::string& publicUrl, const std::string& name)
{
    const std::string base = htmlEscaped(publicUrl);
    // The policy allows only the page's own origin, so the page has to be opened at the public
    // URL's origin for script and image to load. The script looks up its elements as soon as it
    // runs, so defer is needed to hold it until they are parsed.
    std::string body = head("<script src=\"" + base + std::string(kScriptPath) + "\" defer></script>");
    // The text and the disabled button are what remains if the script does not run. It enables the
    // button only for a secret of exactly 43 letters, digits, "_" or "-".
    body += "<h1>删除这张图片</h1>\n<p lang=\"en\">Delete this image</p>\n"
            "<p><img id=\"image\" src=\""
            + base + "/i/" + htmlEscaped(name)
            + "\" alt=\"要删除的图片 (the image to delete)\"></p>\n"
              "<p id=\"state\">删除需要启用 JavaScript：删除密钥在链接的 # 之后，只有本页的脚本能读到它。"
              " (Deleting needs JavaScript: the secret is after the # of the link, where only this page's script "
              "can read it.)</p>\n"
              "<p><button id=\"delete\" type=\"button\" disabled>删除 (Delete)</button></p>\n</body></html>\n";
    return html(200, std::move(body));
}

// Carries no script, and escapes the message because it becomes part of the HTML.
Answer DeletePage::failed(int status, std::string_view message)
{
    std::string body = head({});
    body += "<h1>无法删除 (Cannot delete)</h1>\n<p>" + htmlEscaped(message) + "</p>\n</body></html>\n";
    Answer answer = html(status, std::move(body));
    if (status == 503)
        answer.headers.emplace_back("Retry-After", std::to_string(Answer::kRetryAfter.count()));
    return answer;
}

// One script serves every image, since it takes path and secret from the address, so it may be
// cached while the pages may not. A browser can run an hour-old copy against a new page, so ids
// and the reply's "code" and "msg" have to stay compatible. A code of 500 or more, or a failed
// request, enables the button again; a 4xx leaves it disabled.
Answer DeletePage::script()
{
    Answer answer;
    answer.contentType = "text/javascript; charset=utf-8";
    answer.headers = {{"Cache-Control", "public, max-age=3600"}};
    answer.body = kScript;
    return answer;
}
