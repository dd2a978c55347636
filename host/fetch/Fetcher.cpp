/*
 * Downloads an image over http or https into an Ingest and keeps connections to addresses the
 * policy does not allow from being opened. fetchInto checks the scheme, sets up a libcurl handle
 * and lets perform drive it, while libcurl calls back to open sockets, deliver the body and ask
 * whether to go on. The callbacks share one Transfer, in which they note why they stopped.
 * fetchInto reads those notes before libcurl's own result, which would only tell of a failed
 * connection or write.
 */
#include "fetch/Fetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <sys/socket.h>

namespace {
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// CURLM and CURL are the same type to the compiler, so the multi handle needs a deleter of its own.
struct CurlMultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlDeleter>;

// Holds references only, and libcurl keeps a bare pointer to it, so it must outlive the transfer
// along with the sink and the policy.
struct Transfer {
    Ingest& sink;
    const FetchPolicy& policy;
    bool refusedAddress = false;
    bool tooLarge = false;
};

// One reason is enough: private addresses allowed in general, a public address, or a listed
// network that contains it.
bool allowed(const Transfer& transfer, const sockaddr* address)
{
    if (transfer.policy.allowPrivate || isPublicAddress(address))
        return true;
    return std::any_of(transfer.policy.alsoAllowed.begin(), transfer.policy.alsoAllowed.end(),
                       [&](const Network& network) { return network.contains(address); });
}

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. A policy without a cancel
// flag never stops this way.
int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* transfer = static_cast<Transfer*>(context);
    return transfer->policy.cancel && transfer->policy.cancel->load() ? 1 : 0;
}

// Called with the resolved address for each new connection, so it also covers a public name that
// points to a private address and the targets of redirects, which a look at the URL alone would
// miss.
curl_socket_t openSocket(void* context, curlsocktype, curl_sockaddr* address)
{
    auto* transfer = static_cast<Transfer*>(context);
    if (!allowed(*transfer, &address->addr)) {
        transfer->refusedAddress = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t writeBody(char* data, size_t size, size_t count, void* context)
{
    auto* transfer = static_cast<Transfer*>(context);
    const size_t bytes = size * count;
    // Counts what the sink already holds: with a limit of 100 and 90 bytes stored, 10 more pass
    // and 11 are refused before they are appended.
    if (transfer->sink.size() + bytes > transfer->policy.maxSize) {
        transfer->tooLarge = true;
        return 0;
    }
    // Returning fewer bytes than were delivered makes libcurl abort; the sink keeps the reason,
    // which fetchInto asks for afterwards.
    return transfer->sink.append(data, bytes) ? bytes : 0;
}

std::optional<HostError> checkScheme(const std::string& address)
{
    const HostError refused{422, "只接受 http 或 https 的图片地址"};
    CurlUrl url(curl_url());
    // With no flags set, libcurl does not guess a scheme, so "example.com/a.png" is refused here.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        return refused;
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return refused;
    const std::string text(scheme);
    curl_free(scheme);
    if (text != "http" && text != "https")
        return refused;
    return std::nullopt;
}

// Runs the transfer, looking at the cancel flag every little while: a progress callback alone is not called while a
// name is being resolved, which can take as long as the resolver likes.
CURLcode perform(CURL* handle, const FetchPolicy& policy)
{
    CurlMulti multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), handle) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    // The result when the loop is left on cancel; fetchInto turns it into the 503.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    for (int running = 1; running;) {
        if (policy.cancel && policy.cancel->load())
            break;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        // The multi interface delivers the transfer's own result as a message, so it is fetched
        // once nothing is running any more.
        if (!running) {
            int left = 0;
            for (CURLMsg* message; (message = curl_multi_info_read(multi.get(), &left));)
                if (message->msg == CURLMSG_DONE)
                    result = message->data.result;
            break;
        }
        // Wakes on network activity or after kCancelCheck at the latest, which bounds how long a
        // cancel goes unnoticed.
        curl_multi_poll(multi.get(), nullptr, 0, int(FetchPolicy::kCancelCheck.count()), nullptr);
    }
    // The handle belongs to the caller and is detached before the multi handle is cleaned up.
    curl_multi_remove_handle(multi.get(), handle);
    return result;
}
} // namespace

std::optional<HostError> fetchInto(const std::string& address, Ingest& sink, const FetchPolicy& policy)
{
    if (auto refused = checkScheme(address))
        return refused;
    Curl curl(curl_easy_init());
    if (!curl)
        return HostError{500, "无法抓取网络图片"};
    Transfer transfer{sink, policy};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, policy.maxRedirects);
    // A proxy would be the only address checked; fetches go direct so that the image's own address is.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for timeouts, which do not mix with threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // A cancelled fetch leaves its resolver thread to finish alone: the system resolver cannot be interrupted, and
    // waiting for it would hold a stop for as long as it likes.
    curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
    // Makes a status of 400 or more fail the transfer, so the body of an error page does not end
    // up in the sink.
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long(policy.timeout.count()));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     long(std::chrono::milliseconds(FetchPolicy::kConnectTimeout).count()));
    // Stops early when the server announces too large a size; writeBody catches a body whose size
    // was not announced.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(policy.maxSize));
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "brenvast-host/1.0");
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &writeBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // libcurl calls the progress function only while NOPROGRESS is off.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    if (!policy.testDohUrl.empty())
        curl_easy_setopt(handle, CURLOPT_DOH_URL, policy.testDohUrl.c_str());

    const CURLcode result = perform(handle, policy);
    // One refused address decides the outcome, even if another address of the same host could be
    // reached.
    if (transfer.refusedAddress)
        return HostError{422, "不允许抓取本机或内网地址的图片"};
    if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
        return HostError{413, "网络图片超过大小限制"};
    // Comes before the switch, where a failed append would show up only as a general write error.
    if (const auto failed = sink.error())
        return failed;
    switch (result) {
    case CURLE_OK: {
        // Only a final 200 carries the image: a 3xx that was not followed (no usable Location) is no image at all.
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200)
            return HostError{502, "图片服务器返回 HTTP " + std::to_string(status)};
        return std::nullopt;
    }
    case CURLE_HTTP_RETURNED_ERROR: {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        return HostError{502, "图片服务器返回 HTTP " + std::to_string(status)};
    }
    case CURLE_TOO_MANY_REDIRECTS:
        return HostError{502, "图片地址重定向次数过多"};
    case CURLE_OPERATION_TIMEDOUT:
        return HostError{502, "抓取网络图片超时"};
    // Both ways of cancelling end here, the check in perform and the one in onProgress.
    case CURLE_ABORTED_BY_CALLBACK:
        return HostError{503, "服务正在停止"};
    // The first address passed checkScheme, so this is typically a redirect to another scheme.
    case CURLE_UNSUPPORTED_PROTOCOL:
        return HostError{422, "只接受 http 或 https 的图片地址"};
    default:
        return HostError{502, std::string("抓取网络图片失败: ") + curl_easy_strerror(result)};
    }
}
