#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// Where an S3 store is and how to reach it. The keys are kept apart from the rest: they come from the environment or
// a private file, never from the command line, and nothing prints them.
struct S3Config {
    static constexpr const char* kDefaultRegion = "us-east-1";
    static constexpr const char* kDefaultPrefix = "i/";

    std::string endpoint; // http(s)://host[:port][/path], without a trailing slash
    std::string bucket;
    std::string region = kDefaultRegion;
    std::string prefix = kDefaultPrefix;
    // Off: https://endpoint/bucket/key (path style, what Ceph RGW and MinIO answer by default); on:
    // https://bucket.endpoint/key (virtual-host style, what AWS prefers).
    bool virtualHost = false;
    std::filesystem::path keysFile; // empty: the environment
    // Memory for recently served small images; 0 reads every image from the bucket each time.
    static constexpr std::uint64_t kDefaultCacheBytes = 64 * 1024 * 1024;
    std::uint64_t cacheBytes = kDefaultCacheBytes;

    std::string accessKey;
    std::string secretKey;
    std::string sessionToken; // empty when there is none
};

// Whether a bucket name and a key prefix are plain enough to go into a URL as they are.
bool isValidBucketName(const std::string& bucket);
bool isValidKeyPrefix(const std::string& prefix);

// Fills the keys from the file, if one is named, else from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
// AWS_SESSION_TOKEN, which are then taken out of the environment. The reason on failure; it never holds a key.
std::optional<std::string> loadS3Keys(S3Config& config);
