#pragma once

#include "store/Store.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Small named records kept beside the images, which every host on the store sees: the claims that let an uploader
// delete an upload, the tokens that log users in. A key is a path of letters, digits, '-', '_' and '.'
// parts joined by '/', such as "claims/<image>/<claim>"; a value is at most kMaxValueBytes of any bytes. Each call is
// whole or nothing: a crash leaves a record either as it was or as it was written.
class Records {
public:
    static constexpr std::size_t kMaxValueBytes = 64 * 1024;
    static constexpr std::size_t kMaxKeyBytes = 512;

    enum class Write { Always, OnlyIfNew };

    virtual ~Records() = default;

    // Writes the record. With OnlyIfNew, nothing is written and false is returned when the key is already there, even
    // when another host writes it at the same moment.
    virtual std::variant<bool, HostError> put(std::string_view key, std::string_view value, Write how) = 0;
    // The record's value, or nothing when there is none.
    virtual std::variant<std::optional<std::string>, HostError> get(std::string_view key) const = 0;
    // The keys that start with the prefix, in byte order; at most limit of them, from after the key `after` (empty:
    // from the first), so that a long list is read a page at a time.
    virtual std::variant<std::vector<std::string>, HostError> list(std::string_view prefix, std::size_t limit,
                                                                   std::string_view after = {}) const = 0;
    // Deletes the record; deleting one that is not there is no failure.
    virtual std::optional<HostError> remove(std::string_view key) = 0;

    // Whether a key has the shape above: callers build keys only from ids they made or checked.
    static bool validKey(std::string_view key)
    {
        if (key.empty() || key.size() > kMaxKeyBytes || key.front() == '/' || key.back() == '/')
            return false;
        char previous = '/';
        for (const char c : key) {
            const bool part = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                              || c == '_' || c == '.';
            if (!part && c != '/')
                return false;
            if (c == '/' && previous == '/')
                return false;
            if (c == '.' && previous == '/')
                return false; // no "." or ".." parts, nor hidden files
            previous = c;
        }
        return true;
    }
    // Whether list() takes this prefix: none, a key, or a key and '/'.
    static bool validPrefix(std::string_view prefix)
    {
        if (!prefix.empty() && prefix.back() == '/')
            prefix.remove_suffix(1);
        return prefix.empty() || validKey(prefix);
    }
};

// What a call with a key of the wrong shape, or a value past the limit, is told.
inline constexpr const char* kBadRecordKey = "记录的名字不合规";
inline constexpr const char* kRecordTooLarge = "记录过大";
