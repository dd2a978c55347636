/*
 * Fills an S3Config's access key, secret key and session token from one source: the keys file when
 * the config names one, otherwise the process environment. A failure comes back as a message and
 * success as nothing; the messages name files, lines and variables, not the values read. Both keys
 * must be non-empty in the end, while the session token may be missing. Two independent checks
 * judge bucket names and key prefixes by their length and characters.
 */
#include "s3/S3Config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr std::size_t kMaxBucketName = 63;
constexpr std::size_t kMaxPrefix = 256;
// Group and other bits: a file of keys that anyone but its owner can read is refused.
constexpr mode_t kNotOwnerBits = S_IRWXG | S_IRWXO;
constexpr const char* kAccessKey = "AWS_ACCESS_KEY_ID";
constexpr const char* kSecretKey = "AWS_SECRET_ACCESS_KEY";
constexpr const char* kSessionToken = "AWS_SESSION_TOKEN";

// Strips "\r" too, so that a file with Windows line ends reads the same. For two spaces, "A=b", a
// space and "\r", first is 2 and the last kept index 4, so 4 - 2 + 1 = 3 characters remain.
std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Fills the config as it reads, so an error on a later line leaves the earlier values set. Names
// that are missing go unnoticed here; loadS3Keys() checks for them.
std::optional<std::string> keysFromFile(S3Config& config)
{
    const std::string name = config.keysFile.string();
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0)
        return "cannot read the S3 keys file " + name + ": " + std::strerror(errno);
    // Tested before the open, since opening a named pipe would block until something writes to it.
    if (!S_ISREG(info.st_mode))
        return "the S3 keys file " + name + " is not a regular file";
    // Mode 0640 leaves 040 after the mask and is refused; 0600 leaves 0 and passes.
    if (info.st_mode & kNotOwnerBits)
        return "the S3 keys file " + name + " is open to group or others; make it the owner's alone (chmod 600)";
    std::ifstream file(config.keysFile);
    if (!file)
        return "cannot read the S3 keys file " + name;
    // Lines of NAME=VALUE, as in an environment file; blank lines and # comments are skipped. A faulty line is named
    // by its number only: what was pasted there may well be a secret.
    std::size_t number = 0;
    for (std::string line; std::getline(file, line);) {
        ++number;
        line = trimmed(line);
        if (line.empty() || line.front() == '#')
            continue;
        // Splits at the first "=", so a value may contain more of them: "ab=c" stays whole. Quotes
        // are not removed and become part of the value.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            return "the S3 keys file " + name + " is not NAME=VALUE on line " + std::to_string(number);
        const std::string key = trimmed(line.substr(0, equals));
        const std::string value = trimmed(line.substr(equals + 1));
        // A name given twice keeps its last value, even an empty one.
        if (key == kAccessKey)
            config.accessKey = value;
        else if (key == kSecretKey)
            config.secretKey = value;
        else if (key == kSessionToken)
            config.sessionToken = value;
        else
            return "the S3 keys file " + name + " has an unknown name on line " + std::to_string(number) + " (not "
                   + kAccessKey + ", " + kSecretKey + " or " + kSessionToken + ")";
    }
    return std::nullopt;
}

void keysFromEnvironment(S3Config& config)
{
    const auto take = [](const char* name, std::string& into) {
        // The value is copied before unsetenv, as getenv points into the environment itself.
        // Changing the environment can race with other threads that read it, so this belongs
        // before they start.
        if (const char* value = std::getenv(name))
            into = value;
        ::unsetenv(name); // nothing started later inherits them
    };
    take(kAccessKey, config.accessKey);
    take(kSecretKey, config.secretKey);
    take(kSessionToken, config.sessionToken);
}
} // namespace

// From 3 to 63 characters: "ab" is refused and "abc" passes. Capitals are refused too.
bool isValidBucketName(const std::string& bucket)
{
    return bucket.size() >= 3 && bucket.size() <= kMaxBucketName
           && std::all_of(bucket.begin(), bucket.end(), [](char c) {
                  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
              });
}

// An empty prefix is valid. A leading slash is not: S3Client puts its own before the key, and the
// path would hold two.
bool isValidKeyPrefix(const std::string& prefix)
{
    return prefix.size() <= kMaxPrefix && (prefix.empty() || prefix.front() != '/')
           && std::all_of(prefix.begin(), prefix.end(), [](char c) {
                  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                         || c == '_' || c == '.' || c == '/';
              });
}

// When a file is named, the environment is neither read nor cleared.
std::optional<std::string> loadS3Keys(S3Config& config)
{
    if (!config.keysFile.empty()) {
        if (auto failed = keysFromFile(config))
            return failed;
    } else {
        keysFromEnvironment(config);
    }
    const std::string from = config.keysFile.empty() ? "in the environment" : "in " + config.keysFile.string();
    if (config.accessKey.empty())
        return std::string("no S3 access key: ") + kAccessKey + " is not set " + from;
    if (config.secretKey.empty())
        return std::string("no S3 secret key: ") + kSecretKey + " is not set " + from;
    return std::nullopt;
}
