#pragma once

#include "access/Access.h"
#include "http/Answer.h"
#include "http/Route.h"
#include "store/Store.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct MHD_PostProcessor;
class Claims;
class NetworkFetches;
class StoreCalls;
class WaitingWork;
struct Request;
struct Fetched;

// What an upload may be.
struct UploadOptions {
    static constexpr std::uint64_t kDefaultMaxSize = 20ULL * 1024 * 1024;
    // Images of more pixels are refused.
    static constexpr std::uint64_t kDefaultMaxPixels = 100'000'000;

    std::uint64_t maxSize = kDefaultMaxSize;
    std::uint64_t maxPixels = kDefaultMaxPixels;
    // Store images as they come, location and camera metadata included, rather than without them.
    bool keepMetadata = false;
    // Off only for the bench, whose reference is an upload without its claim.
    bool makeClaims = true;
};

// The form of one upload as it arrives, the route's context for its request: the file streams into the store, the
// text fields are kept.
class UploadForm : public RouteContext {
public:
    explicit UploadForm(const class UploadRoute& route)
        : m_route(route)
    {}
    ~UploadForm() override;

private:
    friend class UploadRoute;
    friend struct UploadFields;
    struct PostProcessorDeleter {
        void operator()(MHD_PostProcessor* processor) const;
    };
    std::unique_ptr<MHD_PostProcessor, PostProcessorDeleter> m_post;
    std::unique_ptr<Ingest> m_file;
    std::string m_imgurl;
    unsigned m_fields = 0;
    std::size_t m_textBytes = 0;
    std::optional<HostError> m_failure;
    // A refusal decided before the body, answered once the body is read, so that the client hears it.
    std::optional<Answer> m_refusal;
    std::uint64_t m_drained = 0;
    std::chrono::steady_clock::time_point m_refusedAt;
    LoginCheck m_login;
    const class UploadRoute& m_route;
};

// POST /api/image.ali, /api/image.jd and /api/image.sogou: a multipart form with a file in "Filedata", or the
// address of a network image in "imgurl". Each upload that stores an image is a claim on it (store/Claims), whose
// delete link the answer carries; a link to an image of this host stores nothing, and makes none.
class UploadRoute : public Route {
public:
    // The three addresses the window uploads to; they take the same form.
    static constexpr std::string_view kPaths[] = {"/api/image.ali", "/api/image.jd", "/api/image.sogou"};
    // Bodies of refused uploads are read and dropped, so that the client, still sending, hears the answer: up to this
    // size, and for as long as the client keeps up a fair rate once the grace time has passed. Past either, the
    // connection is cut, so that refused clients cannot hold connections by sending slowly.
    static constexpr std::uint64_t kMaxDrainBytes = 64ULL * 1024 * 1024;
    static constexpr std::chrono::seconds kDrainGrace{10};
    // What an image is told whose blocks cannot be followed far enough to take its metadata out (422).
    static constexpr const char* kUnreadableMetadata = "图片结构无法解析，不能去除其中的位置信息，文件可能已损坏";
    // What an image is told that is cut into more pieces than the filter takes apart (422).
    static constexpr const char* kFragmentedMetadata = "图片由过多零碎的块组成，无法去除其中的位置信息";

    UploadRoute(const UploadOptions& options, Store& store, Claims& claims, NetworkFetches& fetches, Access& access,
                StoreCalls& calls, WaitingWork& waits);

    // The query that the front page's form posts with: a person reads the answer, as a page (UploadResult.h). Every
    // other client reads the JSON.
    static constexpr std::string_view kFromPage = "from=page";

    static bool handles(std::string_view path);
    bool timed() const override { return true; }
    // POSTs to the upload paths; other methods there are the not-found row's (405).
    bool matches(const Request& request) const override;
    std::string started(const std::string& publicUrl) override;
    void stopping() override;

    // The headers are in: an answer refuses the upload before its body is read.
    std::optional<Answer> begin(Request& request) override;
    // A piece of the body; an answer ends the upload at once.
    std::optional<Answer> receive(Request& request, const char* data, std::size_t size) override;
    // The body is complete. Nothing while a network image is being fetched or the store is at work: the connection
    // is suspended, and resumed with what follows.
    std::optional<Answer> finish(Request& request) override;
    // A page instead of the JSON for the front page's form.
    void dress(const Request& request, Answer& answer) const override;

private:
    friend struct UploadFields;
    std::optional<Answer> fetched(Request& request, Fetched fetched) const;
    std::optional<Answer> store(Request& request, std::unique_ptr<Ingest> ingest, bool fromNetwork) const;
    // The upload without its location and camera metadata: itself when it has none, or a new one; off the serving
    // threads.
    std::variant<std::unique_ptr<Ingest>, HostError> withoutMetadata(std::unique_ptr<Ingest>& ingest,
                                                                     const ImageType& type) const;
    // Stores what is to be kept of an upload.
    std::optional<Answer> keep(Request& request, std::unique_ptr<Ingest> ingest, const ImageType& type) const;
    Answer refuse(UploadForm& form) const;
    // The largest form that an image of the maximum size comes in.
    std::uint64_t maxForm() const;

    const UploadOptions m_options;
    Store& m_store;
    Claims& m_claims;
    NetworkFetches& m_fetches;
    Access& m_access;
    StoreCalls& m_calls;
    WaitingWork& m_waits;
    std::string m_publicUrl;
};
