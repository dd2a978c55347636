/*
 * Answers the delete links in two ways. A read gets the script or, through show, a page that tells
 * the claim's state. A POST passes three steps that share one DeleteForm kept in the request's
 * context: begin checks the request and sets up the parser, receive counts and parses the body's
 * pieces, and finish judges the form and has the claim removed. A fault found while the body
 * arrives only sets m_malformed, which finish turns into a 400. Calls on the claims run through
 * StoreCalls.
 */
#include "routes/DeleteRoute.h"

#include "access/Access.h"
#include "http/Request.h"
#include "http/StoreCalls.h"
#include "routes/DeletePage.h"
#include "store/ClaimCodes.h"
#include "store/Claims.h"

#include <microhttpd.h>

#include <strings.h>

namespace {
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
// The post processor's own buffer: a little more than the largest form taken.
constexpr std::size_t kPostBuffer = 4 * 1024;

// Whether the body is a URL-encoded form, with parameters (a charset) or without.
bool isFormType(const char* type)
{
    if (!type)
        return false;
    const std::string_view text(type);
    if (text.size() < kFormType.size() || ::strncasecmp(text.data(), kFormType.data(), kFormType.size()) != 0)
        return false;
    // What follows the type decides: "; charset=utf-8" is taken, while a longer type name that
    // merely begins with the same letters is not.
    const std::string_view rest = text.substr(kFormType.size());
    return rest.empty() || rest.front() == ';' || rest.front() == ' ';
}

Answer noStore(Answer answer)
{
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}
} // namespace

void DeleteForm::PostProcessorDeleter::operator()(MHD_PostProcessor* processor) const
{
    MHD_destroy_post_processor(processor);
}

DeleteForm::~DeleteForm() = default;

// The post processor's callback; it lets no exception out.
struct DeleteFields {
    static MHD_Result field(void* context, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                            const char* data, std::uint64_t offset, std::size_t size) noexcept
    {
        auto& form = *static_cast<DeleteForm*>(context);
        try {
            // A value may come in several pieces, and only its first has offset 0, so m_secrets
            // counts fields and not pieces. With "secret=a&secret=b" the second field raises it to
            // 2 and spoils the form.
            if (std::string_view(key ? key : "") != "secret" || (offset == 0 && ++form.m_secrets > 1)) {
                form.m_malformed = true;
                return MHD_NO;
            }
            // Checked before appending, so m_secret never grows past kSecretLength however the
            // value is cut into pieces.
            if (form.m_secret.size() + size > ClaimCodes::kSecretLength) {
                form.m_malformed = true;
                return MHD_NO;
            }
            form.m_secret.append(data, size);
            return MHD_YES;
        } catch (...) {
            form.m_malformed = true;
            return MHD_NO;
        }
    }
};

DeleteRoute::DeleteRoute(Claims& claims, StoreCalls& calls, const Access& access)
    : Route("delete")
    , m_claims(claims)
    , m_calls(calls)
    , m_access(access)
{}

bool DeleteRoute::matches(const Request& request) const
{
    return (request.isRead() || request.isPost()) && request.path.starts_with(kPrefix);
}

std::string DeleteRoute::started(const std::string& publicUrl)
{
    m_publicUrl = publicUrl;
    const std::size_t scheme = publicUrl.find("://");
    const std::size_t path = scheme == std::string::npos ? std::string::npos : publicUrl.find('/', scheme + 3);
    m_origin = publicUrl.substr(0, path);
    return {};
}

std::optional<Answer> DeleteRoute::begin(Request& request)
{
    // Refused before its body: the connection closes after the answer, which a delete request can spare.
    if (auto refused = m_access.admitPeer(request))
        return refused;
    if (!request.client.fromOwnPageOrProgram(m_origin))
        return noStore(Answer::error({403, kForeignPage}));
    // A body of undeclared length counts as 0 here and passes; receive then holds it to the limit
    // by counting. A declared 1024 is taken, 1025 refused.
    if (!isFormType(request.header(MHD_HTTP_HEADER_CONTENT_TYPE)) || request.declaredLength().value_or(0) > kMaxBody)
        return noStore(Answer::error({400, kMalformed}));
    auto form = std::make_unique<DeleteForm>();
    // The parser keeps this raw pointer to the form. Moving the unique_ptr into the context below
    // leaves the form where it is, so the pointer still holds in later calls.
    form->m_post.reset(MHD_create_post_processor(request.connection, kPostBuffer, &DeleteFields::field, form.get()));
    if (!form->m_post)
        return noStore(Answer::error({400, kMalformed}));
    request.context = std::move(form);
    return std::nullopt;
}

std::optional<Answer> DeleteRoute::receive(Request& request, const char* data, std::size_t size)
{
    auto& form = static_cast<DeleteForm&>(*request.context);
    form.m_bytes += size;
    // A body sent without its length, past any honest form: read and dropped for a while so that the client hears
    // 400, then cut.
    if (form.m_bytes > kMaxDrain)
        return Answer::error({400, kMalformed});
    if (form.m_bytes > kMaxBody)
        form.m_malformed = true;
    // Nothing more is parsed once the form is malformed. A first piece of 2000 bytes is over
    // kMaxBody but under kMaxDrain, so it is dropped unparsed and the 400 waits for finish.
    if (!form.m_malformed && MHD_post_process(form.m_post.get(), data, size) != MHD_YES)
        form.m_malformed = true;
    return std::nullopt;
}

std::optional<Answer> DeleteRoute::finish(Request& request)
{
    const std::string claim = request.path.substr(kPrefix.size());
    if (request.isRead()) {
        if (auto refused = m_access.admitPeer(request))
            return refused;
        // Has to come before show, which would take "page.js" for a claim id and answer 404.
        if (request.path == DeletePage::kScriptPath)
            return DeletePage::script();
        return show(request, claim);
    }
    if (!request.context)
        return Answer::error({500, "服务器内部错误"});
    auto& form = static_cast<DeleteForm&>(*request.context);
    // Flushes the last field into the callback.
    if (!form.m_malformed && MHD_destroy_post_processor(form.m_post.release()) != MHD_YES)
        form.m_malformed = true;
    if (form.m_malformed || !ClaimCodes::isSecret(form.m_secret))
        return noStore(Answer::error({400, kMalformed}));
    if (!ClaimCodes::isId(claim))
        return noStore(Answer::error({404, Claims::kUnknown}));
    // The claim and the secret are held by the lambda itself, so it does not depend on the form or
    // on this function's locals.
    return m_calls.run(request, [this, claim, secret = std::move(form.m_secret)] {
        const HostError outcome = m_claims.remove(claim, secret);
        if (outcome.status == 503)
            return Answer::unavailable(outcome);
        return noStore(Answer::error(outcome));
    });
}

std::optional<Answer> DeleteRoute::show(Request& request, std::string claim)
{
    if (!ClaimCodes::isId(claim))
        return DeletePage::failed(404, Claims::kUnknown);
    return m_calls.run(request, [this, claim = std::move(claim)] {
        auto found = m_claims.find(claim);
        // A failure to look up is kept apart from an empty optional, which means no such claim. Of
        // the failures only 503 keeps its status; another one is shown as 500 with its own
        // message.
        if (const auto* failed = std::get_if<HostError>(&found))
            return DeletePage::failed(failed->status == 503 ? 503 : 500, failed->message);
        const auto& claimed = std::get<std::optional<Claims::Found>>(found);
        if (!claimed)
            return DeletePage::failed(404, Claims::kUnknown);
        if (claimed->takenDown)
            return DeletePage::failed(410, Claims::kTakenDown);
        return DeletePage::page(m_publicUrl, claimed->name);
    });
}
