#include "image/Thumbnailer.h"

#include "image/ImageSniffer.h"

#include <vips/vips.h>
// Not in vips.h, and needing it first.
#include <vips/vector.h>
#include <webp/mux.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace {
// Threads that one thumbnail's pipeline runs on: the host makes a few at once, each on a core of its own.
constexpr int kThreadsPerThumbnail = 1;
// WebP qualities tried in turn, until the thumbnail fits in kMaxBytes: only noise needs the lower ones.
constexpr std::array kQualities{80, 60, 40, 20};

// When a decoder holds a whole image in memory rather than a few rows of it.
enum class Whole { Never, Always, WhenInterlaced, WhenAnimated };

// The one libvips decoder that reads each type the host accepts, and what it holds.
struct Decoder {
    std::string_view extension;
    const char* loader; // libvips's class
    Whole whole;
    // What it holds per pixel when it holds the whole image.
    unsigned wholeBytesPerPixel;
    // ImageMagick decodes the whole image as soon as it reads the header, so its header is taken from the sniffer's.
    bool decodesForHeader = false;
};
constexpr std::array kDecoders{
    Decoder{"jpg", "VipsForeignLoadJpegBuffer", Whole::WhenInterlaced, 6},  // a progressive scan's coefficients
    Decoder{"png", "VipsForeignLoadPngBuffer", Whole::WhenInterlaced, 8},   // up to 16-bit RGBA
    Decoder{"gif", "VipsForeignLoadNsgifBuffer", Whole::Always, 4},         // the RGBA canvas
    Decoder{"webp", "VipsForeignLoadWebpBuffer", Whole::WhenAnimated, 8},   // the canvas and the frame
    Decoder{"bmp", "VipsForeignLoadMagickBuffer", Whole::Always, 12, true}, // 16-bit RGBA, then libvips's copy
};

const Decoder* decoderOf(std::string_view extension)
{
    const auto found = std::find_if(kDecoders.begin(), kDecoders.end(),
                                    [&](const Decoder& decoder) { return decoder.extension == extension; });
    return found == kDecoders.end() ? nullptr : &*found;
}

struct Unref {
    void operator()(void* object) const { g_object_unref(object); }
};
using Image = std::unique_ptr<VipsImage, Unref>;
struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};

// The time limit of one thumbnail.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : m_at(std::chrono::steady_clock::now() + limit)
    {}
    bool passed() const { return m_killed || std::chrono::steady_clock::now() >= m_at; }

private:
    friend class DeadlineWatch;
    const std::chrono::steady_clock::time_point m_at;
    std::atomic<bool> m_killed{false};
};

// Kills an image's evaluation once its deadline has passed, for as long as this lives: libvips's progress signal
// comes from the worker threads between the tiles they compute.
class DeadlineWatch {
public:
    DeadlineWatch(VipsImage* image, Deadline& deadline)
        : m_image(image)
        , m_handler(g_signal_connect(image, "eval", G_CALLBACK(&DeadlineWatch::onEval), &deadline))
    {
        vips_image_set_progress(image, TRUE);
    }
    ~DeadlineWatch() { g_signal_handler_disconnect(m_image, m_handler); }
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

private:
    static void onEval(VipsImage* image, VipsProgress*, Deadline* deadline)
    {
        if (std::chrono::steady_clock::now() >= deadline->m_at) {
            deadline->m_killed = true;
            vips_image_set_kill(image, TRUE);
        }
    }

    VipsImage* m_image;
    gulong m_handler;
};

Thumbnail failed(Thumbnail::Outcome outcome)
{
    // libvips keeps one error text for the process; what it says goes nowhere, and it must not fill up.
    vips_error_clear();
    return {outcome, {}};
}

struct MuxDeleter {
    void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};

// The WebP without its metadata chunks, which libvips 8.14 writes (an Exif block of the source's tags at least)
// whatever its strip option says; nothing when libwebpmux cannot read or write it.
std::optional<std::string> withoutMetadata(const void* webp, std::size_t size)
{
    const WebPData data{static_cast<const std::uint8_t*>(webp), size};
    const std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxCreate(&data, 0));
    if (!mux)
        return std::nullopt;
    for (const char* chunk : {"EXIF", "XMP ", "ICCP"}) {
        const WebPMuxError deleted = WebPMuxDeleteChunk(mux.get(), chunk);
        if (deleted != WEBP_MUX_OK && deleted != WEBP_MUX_NOT_FOUND)
            return std::nullopt;
    }
    WebPData assembled;
    WebPDataInit(&assembled);
    if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK)
        return std::nullopt;
    std::string bytes(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
    WebPDataClear(&assembled);
    return bytes;
}

int intOf(VipsImage* image, const char* name, int otherwise)
{
    int value = otherwise;
    if (vips_image_get_typeof(image, name) && vips_image_get_int(image, name, &value) != 0)
        return otherwise;
    return value;
}

// libvips's warnings are about a client's file, and the host logs its requests already.
void dropWarning(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}
} // namespace

bool Thumbnailer::startUp(std::string* error)
{
    static std::once_flag once;
    static std::string failure = "not started";
    std::call_once(once, [] {
        if (VIPS_INIT("brenvast-host") != 0) {
            failure = vips_error_buffer();
            vips_error_clear();
            return;
        }
        // The service may not make memory executable, and orc's code generator would; libvips then runs its C paths.
        vips_vector_set_enabled(FALSE);
        // Nothing is kept between thumbnails: each is of another image, and a kept operation keeps its input.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_cache_set_max_files(0);
        vips_concurrency_set(kThreadsPerThumbnail);
        // Only the decoders named above may ever read a client's bytes, whatever else libvips or its modules bring.
        vips_operation_block_set("VipsForeignLoad", TRUE);
        for (const Decoder& decoder : kDecoders)
            vips_operation_block_set(decoder.loader, FALSE);
        g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                          dropWarning, nullptr);
        failure.clear();
    });
    if (error)
        *error = failure;
    return failure.empty();
}

bool Thumbnailer::supports(std::string_view extension)
{
    return decoderOf(extension) != nullptr;
}

Thumbnailer::Thumbnailer(ThumbnailLimits limits)
    : m_limits(limits)
{}

Thumbnail Thumbnailer::make(std::string_view image) const
{
    using Outcome = Thumbnail::Outcome;
    Deadline deadline(m_limits.timeLimit);
    const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
    const auto type =
        sniffImage(bytes, image.size(), [&](std::uint64_t offset, unsigned char* buffer, std::size_t size) {
            if (offset >= image.size())
                return std::size_t(0);
            const std::size_t got = std::min<std::uint64_t>(size, image.size() - offset);
            std::memcpy(buffer, bytes + offset, got);
            return got;
        });
    const Decoder* decoder = type ? decoderOf(type->extension) : nullptr;
    if (!decoder)
        return failed(Outcome::Unsupported);
    if (type->width == 0 || type->height == 0)
        return failed(Outcome::Unreadable);
    const auto fits = [&](std::uint64_t width, std::uint64_t height, bool whole) {
        const std::uint64_t pixels = width * height;
        return pixels <= m_limits.maxPixels
               && (!whole || pixels <= m_limits.maxDecodedBytes / decoder->wholeBytesPerPixel);
    };
    if (!fits(type->width, type->height, decoder->whole == Whole::Always))
        return failed(Outcome::TooManyPixels);

    // Read by the decoder for its type, or not at all: where libvips would take the bytes for something else (for a
    // decoder of its own that the sniffer does not know), the two disagree about what the file is.
    void* const data = const_cast<char*>(image.data());
    const char* loader = vips_foreign_find_load_buffer(data, image.size());
    if (!loader || std::strcmp(loader, decoder->loader) != 0)
        return failed(Outcome::Unreadable);
    bool profiled = false;
    if (!decoder->decodesForHeader) {
        // The decoder's own header may say more than the sniffer read (a progressive scan, frames, a colour profile).
        const Image header(
            vips_image_new_from_buffer(data, image.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
        if (!header)
            return failed(Outcome::Unreadable);
        const bool whole = decoder->whole == Whole::Always
                           || (decoder->whole == Whole::WhenInterlaced && intOf(header.get(), "interlaced", 0) != 0)
                           || (decoder->whole == Whole::WhenAnimated && vips_image_get_n_pages(header.get()) > 1);
        if (!fits(std::uint64_t(vips_image_get_width(header.get())),
                  std::uint64_t(vips_image_get_page_height(header.get())), whole))
            return failed(Outcome::TooManyPixels);
        profiled = vips_image_get_typeof(header.get(), VIPS_META_ICC_NAME) != 0;
    }

    VipsImage* made = nullptr;
    // A damaged or cut image is refused rather than shown as a grey or black block. The colours of an image with a
    // profile go into sRGB, since the thumbnail carries none; one without is taken as sRGB already, and left as it is.
    if (vips_thumbnail_buffer(data, image.size(), &made, kLongestSide, "height", kLongestSide, "size", VIPS_SIZE_DOWN,
                              "export_profile", profiled ? "srgb" : nullptr, "option_string", "fail_on=truncated",
                              nullptr)
        != 0)
        return failed(deadline.passed() ? Outcome::TooSlow : Outcome::Unreadable);
    const Image thumbnail(made);
    // Computed once into memory, where each try at a smaller encoding reads it again.
    const Image pixels = [&] {
        const DeadlineWatch watch(thumbnail.get(), deadline);
        return Image(vips_image_copy_memory(thumbnail.get()));
    }();
    if (!pixels)
        return failed(deadline.passed() ? Outcome::TooSlow : Outcome::Unreadable);
    for (const int quality : kQualities) {
        void* encoded = nullptr;
        std::size_t length = 0;
        if (vips_webpsave_buffer(pixels.get(), &encoded, &length, "Q", quality, "strip", TRUE, nullptr) != 0)
            return failed(Outcome::Unreadable);
        const std::unique_ptr<void, GFree> held(encoded);
        std::optional<std::string> webp = withoutMetadata(encoded, length);
        if (!webp)
            return failed(Outcome::Unreadable);
        if (webp->size() <= kMaxBytes)
            return {Outcome::Made, std::move(*webp)};
    }
    return failed(Outcome::Unreadable);
}
