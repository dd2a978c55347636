/*
 * Maps each record call onto requests for objects under one root in the bucket, and folds the
 * gateway's answers into a value or a HostError. Keys and prefixes are checked before a request is
 * made, so a bad one gets 400 without reaching the bucket. Writes, reads and deletes each address
 * a single object, and only writes are repeated here after a failure. Listing walks the bucket
 * page by page, each page starting after the last key gathered, and reads the keys out of the XML
 * answer.
 */
#include "s3/S3Records.h"

#include "s3/HttpStatus.h"
#include "s3/S3Client.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>

namespace {
// Unlike the other 4xx answers, this one is worth another attempt in put.
constexpr long kConflict = 409;

// The caller gets this same answer for different gateway failures; details go at most to the log.
HostError unavailable()
{
    return {503, kStoreUnavailable};
}

// A query value as SigV4 signs it: everything but the unreserved characters escaped, '/' included.
std::string queryValue(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : text) {
        // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7F too.
        // '/' is 0x2F and becomes "%2F".
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '.' || c == '~') {
            escaped += c;
        } else {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0xF];
        }
    }
    return escaped;
}

// Frees the whole tree, so node pointers taken from a document are good only while its owner
// lives.
struct DocDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// An element's text, such as a Key's.
std::string textOf(xmlNode* element)
{
    std::string text;
    // The text may be split over several nodes, so they are joined; other kinds of node are passed
    // over, and an element without text gives an empty string.
    for (xmlNode* child = element->children; child; child = child->next)
        if (child->type == XML_TEXT_NODE && child->content)
            text += reinterpret_cast<const char*>(child->content);
    return text;
}

// The type is checked first because whitespace between elements is a node too. Only the local name
// is compared, so the namespace S3 declares on its answer does not matter.
bool named(const xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}
} // namespace

S3Records::S3Records(const S3Client& client)
    : m_client(client)
    , m_root(rootBeside(client.config().prefix))
{}

std::string S3Records::rootBeside(std::string prefix)
{
    // "i/" and "i" both give "i.records/"; an empty prefix gives ".records/".
    if (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    return prefix + ".records/";
}

std::variant<bool, HostError> S3Records::put(std::string_view key, std::string_view value, Write how)
{
    if (!validKey(key))
        return HostError{400, kBadRecordKey};
    // The same bound that get reads with, so a value accepted here can be read back.
    if (value.size() > kMaxValueBytes)
        return HostError{413, kRecordTooLarge};
    std::vector<std::string> headers{"Content-Type: application/octet-stream", "Cache-Control: no-store"};
    // The gateway creates or refuses in one step: of two hosts writing at once, one finds the key taken (412).
    if (how == Write::OnlyIfNew)
        headers.push_back("If-None-Match: *");
    // Doubles after each failure: 50 ms before the second attempt, 100 ms before the third.
    auto pause = kFirstRetryPause;
    for (int attempt = 1; attempt <= kPutAttempts; ++attempt) {
        const S3Client::Reply reply = m_client.put(objectKey(key), value, headers, S3Client::Gate::Breaker);
        // The client turned the call away itself, so waiting for another attempt would only delay
        // the 503.
        if (reply.refused)
            break;
        if (reply.transferred && reply.status == HttpStatus::kOk)
            return true;
        if (reply.transferred && reply.status == HttpStatus::kPreconditionFailed && how == Write::OnlyIfNew)
            return false;
        // No complete answer, a 5xx or a 409 may pass; another status would likely come back for
        // the same request, so it ends the loop.
        const bool again = !reply.transferred || reply.status >= 500 || reply.status == kConflict;
        std::fprintf(stderr, "brenvast-host: writing the record %s to the S3 store failed (attempt %d of %d): %s\n",
                     std::string(key).c_str(), attempt, kPutAttempts,
                     !reply.transferred ? reply.failure.c_str() : ("HTTP " + std::to_string(reply.status)).c_str());
        if (!again)
            break;
        if (attempt < kPutAttempts)
            std::this_thread::sleep_for(pause);
        pause *= 2;
    }
    return unavailable();
}

std::variant<std::optional<std::string>, HostError> S3Records::get(std::string_view key) const
{
    if (!validKey(key))
        return HostError{400, kBadRecordKey};
    S3Client::Reply reply = m_client.get(objectKey(key), {}, kMaxValueBytes);
    // A record that is not there is an answer, not a failure: an empty optional.
    if (reply.status == HttpStatus::kNotFound)
        return std::optional<std::string>();
    // Tested before the transfer and status, so that an oversized value gets its own error instead
    // of a 503.
    if (reply.tooLarge)
        return HostError{500, kRecordTooLarge}; // written behind the host's back
    if (!reply.transferred || reply.status != HttpStatus::kOk)
        return unavailable();
    return std::optional<std::string>(std::move(reply.body));
}

std::optional<HostError> S3Records::remove(std::string_view key)
{
    if (!validKey(key))
        return HostError{400, kBadRecordKey};
    const S3Client::Reply reply = m_client.remove(objectKey(key));
    // Already gone counts as removed, so a remove can be repeated.
    if (reply.transferred
        && (reply.status == HttpStatus::kNoContent || reply.status == HttpStatus::kOk
            || reply.status == HttpStatus::kNotFound))
        return std::nullopt;
    return unavailable();
}

std::variant<std::vector<std::string>, HostError> S3Records::list(std::string_view prefix, std::size_t limit,
                                                                  std::string_view after) const
{
    if (!validPrefix(prefix) || (!after.empty() && !validKey(after)))
        return HostError{400, kBadRecordKey};
    std::vector<std::string> keys;
    // S3 starts after a key, whatever the prefix: before the prefix, it starts at the first.
    std::string from(after);
    bool more = true;
    // With a limit of 2500, full pages ask for 1000, 1000 and 500 keys. A limit of 0 asks for
    // nothing and gives an empty list.
    for (std::size_t pages = 0; more && keys.size() < limit && pages < kMaxPages; ++pages) {
        const std::size_t count = std::min(limit - keys.size(), kKeysPerPage);
        // A failed page discards the keys of the pages before it: the caller gets the error alone.
        if (auto failed = page(std::string(prefix), count, from, &keys, &more))
            return *failed;
        if (!keys.empty())
            from = keys.back();
    }
    return keys;
}

std::optional<HostError> S3Records::page(const std::string& prefix, std::size_t count, const std::string& after,
                                         std::vector<std::string>* keys, bool* more) const
{
    // Sorted by name, as SigV4 signs the query.
    std::string query = "list-type=2&max-keys=" + std::to_string(count) + "&prefix=" + queryValue(m_root + prefix);
    // S3 compares whole object names, hence the root in front. The start is exclusive, so the last
    // key of one page does not come again on the next.
    if (!after.empty())
        query += "&start-after=" + queryValue(m_root + after);
    const S3Client::Reply reply = m_client.get({}, {}, kMaxListBytes, S3Client::Gate::Breaker, query);
    if (!reply.transferred || reply.status != HttpStatus::kOk) {
        if (reply.transferred)
            std::fprintf(stderr, "brenvast-host: listing records in the S3 store failed: HTTP %ld\n", reply.status);
        return unavailable();
    }
    // Never the network, never entities: the answer is the gateway's, but a parser trusts nothing.
    const std::unique_ptr<xmlDoc, DocDeleter> doc(
        xmlReadMemory(reply.body.data(), int(reply.body.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    // An empty or malformed body leaves no root; that, or some other document sent with a 200,
    // must not pass for an empty list.
    if (!root || !named(root, "ListBucketResult")) {
        std::fprintf(stderr, "brenvast-host: the S3 store's list of records is not a list\n");
        return unavailable();
    }
    *more = false;
    for (xmlNode* node = root->children; node; node = node->next) {
        // Without this element the list counts as complete, and no further page is asked for.
        if (named(node, "IsTruncated"))
            *more = textOf(node) == "true";
        if (!named(node, "Contents"))
            continue;
        for (xmlNode* field = node->children; field; field = field->next) {
            if (!named(field, "Key"))
                continue;
            const std::string key = textOf(field);
            // Anything else under the root was not written by a host, and is no record.
            if (key.compare(0, m_root.size(), m_root) == 0 && validKey(std::string_view(key).substr(m_root.size())))
                keys->push_back(key.substr(m_root.size()));
        }
    }
    return std::nullopt;
}
