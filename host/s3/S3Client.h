#pragma once

#include "s3/CircuitBreaker.h"
#include "s3/S3Config.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The requests of an S3 store: libcurl easy handles addressed to the bucket (path or virtual-host style), signed by
// libcurl (CURLOPT_AWS_SIGV4), bounded in time, sharing one connection cache, and guarded by a circuit breaker so that
// a gateway that stopped answering costs callers nothing while it is down. Keys are whole: the caller adds any prefix.
class S3Client {
    class Connections; // the one connection cache of the store's requests

public:
    // Every request to the gateway is bounded, so that one that stops answering costs the client a 503 within
    // moments, well inside the host's own request time-out, rather than a server thread held for as long as it sleeps.
    static constexpr std::chrono::seconds kConnectTimeout{3};
    // A transfer that moves fewer than kStallBytes in kStallTime is given up.
    static constexpr long kStallBytes = 1024;
    static constexpr std::chrono::seconds kStallTime{5};
    // The whole of a request without a large body, and the wait for an image's first bytes.
    static constexpr std::chrono::seconds kCallDeadline{10};
    // Once the gateway failed to answer, requests get 503 at once for this long; then one goes out as a trial.
    static constexpr std::chrono::seconds kBreakerCoolDown{1};
    // What a request without a body signs as its payload: the SHA-256 of nothing. libcurl 7.88 sends no
    // x-amz-content-sha256 of its own, and the gateway would otherwise assume another value than libcurl signed.
    static constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

    // Whether a request honours the breaker. A probe goes out even while it is open: it is how the host learns that
    // the gateway is back.
    enum class Gate { Breaker, Probe };

    // What came back from one request.
    struct Reply {
        // The status; 0 when no answer came, or the transfer failed.
        long status = 0;
        // Not sent: the gateway is known to be down.
        bool refused = false;
        // The transfer ended well (libcurl's CURLE_OK); when not, failure says why.
        bool transferred = false;
        std::string failure;
        // The answer's Content-Length; 0 when it had none.
        std::uint64_t length = 0;
        // The answer's headers as they came, for header().
        std::vector<std::pair<std::string, std::string>> headers;
        // A body read whole (get only).
        std::string body;
        // The body passed the limit it was read with (get only).
        bool tooLarge = false;

        // A header's first value, by its name in any case; empty when it is not there.
        std::string header(std::string_view name) const;
    };

    // One signed libcurl request; its easy handle and header list are freed with it.
    struct Call {
        struct EasyDeleter {
            void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
        };
        struct ListDeleter {
            void operator()(curl_slist* list) const { curl_slist_free_all(list); }
        };

        std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
        std::unique_ptr<curl_slist, ListDeleter> headers;
        char error[CURL_ERROR_SIZE] = {};
        CURLcode result = CURLE_OK;
        // Not sent: the gateway is known to be down.
        bool refused = false;
        // The cache whose socket acknowledges the answer's headers at once (onHeader, libcurl's header function).
        Connections* connections = nullptr;

        static size_t onHeader(char* line, size_t size, size_t count, void* self);
        void addHeader(const std::string& line);
        // Hands the header list to libcurl; call after the last addHeader.
        void setHeaders() { curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get()); }
        long status() const;
        // The answer's status, length and headers.
        Reply reply() const;
    };

    // A multi handle for one streamed read, given back to the client when it goes: making one opens a pair of sockets,
    // which a read of a small image would otherwise pay for each time. Nothing may be left added to it.
    struct MultiReturn {
        const S3Client* client;
        void operator()(CURLM* multi) const { client->giveBack(multi); }
    };
    using Multi = std::unique_ptr<CURLM, MultiReturn>;
    // Idle multi handles kept for reuse, and idle connections to the store kept by each.
    static constexpr std::size_t kKeptMultis = 64;
    static constexpr long kKeptConnections = 64;

    explicit S3Client(S3Config config);
    ~S3Client();
    S3Client(const S3Client&) = delete;
    S3Client& operator=(const S3Client&) = delete;

    const S3Config& config() const { return m_config; }

    // A request to a key (or, with an empty key, the bucket) that signs this payload hash, with a query already
    // encoded and in the order that signing wants (sorted by name); null when the endpoint does not make a URL.
    std::unique_ptr<Call> request(const std::string& key, const char* payloadSha256,
                                  const std::string& query = {}) const;
    // Runs a request unless the gateway is known to be down, and notes whether it answered. True when an answer came.
    bool perform(Call& call, Gate gate = Gate::Breaker) const;
    // Whether the gateway answered (any status below 500); logs when that changes.
    void noteAnswer(int result, long status) const;
    // Whether a request may go out now, as the breaker says; and whether it is open.
    bool allow() const { return m_breaker.allow(); }
    bool isOpen() const { return m_breaker.isOpen(); }

    // A HEAD on the bucket that bypasses the breaker, and whether the answer came from an S3 store: one that carries
    // the request id that S3 stores put on every answer, errors included. Its status is as it came. Nothing when the
    // endpoint makes no URL.
    std::optional<Reply> checkBucket(bool* fromS3) const;
    // A HEAD or DELETE to a key. A probe is bounded by kStallTime: a look that takes this long already says that the
    // gateway is in trouble.
    Reply head(const std::string& key, Gate gate = Gate::Breaker) const;
    Reply remove(const std::string& key, Gate gate = Gate::Breaker) const;
    // A small object read whole, up to maxBytes (tooLarge past them), unless its ETag is ifNoneMatch (304). With a
    // query (see request()), what the bucket answers to it, such as a list.
    Reply get(const std::string& key, const std::string& ifNoneMatch, std::size_t maxBytes, Gate gate = Gate::Breaker,
              const std::string& query = {}) const;
    // A small object written whole, with these header lines; by default never refused by the breaker.
    Reply put(const std::string& key, std::string_view body, const std::vector<std::string>& headerLines,
              Gate gate = Gate::Probe) const;
    // A file's bytes written as an object in one PUT of a known length, read from the start for each try, within the
    // time-out. Nothing when the request cannot be made.
    std::optional<Reply> upload(const std::string& key, const std::string& payloadSha256,
                                const std::vector<std::string>& headerLines, int fd, std::uint64_t size,
                                std::chrono::milliseconds timeout) const;

    // A multi handle for a streamed read; null when libcurl has none to give.
    Multi multi() const;

    // libcurl's words for a failure: its error buffer, or the code's text.
    static std::string failureText(CURLcode code, const char* detail);
    // The SHA-256 of the bytes in lowercase hex, as S3 writes it.
    static std::string sha256Hex(std::string_view data);
    static std::string hexOf(const unsigned char* bytes, std::size_t count);
    static long milliseconds(std::chrono::steady_clock::duration time);

private:
    // A HEAD or another method without a body.
    Reply withoutBody(const char* method, const std::string& key, Gate gate) const;
    void giveBack(CURLM* multi) const;

    S3Config m_config;
    std::unique_ptr<Connections> m_connections;
    mutable std::mutex m_multisMutex;
    mutable std::vector<CURLM*> m_idleMultis;
    mutable CircuitBreaker m_breaker{kBreakerCoolDown};
};
