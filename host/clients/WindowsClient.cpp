/*
 * Makes a client zip for one site by writing two values into the exe inside the generic zip.
 * siteFor checks the values, stampExecutable puts them into a marked block of fixed layout, and
 * stampZip reads the archive, hashes it, stamps the unpacked exe and rebuilds the archive around
 * it. The work is done on buffers in memory, so the zip on disk stays as it was. Refusals come
 * back as text that says why.
 */
#include "clients/WindowsClient.h"

#include "SiteBlock.h"
#include "base/SiteUrl.h"
#include "base/UniqueFd.h"

#include <openssl/evp.h>
#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace WindowsClient {
namespace {
// Discarding drops pending changes, so an early return from stampZip writes nothing. A successful
// zip_close has already freed the archive, which is why the pointer is released after it.
struct ZipDeleter {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileDeleter {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
// Gives up one reference, not necessarily the source itself: libzip counts its holders.
struct ZipSourceDeleter {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// Spaces and control bytes would end or bend the value wherever it is shown or sent.
bool hasBlankOrControl(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes of UTF-8 text from 0x80 up would be negative and pass for
        // control bytes without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= ' ' || byte == 0x7f;
    });
}

// Two digits a byte, high half first: 0xa5 gives "a5".
std::string hex(const unsigned char* bytes, std::size_t size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i)
        text += {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 0xf]};
    return text;
}

// Reads the whole file into bytes; why not, when it cannot. Opened without blocking: a FIFO or a device put at the
// path would otherwise hold the opener until someone writes to it, and a stop waits for the watcher that opens it.
std::optional<std::string> readWhole(const std::filesystem::path& path, std::size_t limit, std::string& bytes)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat status {};
    // Asks the open descriptor and not the path, so the checks below concern the very file that is
    // read even if the path is replaced meanwhile.
    if (!fd || ::fstat(fd.get(), &status) != 0)
        return std::strerror(errno);
    if (!S_ISREG(status.st_mode))
        return "not a regular file";
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (std::uint64_t(status.st_size) > limit)
        return "larger than a client zip can be";
    bytes.assign(std::size_t(status.st_size), '\0');
    std::size_t done = 0;
    // read may give fewer bytes than asked for, so this goes on until the size seen by fstat is
    // filled. Bytes appended to the file after that are not read.
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 ? std::strerror(errno) : "it shrank while it was read";
        done += std::size_t(got);
    }
    return std::nullopt;
}

// The message belongs to the zip_error_t, so it is copied into a string before zip_error_fini lets
// it go.
std::string zipError(zip_error_t* error)
{
    return zip_error_strerror(error);
}
} // namespace

std::variant<Site, std::string> siteFor(std::string_view apiBase, std::optional<std::string_view> siteHost)
{
    const auto url = parseSiteUrl(apiBase);
    if (const auto* wrong = std::get_if<std::string>(&url))
        return "the API base is wrong: " + *wrong;
    Site site;
    site.apiBase = std::get<SiteUrl>(url).text();
    // One byte of the field is kept for the closing NUL, so a value as long as the field is
    // already too long.
    if (site.apiBase.size() >= SiteBlock::kApiBaseSize)
        return "the API base is too long: at most " + std::to_string(SiteBlock::kApiBaseSize - 1) + " bytes";
    // Only an absent host falls back to the URL's authority; an empty one from the caller is
    // refused below.
    site.siteHost = siteHost ? std::string(*siteHost) : std::get<SiteUrl>(url).authority;
    if (site.siteHost.empty())
        return "the site host is empty";
    if (site.siteHost.size() >= SiteBlock::kSiteHostSize)
        return "the site host is too long: at most " + std::to_string(SiteBlock::kSiteHostSize - 1) + " bytes";
    if (hasBlankOrControl(site.siteHost) || site.siteHost.find_first_of("/\\@?#") != std::string::npos)
        return "the site host must be host[:port], without '/', '\\', '@', '?', '#', spaces or control characters";
    return site;
}

// Every check comes before the first write, so a refused exe is left unchanged. The length of exe
// never changes, and offsets elsewhere in it stay valid.
std::optional<std::string> stampExecutable(std::string& exe, const Site& site)
{
    std::string marker(SiteBlock::kMarker);
    // Where the marker is shorter than its field, the zero bytes that pad it belong to the match,
    // so the bare text elsewhere in the exe does not count as a block.
    marker.resize(SiteBlock::kMarkerSize, '\0');
    const std::boyer_moore_horspool_searcher searcher(marker.begin(), marker.end());
    const auto first = std::search(exe.begin(), exe.end(), searcher);
    if (first == exe.end())
        return std::string("the exe holds no site block");
    // Starts one byte after the first match, so an overlapping second one is found as well. With
    // two blocks there is no telling which one to fill.
    if (std::search(first + 1, exe.end(), searcher) != exe.end())
        return std::string("the exe holds more than one site block");
    const std::size_t at = std::size_t(first - exe.begin());
    // The subtraction cannot wrap, since a match begins inside the exe.
    if (exe.size() - at < SiteBlock::kSize)
        return std::string("the exe's site block is cut short");
    // Site is a plain struct that need not come from siteFor, and the copy in fill has no bound of
    // its own: a longer value would run into whatever follows the field.
    if (site.apiBase.size() >= SiteBlock::kApiBaseSize || site.siteHost.size() >= SiteBlock::kSiteHostSize)
        return std::string("the values do not fit the site block");
    // Clears the whole field first, so a short value leaves no tail of earlier content and ends in
    // a NUL.
    const auto fill = [&](std::size_t offset, std::size_t size, const std::string& value) {
        std::fill_n(exe.begin() + std::ptrdiff_t(at + offset), size, '\0');
        std::copy(value.begin(), value.end(), exe.begin() + std::ptrdiff_t(at + offset));
    };
    fill(SiteBlock::kApiBaseOffset, SiteBlock::kApiBaseSize, site.apiBase);
    fill(SiteBlock::kSiteHostOffset, SiteBlock::kSiteHostSize, site.siteHost);
    return std::nullopt;
}

StampedZip stampZip(const std::filesystem::path& genericZip, const Site& site)
{
    StampedZip result;
    // Moves result out, so it has to be the last step on its path. A digest already computed stays
    // in the result beside the error.
    const auto fail = [&](std::string why) {
        result.bytes.clear();
        result.error = genericZip.string() + ": " + why;
        return std::move(result);
    };
    std::string input;
    if (const auto unread = readWhole(genericZip, kMaxZipBytes, input))
        return fail(*unread);

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned digestSize = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &digestSize, EVP_sha256(), nullptr) != 1)
        return fail("cannot hash it");
    result.digest = hex(digest.data(), digestSize);

    // The archive is read from the generic bytes and written into a buffer of libzip's own: entries left alone are
    // copied as they are stored, compressed bytes and all.
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves input owned by this function, and the source reads from it without a copy.
    // input is declared earlier and so outlives both source and archive.
    std::unique_ptr<zip_source_t, ZipSourceDeleter> source(
        zip_source_buffer_create(input.data(), input.size(), 0, &error));
    if (!source) {
        const std::string why = zipError(&error);
        zip_error_fini(&error);
        return fail(why);
    }
    // Without libzip's strict check, which refuses zips whose local headers carry more than their central directory
    // (libarchive's, which CMake's tar writes for the build): the central directory is what extractors read.
    std::unique_ptr<zip_t, ZipDeleter> archive(zip_open_from_source(source.get(), 0, &error));
    if (!archive) {
        const std::string why = "not a zip archive (" + zipError(&error) + ")";
        zip_error_fini(&error);
        return fail(why);
    }
    zip_error_fini(&error);
    zip_source_keep(source.get()); // the archive now holds it too; it is read back after the close

    const std::string exeName(kExeEntry);
    const zip_int64_t index = zip_name_locate(archive.get(), exeName.c_str(), 0);
    if (index < 0)
        return fail("holds no " + exeName);
    zip_stat_t entry;
    zip_stat_init(&entry);
    // libzip marks in valid which fields it could fill; these three are used below, so a missing
    // one is an error and not a zero.
    if (zip_stat_index(archive.get(), zip_uint64_t(index), 0, &entry) != 0
        || (entry.valid & (ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_MTIME))
               != (ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_MTIME))
        return fail("cannot read " + exeName + " (" + zip_strerror(archive.get()) + ")");
    // Judged by the size the archive declares, before the buffer for the exe is allocated: exactly
    // 64 MiB passes, one byte more does not.
    if (entry.size > kMaxExeBytes)
        return fail(exeName + " unpacks to " + std::to_string(entry.size) + " bytes, more than the "
                    + std::to_string(kMaxExeBytes / (1024 * 1024)) + " MiB a client's exe may be");
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), zip_uint64_t(index), 0, &system, &attributes) != 0)
        return fail("cannot read " + exeName + " (" + zip_strerror(archive.get()) + ")");

    std::string exe(std::size_t(entry.size), '\0');
    {
        // The inner block closes the entry before it is replaced. A short read counts as a
        // failure, as the exe must be complete to be stamped.
        std::unique_ptr<zip_file_t, ZipFileDeleter> file(zip_fopen_index(archive.get(), zip_uint64_t(index), 0));
        if (!file || zip_fread(file.get(), exe.data(), exe.size()) != zip_int64_t(exe.size()))
            return fail("cannot read " + exeName + " (" + zip_strerror(archive.get()) + ")");
    }
    if (const auto refused = stampExecutable(exe, site))
        return fail(exeName + ": " + *refused);

    // The stamped exe replaces the generic one as it was stored: same compression, time and attributes, so that a
    // zip stamped twice with the same values comes out the same.
    zip_source_t* stamped = zip_source_buffer(archive.get(), exe.data(), exe.size(), 0);
    if (!stamped)
        return fail(zip_strerror(archive.get()));
    // On success the archive takes over stamped; only after a failure does it have to be freed
    // here.
    if (zip_file_replace(archive.get(), zip_uint64_t(index), stamped, 0) != 0) {
        zip_source_free(stamped);
        return fail(zip_strerror(archive.get()));
    }
    if (zip_set_file_compression(archive.get(), zip_uint64_t(index), zip_int32_t(entry.comp_method), 0) != 0
        || zip_file_set_mtime(archive.get(), zip_uint64_t(index), entry.mtime, 0) != 0
        || zip_file_set_external_attributes(archive.get(), zip_uint64_t(index), 0, system, attributes) != 0)
        return fail(zip_strerror(archive.get()));
    // The new archive is written only now, so exe, which stamped refers to without a copy, must
    // live until here. After a failure the archive is still open and its deleter discards it.
    if (zip_close(archive.get()) != 0)
        return fail("cannot write the stamped zip (" + std::string(zip_strerror(archive.get())) + ")");
    (void)archive.release(); // closed, and so freed

    // After the close, source holds the stamped archive in place of the generic one, so its size
    // is asked for anew.
    zip_stat_t written;
    zip_stat_init(&written);
    if (zip_source_stat(source.get(), &written) != 0 || !(written.valid & ZIP_STAT_SIZE)
        || zip_source_open(source.get()) != 0)
        return fail("cannot read the stamped zip back");
    result.bytes.resize(std::size_t(written.size));
    const zip_int64_t got = zip_source_read(source.get(), result.bytes.data(), result.bytes.size());
    zip_source_close(source.get());
    if (got != zip_int64_t(result.bytes.size()))
        return fail("cannot read the stamped zip back");
    return result;
}
} // namespace WindowsClient
