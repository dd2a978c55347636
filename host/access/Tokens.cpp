/*
 * Issues, finds, lists and revokes login tokens kept as JSON records in a key-value store. The
 * store gets a token's SHA-256 as the record's key and not its text, so a lookup hashes the text
 * presented and reads one record. The last use lives under a second folder with the same hash, so
 * noting it does not rewrite the token's record. Store faults on token records come back as
 * HostError, while a missing or unreadable record counts as no token.
 */
#include "access/Tokens.h"

#include "base/Sha256.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>

namespace {
// Neither folder name is a prefix of the other, so listing the tokens does not bring up their
// uses.
constexpr std::string_view kTokensFolder = "tokens/";
constexpr std::string_view kUsesFolder = "token-uses/";
constexpr std::size_t kPage = 500;

std::string base64url(const unsigned char* bytes, std::size_t size)
{
    // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock appends: 32
    // bytes need 44 + 1. The resize below drops the NUL, and removing the one '=' leaves 43
    // characters.
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, int(size));
    text.resize(std::size_t(std::max(written, 0)));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

std::optional<std::string> randomText(std::size_t bytes)
{
    std::vector<unsigned char> random(bytes);
    // Only a return of 1 means the buffer was filled with random bytes; anything else must not
    // become a token.
    if (RAND_bytes(random.data(), int(random.size())) != 1)
        return std::nullopt;
    return base64url(random.data(), random.size());
}

bool base64urlChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
} // namespace

Tokens::Tokens(Records& records)
    : m_records(records)
{}

bool Tokens::wellFormed(std::string_view text)
{
    // kLength has to equal the prefix plus the encoded length of kRandomBytes, or find would
    // refuse the tokens that add issues. The size and prefix tests come first, so the iterator
    // never starts past the end.
    return text.size() == kLength && text.substr(0, kPrefix.size()) == kPrefix
           && std::all_of(text.begin() + kPrefix.size(), text.end(), base64urlChar);
}

std::string Tokens::hashOf(std::string_view token)
{
    // Unsalted, because the same token must give the same key on every lookup.
    return sha256Hex(token);
}

std::int64_t Tokens::now()
{
    // Wall-clock seconds, since the value is stored and compared by later runs and other hosts; a
    // steady clock has no meaning outside its own machine and boot.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The hash is left out because it is the record's key, and lastUse because it has a record of its
// own.
std::string Tokens::json(const Token& token)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
    const auto text = [&](const char* key, const std::string& value) {
        json.Key(key);
        json.String(value.data(), rapidjson::SizeType(value.size()));
    };
    json.StartObject();
    text("id", token.id);
    text("user", token.user);
    text("name", token.name);
    json.Key("created");
    json.Int64(token.created);
    json.Key("expires");
    token.expires ? json.Int64(*token.expires) : json.Null();
    json.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The caller supplies the hash, taken from the key or computed from the token, as the JSON does
// not hold it.
std::optional<Tokens::Token> Tokens::parse(std::string_view text, std::string hash)
{
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject())
        return std::nullopt;
    const auto string = [&](const char* key) -> std::optional<std::string> {
        const auto found = document.FindMember(key);
        if (found == document.MemberEnd() || !found->value.IsString())
            return std::nullopt;
        return std::string(found->value.GetString(), found->value.GetStringLength());
    };
    const auto created = document.FindMember("created");
    const auto expires = document.FindMember("expires");
    Token token;
    const auto id = string("id");
    const auto user = string("user");
    const auto name = string("name");
    if (!id || !user || !name || created == document.MemberEnd() || !created->value.IsInt64())
        return std::nullopt;
    token.id = *id;
    token.user = *user;
    token.name = *name;
    token.created = created->value.GetInt64();
    // A missing or null expiry means the token does not expire. Any other type, such as a string
    // or 1.5, rejects the whole record, so a garbled expiry cannot turn into an unlimited one.
    if (expires != document.MemberEnd() && expires->value.IsInt64())
        token.expires = expires->value.GetInt64();
    else if (expires != document.MemberEnd() && !expires->value.IsNull())
        return std::nullopt;
    token.hash = std::move(hash);
    return token;
}

std::variant<Tokens::Issued, HostError> Tokens::add(const std::string& user, const std::string& name,
                                                    unsigned expiresInDays)
{
    constexpr std::int64_t kDay = 24 * 60 * 60;
    const auto secret = randomText(kRandomBytes);
    const auto id = randomText(kIdBytes);
    if (!secret || !id)
        return HostError{500, "无法生成随机数"};
    Issued issued;
    issued.token = std::string(kPrefix) + *secret;
    issued.record.id = *id;
    issued.record.user = user;
    issued.record.name = name;
    issued.record.created = now();
    // Zero days leaves the expiry unset; 30 days adds 2,592,000 seconds to the creation time.
    if (expiresInDays > 0)
        issued.record.expires = issued.record.created + std::int64_t(expiresInDays) * kDay;
    issued.record.hash = hashOf(issued.token);
    // OnlyIfNew keeps an existing record from being overwritten, which would hand its token to
    // another user; false in the result means the key was taken.
    auto put =
        m_records.put(std::string(kTokensFolder) + issued.record.hash, json(issued.record), Records::Write::OnlyIfNew);
    if (auto* failed = std::get_if<HostError>(&put))
        return *failed;
    if (!std::get<bool>(put))
        return HostError{500, "令牌重复"}; // 256 random bits twice: the random source is broken
    // This is the caller's one chance to see the token's text, as the store cannot give it back.
    return issued;
}

std::variant<std::optional<Tokens::Token>, HostError> Tokens::find(std::string_view token) const
{
    if (!wellFormed(token))
        return std::optional<Token>();
    std::string hash = hashOf(token);
    auto got = m_records.get(std::string(kTokensFolder) + hash);
    // Kept apart from "not found", so that TokenLogins can answer Unavailable instead of counting
    // a failed login.
    if (auto* failed = std::get_if<HostError>(&got))
        return *failed;
    const auto& text = std::get<std::optional<std::string>>(got);
    if (!text)
        return std::optional<Token>();
    return parse(*text, std::move(hash));
}

std::variant<std::vector<Tokens::Token>, HostError> Tokens::list(std::optional<std::string> user, bool withUses) const
{
    std::vector<Token> tokens;
    std::string after;
    // The cap counts keys looked at, including those filtered out, and is tested between pages, so
    // the last page may run past it.
    for (std::size_t seen = 0; seen < kMaxTokens;) {
        auto page = m_records.list(kTokensFolder, kPage, after);
        if (auto* failed = std::get_if<HostError>(&page))
            return *failed;
        const auto& keys = std::get<std::vector<std::string>>(page);
        for (const std::string& key : keys) {
            auto got = m_records.get(key);
            if (auto* failed = std::get_if<HostError>(&got))
                return *failed;
            const auto& text = std::get<std::optional<std::string>>(got);
            // A token revoked between the listing and this read has no text and is skipped, as is
            // a record that does not parse.
            auto token = text ? parse(*text, key.substr(kTokensFolder.size())) : std::nullopt;
            if (!token || (user && token->user != *user))
                continue;
            if (withUses) {
                // A use that is missing or cannot be read leaves lastUse unset and does not fail
                // the list.
                auto used = m_records.get(std::string(kUsesFolder) + token->hash);
                if (auto* when = std::get_if<std::optional<std::string>>(&used); when && *when)
                    token->lastUse = std::strtoll(when->value().c_str(), nullptr, 10);
            }
            tokens.push_back(std::move(*token));
        }
        seen += keys.size();
        // A short page is the last. Unless the cap comes first, 1,200 keys come as 500, 500 and
        // 200, and exactly 1,000 take a third, empty page. Stopping here also keeps back() off an
        // empty vector.
        if (keys.size() < kPage)
            break;
        after = keys.back();
    }
    // Keys are hashes, so their order says nothing of age; tokens made in the same second keep the
    // order the store gave.
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const Token& a, const Token& b) { return a.created < b.created; });
    return tokens;
}

std::optional<HostError> Tokens::revoke(const Token& token)
{
    // The token's own record goes first: if that fails, nothing has changed and the caller learns
    // of it.
    if (auto failed = m_records.remove(std::string(kTokensFolder) + token.hash))
        return failed;
    // Its use goes too; one noted at this very moment stays behind, with no token to belong to.
    m_records.remove(std::string(kUsesFolder) + token.hash);
    return std::nullopt;
}

std::variant<bool, HostError> Tokens::revoke(const std::string& id)
{
    // Records are keyed by hash, not id, so finding an id means reading through the list; uses are
    // not needed and would cost another read per token.
    auto all = list(std::nullopt, false);
    if (auto* failed = std::get_if<HostError>(&all))
        return *failed;
    for (const Token& token : std::get<std::vector<Token>>(all))
        if (token.id == id) {
            if (auto failed = revoke(token))
                return *failed;
            return true;
        }
    return false;
}

std::optional<HostError> Tokens::noteUse(const std::string& hash, std::int64_t when)
{
    // Overwrites the previous time, as decimal seconds that list reads back with strtoll.
    auto put = m_records.put(std::string(kUsesFolder) + hash, std::to_string(when), Records::Write::Always);
    if (auto* failed = std::get_if<HostError>(&put))
        return *failed;
    return std::nullopt;
}
