#include "routes/UploadRoute.h"

#include "fetch/NetworkFetch.h"
#include "http/Request.h"
#include "http/StoreCalls.h"
#include "http/WaitingWork.h"
#include "image/MetadataFilter.h"
#include "routes/DeleteRoute.h"
#include "routes/ThumbnailRoute.h"
#include "routes/UploadResult.h"
#include "store/Claims.h"

#include <microhttpd.h>

#include <algorithm>
#include <cctype>
#include <strings.h>
#include <sys/mman.h>

namespace {
// A file mapped read-only for as long as this lives; no data() when it could not be. Pages come in as they are read,
// not all at once: the filter skips over most of a PNG's or WebP's, and each page read counts as the host's memory.
class MappedFile {
public:
    MappedFile(int fd, std::size_t size)
        : m_size(size)
        , m_data(fd < 0 || size == 0 ? MAP_FAILED : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0))
    {}
    ~MappedFile()
    {
        if (m_data != MAP_FAILED)
            ::munmap(m_data, m_size);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const char* data() const { return m_data == MAP_FAILED ? nullptr : static_cast<const char*>(m_data); }

private:
    std::size_t m_size;
    void* m_data;
};

// The post processor's own buffer, per upload.
constexpr std::size_t kPostBuffer = 64 * 1024;
// A form around a file of the maximum size is never larger than this much more.
constexpr std::uint64_t kFormOverhead = 64 * 1024;
// Form fields of one upload, and bytes of text in all of them: the window sends two.
constexpr unsigned kMaxFields = 16;
constexpr std::size_t kMaxTextBytes = 16 * 1024;

Answer busy()
{
    return Answer::retryLater({503, "服务器繁忙，请稍后再试"});
}

// The link of a stored image's thumbnail, or none for a type that has none.
std::string thumbOf(const std::string& publicUrl, std::string_view name, const ImageType& type)
{
    if (Thumbnails::refusalOf(type))
        return {};
    return publicUrl + std::string(ThumbnailRoute::kPrefix) + std::string(name);
}

std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}
// Parameter names are case-insensitive, but the post processor looks for "boundary=" as written; the name (never
// the boundary itself) is lower-cased where libmicrohttpd keeps the header, the one place the processor reads.
void normaliseBoundaryName(const Request& request)
{
    constexpr std::string_view kName = "boundary=";
    const char* type = request.header(MHD_HTTP_HEADER_CONTENT_TYPE);
    if (!type)
        return;
    const std::string_view text(type);
    if (text.find(kName) != std::string_view::npos)
        return;
    for (std::size_t at = 0; at + kName.size() <= text.size(); ++at) {
        if (::strncasecmp(type + at, kName.data(), kName.size()) == 0) {
            auto* name = const_cast<char*>(type + at);
            std::transform(name, name + kName.size(), name, [](char c) { return char(std::tolower(c)); });
            return;
        }
    }
}
} // namespace

void UploadForm::PostProcessorDeleter::operator()(MHD_PostProcessor* processor) const
{
    MHD_destroy_post_processor(processor);
}

UploadForm::~UploadForm() = default;

// The post processor's callback; it lets no exception out.
struct UploadFields {
    static MHD_Result field(void* context, MHD_ValueKind, const char* key, const char* filename, const char*,
                            const char*, const char* data, std::uint64_t offset, std::size_t size) noexcept
    {
        auto& form = *static_cast<UploadForm*>(context);
        const UploadRoute& route = form.m_route;
        const auto fail = [&](HostError error) {
            if (!form.m_failure)
                form.m_failure = std::move(error);
            return MHD_NO;
        };
        try {
            if (offset == 0 && ++form.m_fields > kMaxFields)
                return fail({400, "表单字段过多"});
            const std::string_view name(key ? key : "");
            if (name == "Filedata" && filename) {
                // A second file would be joined to the first.
                if (offset == 0 && form.m_file && form.m_file->size() > 0)
                    return fail({400, "只能上传一个文件"});
                if (!form.m_file)
                    form.m_file = route.m_store.begin();
                if (form.m_file->size() + size > route.m_options.maxSize)
                    return fail({413, "文件超过大小限制"});
                if (!form.m_file->append(data, size))
                    return fail(form.m_file->error().value_or(HostError{500, "存储失败"}));
                return MHD_YES;
            }
            form.m_textBytes += size + name.size();
            if (form.m_textBytes > kMaxTextBytes)
                return fail({400, "表单字段过长"});
            if (name == "imgurl")
                form.m_imgurl.append(data, size);
            return MHD_YES;
        } catch (...) {
            return fail({500, "存储失败"});
        }
    }
};

UploadRoute::UploadRoute(const UploadOptions& options, Store& store, Claims& claims, NetworkFetches& fetches,
                         Access& access, StoreCalls& calls, WaitingWork& waits)
    : Route("upload")
    , m_options(options)
    , m_store(store)
    , m_claims(claims)
    , m_fetches(fetches)
    , m_access(access)
    , m_calls(calls)
    , m_waits(waits)
{}

bool UploadRoute::handles(std::string_view path)
{
    return std::any_of(std::begin(kPaths), std::end(kPaths), [&](std::string_view p) { return path == p; });
}

bool UploadRoute::matches(const Request& request) const
{
    return request.isPost() && handles(request.path);
}

void UploadRoute::dress(const Request& request, Answer& answer) const
{
    const char* from = request.argument("from");
    if (from && kFromPage == "from=" + std::string(from))
        answer = uploadResultPage(request, answer, m_publicUrl);
}

std::string UploadRoute::started(const std::string& publicUrl)
{
    m_publicUrl = publicUrl;
    return {};
}

void UploadRoute::stopping()
{
    m_fetches.cancel();
}

std::optional<Answer> UploadRoute::begin(Request& request)
{
    if (!request.context)
        request.context = std::make_unique<UploadForm>(*this);
    auto& form = static_cast<UploadForm&>(*request.context);
    const bool resumed = form.m_login.outcome.has_value();
    std::optional<Answer> refusal =
        m_access.admitUpload(request, form.m_login, [this](Request& again) { return begin(again); });
    if (request.waiting)
        return std::nullopt; // suspended; asked again once the password is checked
    if (resumed && request.watched)
        request.watched->headersIn(); // the body's clock starts now, not before the wait
    const std::optional<std::uint64_t> declared = request.declaredLength();
    if (!refusal && declared && *declared > maxForm())
        refusal = Answer::error({413, "文件超过大小限制"});
    if (refusal) {
        // A client sending its body reads no answer until it is done, so the body is read and dropped first, as far
        // as it is not absurd. One that waits for a 100 Continue before its body hears the refusal instead.
        const char* expect = request.header(MHD_HTTP_HEADER_EXPECT);
        if ((declared && *declared > kMaxDrainBytes) || (expect && ::strcasecmp(expect, "100-continue") == 0)) {
            request.context.reset();
            return refusal;
        }
        form.m_refusal = std::move(refusal);
        form.m_refusedAt = std::chrono::steady_clock::now();
        return std::nullopt;
    }
    normaliseBoundaryName(request);
    // Takes the boundary from the header, also when older clients send the type twice, comma-joined.
    form.m_post.reset(MHD_create_post_processor(request.connection, kPostBuffer, &UploadFields::field, &form));
    if (!form.m_post) {
        request.context.reset();
        return Answer::error({400, "需要 multipart/form-data 表单"});
    }
    return std::nullopt;
}

std::optional<Answer> UploadRoute::receive(Request& request, const char* data, std::size_t size)
{
    auto& form = static_cast<UploadForm&>(*request.context);
    if (form.m_failure || form.m_refusal) {
        // The rest is read and dropped, so that the client is still reading when the answer comes; a body that goes
        // on past any honest form, or that comes more slowly than a fair rate, is cut off.
        form.m_drained += size;
        if (form.m_drained > kMaxDrainBytes)
            return refuse(form);
        if (form.m_refusal) {
            const auto late = std::chrono::steady_clock::now() - form.m_refusedAt - kDrainGrace;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(late).count();
            if (ms > 0 && form.m_drained < kFairBytesPerSecond * std::uint64_t(ms) / 1000)
                return refuse(form);
        }
        return std::nullopt;
    }
    if (MHD_post_process(form.m_post.get(), data, size) != MHD_YES && !form.m_failure)
        form.m_failure = HostError{400, "表单格式错误"};
    return std::nullopt;
}

std::optional<Answer> UploadRoute::finish(Request& request)
{
    if (!request.context) // every upload that gets here has its form, made when its headers came
        return Answer::error({500, "服务器内部错误"});
    auto& form = static_cast<UploadForm&>(*request.context);
    if (form.m_refusal)
        return refuse(form);
    // Flushes the last part into the field callback, and says whether the form ended as a form must.
    if (!form.m_failure && MHD_destroy_post_processor(form.m_post.release()) != MHD_YES && !form.m_failure)
        form.m_failure = HostError{400, "表单不完整"};
    if (form.m_failure)
        return refuse(form);

    std::unique_ptr<Ingest> ingest = std::move(form.m_file);
    if (ingest)
        return store(request, std::move(ingest), false);
    const std::string address(trimmed(form.m_imgurl));
    if (address.empty())
        return Answer::error({400, "表单缺少 Filedata 文件或 imgurl 地址"});
    // A link to this host is answered from the store.
    const std::string own = m_publicUrl + "/i/";
    if (address.rfind(own, 0) == 0) {
        const std::string name = address.substr(own.size());
        const std::size_t dot = name.rfind('.');
        const auto type = dot == std::string::npos ? std::nullopt : imageTypeOfExtension(name.substr(dot + 1));
        if (type && m_store.isBlocked(name.substr(0, dot)))
            return Answer::error({451, kRemovedMessage});
        if (!type)
            return Answer::error({422, "本站没有这张图片"});
        return m_calls.run(request, [this, address, name, id = name.substr(0, dot), type = *type] {
            const auto image = m_store.describe(id, type);
            return image ? Answer::uploaded(address, image->size, type, thumbOf(m_publicUrl, name, type))
                         : Answer::error({422, "本站没有这张图片"});
        });
    }
    auto fetch = [this, address]() -> Resumed {
        auto held = std::make_shared<Fetched>(m_fetches.fetch(address));
        return [this, held](Request& back) { return fetched(back, std::move(*held)); };
    };
    // Given up at a stop: its connection still gets an answer.
    const Resumed givenUp = [](Request&) {
        return std::optional<Answer>(Answer::error({503, "服务器繁忙，请稍后再试"}));
    };
    switch (m_waits.suspend(WaitingWork::Pool::Fetches, request, std::move(fetch), givenUp)) {
    case WaitingWork::Started::Suspended:
        return std::nullopt;
    case WaitingWork::Started::Full:
        return Answer::error({503, "正在抓取的网络图片太多，请稍后再试"});
    case WaitingWork::Started::NoThread:
        break;
    }
    return Answer::error({503, "服务器繁忙，请稍后再试"});
}

std::optional<Answer> UploadRoute::fetched(Request& request, Fetched fetched) const
{
    if (fetched.failure) {     // not there, too big or refused: the image's fault
        fetched.image.reset(); // its temporary file goes before the answer does
        return Answer::error(*fetched.failure);
    }
    return store(request, std::move(fetched.image), true);
}

std::optional<Answer> UploadRoute::store(Request& request, std::unique_ptr<Ingest> ingest, bool fromNetwork) const
{
    if (const auto failed = ingest->error())
        return Answer::error(*failed);
    if (ingest->size() == 0)
        return Answer::error({400, "上传文件为空"});
    const std::string_view head = ingest->head();
    const auto type = sniffImage(reinterpret_cast<const unsigned char*>(head.data()), head.size(),
                                 [&](std::uint64_t offset, unsigned char* buffer, std::size_t size) {
                                     return ingest->readAt(offset, buffer, size);
                                 });
    if (!type) {
        return Answer::error(fromNetwork ? HostError{422, "网络地址不是支持的图片"}
                                         : HostError{415, "不是支持的图片 (JPEG, PNG, GIF, BMP, PSD, WebP)"});
    }
    // A header that gives no size would let any number of pixels through the limit.
    if (type->width == 0 || type->height == 0)
        return Answer::error({422, "读不出图片的尺寸，文件可能已损坏"});
    if (std::uint64_t(type->width) * type->height > m_options.maxPixels)
        return Answer::error({422, "图片像素过多（" + std::to_string(type->width) + " × " + std::to_string(type->height)
                                       + "），最多 " + std::to_string(m_options.maxPixels) + " 像素"});
    if (m_options.keepMetadata || !filtersMetadata(type->extension))
        return keep(request, std::move(ingest), *type);
    // Read through on a pool of its own, since that is work for a core; the id comes from what is left.
    auto held = std::make_shared<std::unique_ptr<Ingest>>(std::move(ingest));
    auto filter = [this, held, type = *type]() -> Resumed {
        auto filtered =
            std::make_shared<std::variant<std::unique_ptr<Ingest>, HostError>>(withoutMetadata(*held, type));
        held->reset(); // a replaced upload's temporary file goes now
        return [this, filtered, type](Request& back) -> std::optional<Answer> {
            if (auto* failed = std::get_if<HostError>(filtered.get()))
                return Answer::error(*failed);
            return keep(back, std::move(std::get<std::unique_ptr<Ingest>>(*filtered)), type);
        };
    };
    const Resumed givenUp = [](Request&) { return std::optional<Answer>(busy()); };
    if (m_waits.suspend(WaitingWork::Pool::Images, request, std::move(filter), givenUp)
        == WaitingWork::Started::Suspended)
        return std::nullopt;
    return busy();
}

std::variant<std::unique_ptr<Ingest>, HostError> UploadRoute::withoutMetadata(std::unique_ptr<Ingest>& ingest,
                                                                              const ImageType& type) const
{
    const std::size_t size = ingest->size();
    // The upload's file mapped, not read into a new buffer: there, every page's first touch costs more than the
    // filter's whole walk.
    const MappedFile mapped(ingest->fd(), size);
    std::unique_ptr<char[]> copied;
    if (!mapped.data()) {
        copied = std::make_unique_for_overwrite<char[]>(size); // not zeroed first: every byte is read over
        if (ingest->readAt(0, reinterpret_cast<unsigned char*>(copied.get()), size) != size)
            return HostError{500, "存储失败"};
    }
    const char* const bytes = mapped.data() ? mapped.data() : copied.get();
    FilteredImage filtered = filterMetadata({bytes, size}, type.extension);
    switch (filtered.outcome) {
    case FilteredImage::Outcome::Unchanged:
        return std::move(ingest);
    case FilteredImage::Outcome::Unreadable:
        return HostError{422, kUnreadableMetadata};
    case FilteredImage::Outcome::TooFragmented:
        return HostError{422, kFragmentedMetadata};
    case FilteredImage::Outcome::Stripped:
        break;
    }
    std::unique_ptr<Ingest> stripped = m_store.begin();
    if (!filtered.write([&](std::string_view block) { return stripped->append(block.data(), block.size()); }))
        return stripped->error().value_or(HostError{500, "存储失败"});
    return stripped;
}

std::optional<Answer> UploadRoute::keep(Request& request, std::unique_ptr<Ingest> ingest, const ImageType& type) const
{
    if (m_store.isBlocked(ingest->id()))
        return Answer::error({451, kRemovedMessage});
    const std::uint64_t size = ingest->size();
    // Held by a copyable call, which a queued job must be.
    auto held = std::make_shared<std::unique_ptr<Ingest>>(std::move(ingest));
    // The upload of a login is its user's: listed as theirs, and theirs to delete.
    return m_calls.run(request, [this, held, size, type, user = m_access.userOf(request)] {
        if (!m_options.makeClaims) {
            auto stored = m_store.commit(std::move(*held), type);
            if (auto* failed = std::get_if<HostError>(&stored))
                return failed->status == 503 ? Answer::retryLater(*failed) : Answer::error(*failed);
            return Answer::uploaded(m_publicUrl + "/i/" + std::get<std::string>(stored), size, type);
        }
        auto stored = m_claims.store(std::move(*held), type, user);
        // The store cannot take it now (down, busy, its block list unreadable): the image is not at fault.
        if (auto* failed = std::get_if<HostError>(&stored))
            return failed->status == 503 ? Answer::retryLater(*failed) : Answer::error(*failed);
        const auto& made = std::get<Claims::Made>(stored);
        return Answer::uploaded(m_publicUrl + "/i/" + made.name, size, type,
                                m_publicUrl + std::string(DeleteRoute::kPrefix) + made.claim + "#" + made.secret,
                                thumbOf(m_publicUrl, made.name, type));
    });
}

std::uint64_t UploadRoute::maxForm() const
{
    return m_options.maxSize + kFormOverhead;
}

Answer UploadRoute::refuse(UploadForm& form) const
{
    form.m_file.reset(); // its temporary file goes before the answer does, not with the connection
    return form.m_refusal ? std::move(*form.m_refusal) : Answer::error(*form.m_failure);
}
