#include "s3/S3ObjectReader.h"

#include "s3/HttpStatus.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {
// How long a reader waits for the gateway in one poll.
constexpr int kPollMs = 1000;
// Bytes a reader holds at most, and libcurl's receive buffer: a few pieces of what the server asks for at a time.
constexpr std::size_t kMaxBuffered = 128 * 1024;
constexpr long kReceiveBuffer = 64 * 1024;
} // namespace

S3ObjectReader::S3ObjectReader(const S3Client& client, std::string key)
    : m_client(client)
    , m_key(std::move(key))
    , m_multi(nullptr, S3Client::MultiReturn{&client})
{}

S3ObjectReader::~S3ObjectReader()
{
    stop();
}

long S3ObjectReader::begin(std::uint64_t offset)
{
    stop();
    m_request = m_client.request(m_key, S3Client::kEmptySha256);
    m_multi = m_client.multi();
    if (!m_request || !m_multi)
        return 0;
    CURL* easy = m_request->easy.get();
    // Only the bytes that will be sent: a range asks the gateway for no more.
    m_ranged = offset > 0 || m_end > 0;
    if (m_ranged) {
        const std::string range = std::to_string(offset) + "-" + (m_end > 0 ? std::to_string(m_end - 1) : "");
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    }
    m_request->setHeaders();
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    // A slow client may take minutes over a large image: only the first bytes and stalls are bounded.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(m_multi.get(), easy);
    m_next = offset;
    m_piece.clear();
    m_piece.reserve(kMaxBuffered);
    m_taken = 0;
    m_paused = m_done = false;
    m_result = CURLE_OK;
    const bool answered = pump();
    const long status = m_request->status();
    m_client.noteAnswer(answered || m_done ? m_result : CURLE_OPERATION_TIMEDOUT, status);
    return answered || status >= 400 ? status : 0;
}

long S3ObjectReader::beginPart(std::uint64_t first, std::optional<std::uint64_t> last)
{
    m_size = 0;
    m_end = last ? *last + 1 : 0;
    const long status = begin(first);
    if (status == HttpStatus::kOk) {
        m_size = length();
    } else if (status == HttpStatus::kPartial) {
        // "bytes first-last/size"; a size the gateway does not know ("*") leaves it unknown.
        const std::string range = reply().header("Content-Range");
        const std::size_t slash = range.rfind('/');
        std::uint64_t size = 0;
        const char* end = range.data() + range.size();
        if (slash != std::string::npos) {
            const auto [stop, error] = std::from_chars(range.data() + slash + 1, end, size);
            if (error == std::errc() && stop == end)
                m_size = size;
        }
    }
    return status;
}

std::uint64_t S3ObjectReader::length() const
{
    curl_off_t length = -1;
    curl_easy_getinfo(m_request->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length < 0 ? 0 : std::uint64_t(length);
}

void S3ObjectReader::startLater(std::uint64_t size)
{
    m_size = size;
    m_next = std::uint64_t(-1);
}

bool S3ObjectReader::start(std::uint64_t first, std::uint64_t end)
{
    limit(end);
    if (first == m_next)
        return true; // begun there already
    return begin(first) == (m_ranged ? HttpStatus::kPartial : HttpStatus::kOk);
}

long S3ObjectReader::read(std::uint64_t offset, char* buffer, std::size_t size)
{
    if (offset != m_next) {
        const long status = begin(offset);
        if (status != (m_ranged ? HttpStatus::kPartial : HttpStatus::kOk))
            return -1;
    }
    if (m_taken == m_piece.size() && !pump())
        return -1;
    if (m_taken == m_piece.size())
        return 0; // the end
    const std::size_t count = std::min(size, m_piece.size() - m_taken);
    if (m_digest && !checked(offset, m_piece.data() + m_taken, count))
        return -1;
    std::memcpy(buffer, m_piece.data() + m_taken, count);
    m_taken += count;
    m_next += count;
    return long(count);
}

void S3ObjectReader::checkWhole(std::string sha256Hex, std::uint64_t size, std::function<void()> mismatch)
{
    m_digest.reset(EVP_MD_CTX_new());
    if (m_digest && EVP_DigestInit_ex(m_digest.get(), EVP_sha256(), nullptr) != 1)
        m_digest.reset();
    m_expected = std::move(sha256Hex);
    m_checkedUpTo = 0;
    m_wholeSize = size;
    m_mismatch = std::move(mismatch);
}

bool S3ObjectReader::checked(std::uint64_t offset, const char* data, std::size_t count)
{
    // A read out of order (a range, a read again) is not of the whole: nothing more is checked.
    if (offset != m_checkedUpTo) {
        m_digest.reset();
        return true;
    }
    EVP_DigestUpdate(m_digest.get(), data, count);
    m_checkedUpTo += count;
    if (m_checkedUpTo < m_wholeSize)
        return true;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_digest.get(), digest, &length);
    m_digest.reset();
    if (S3Client::hexOf(digest, length) == m_expected)
        return true;
    if (m_mismatch)
        m_mismatch();
    return false;
}

size_t S3ObjectReader::onBody(char* data, size_t, size_t count, void* self)
{
    auto* reader = static_cast<S3ObjectReader*>(self);
    std::string& piece = reader->m_piece;
    if (piece.size() - reader->m_taken + count > kMaxBuffered) {
        reader->m_paused = true;
        return CURL_WRITEFUNC_PAUSE; // libcurl keeps it and offers it again once resumed
    }
    // Bytes already handed on make room only when the piece would otherwise grow, so that few are moved.
    if (reader->m_taken == piece.size()) {
        piece.clear();
        reader->m_taken = 0;
    } else if (piece.size() + count > piece.capacity()) {
        piece.erase(0, reader->m_taken);
        reader->m_taken = 0;
    }
    piece.append(data, count);
    return count;
}

bool S3ObjectReader::pump()
{
    const auto deadline = std::min(m_deadline, std::chrono::steady_clock::now() + S3Client::kCallDeadline);
    if (m_paused) {
        m_paused = false;
        curl_easy_pause(m_request->easy.get(), CURLPAUSE_CONT); // may hand over the kept piece right here
    }
    while (m_taken == m_piece.size() && !m_done) {
        int running = 0;
        if (curl_multi_perform(m_multi.get(), &running) != CURLM_OK)
            return false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &left)) {
            if (message->msg == CURLMSG_DONE) {
                m_done = true;
                m_result = message->data.result;
            }
        }
        if (m_taken < m_piece.size() || m_done)
            break;
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (wait.count() <= 0)
            return false;
        curl_multi_poll(m_multi.get(), nullptr, 0, int(std::min<long long>(kPollMs, wait.count() + 1)), nullptr);
    }
    if (m_done && m_result != CURLE_OK && m_request->status() < 400) {
        std::fprintf(stderr, "brenvast-host: reading from the S3 store failed: %s\n",
                     S3Client::failureText(m_result, m_request->error).c_str());
        return false;
    }
    return !(m_done && m_result != CURLE_OK);
}

void S3ObjectReader::stop()
{
    if (m_multi && m_request)
        curl_multi_remove_handle(m_multi.get(), m_request->easy.get());
    m_request.reset();
    m_multi.reset();
}
