#pragma once

#include "http/Answer.h"
#include "http/Route.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class Access;
class Claims;
class StoreCalls;
struct MHD_PostProcessor;
struct Request;

// The form of one delete request as it arrives, the route's context for it.
class DeleteForm : public RouteContext {
public:
    ~DeleteForm() override;

private:
    friend class DeleteRoute;
    friend struct DeleteFields;
    struct PostProcessorDeleter {
        void operator()(MHD_PostProcessor* processor) const;
    };
    std::unique_ptr<MHD_PostProcessor, PostProcessorDeleter> m_post;
    std::string m_secret;
    unsigned m_secrets = 0;
    std::size_t m_bytes = 0;
    bool m_malformed = false;
};

// The delete links, /delete/<claim>: GET shows the claim's page (never deleting), POST with the form field "secret"
// deletes the claim and answers JSON as every answer of the host; /delete/page.js is the page's script.
class DeleteRoute : public Route {
public:
    static constexpr std::string_view kPrefix = "/delete/";
    // A delete's form is one field of 43 characters; a body past this is refused (400), and one past kMaxDrain cut.
    static constexpr std::size_t kMaxBody = 1024;
    static constexpr std::size_t kMaxDrain = 64 * 1024;
    static constexpr const char* kMalformed = "删除请求格式错误：需要 application/x-www-form-urlencoded 表单，只含 "
                                              "secret 一个字段，值为 43 个字符的删除密钥";
    static constexpr const char* kForeignPage = "只接受本站页面或程序发出的删除请求";

    DeleteRoute(Claims& claims, StoreCalls& calls, const Access& access);

    bool matches(const Request& request) const override;
    std::string started(const std::string& publicUrl) override;
    std::optional<Answer> begin(Request& request) override;
    std::optional<Answer> receive(Request& request, const char* data, std::size_t size) override;
    std::optional<Answer> finish(Request& request) override;

private:
    std::optional<Answer> show(Request& request, std::string claim);

    Claims& m_claims;
    StoreCalls& m_calls;
    const Access& m_access;
    std::string m_publicUrl;
    std::string m_origin; // scheme://authority of the public URL
};
