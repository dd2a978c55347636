#pragma once

#include "base/UniqueFd.h"
#include "image/ImageId.h"
#include "image/ImageSniffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class Records;

// A failure that the client hears about: an HTTP status and a message for people.
struct HostError {
    int status = 500;
    std::string message;
};

// An upload on its way into a store: bytes are hashed and kept as they arrive, so memory does not grow with them.
class Ingest {
public:
    virtual ~Ingest() = default;
    // False once anything failed (the reason is in error()); later calls change nothing.
    virtual bool append(const void* data, std::size_t size) = 0;
    virtual std::uint64_t size() const = 0;
    // The first bytes, for the sniffer.
    virtual std::string_view head() const = 0;
    // Reads what was appended, for a sniffer that needs more than the head; how many bytes it read.
    virtual std::size_t readAt(std::uint64_t offset, unsigned char* buffer, std::size_t size) const = 0;
    virtual std::optional<HostError> error() const = 0;
    // The file that holds what was appended, for a reader that maps it rather than copies it; -1 when there is none.
    virtual int fd() const { return -1; }
    // Once every byte is in: the image's id, which names it in the store.
    virtual std::string id() = 0;
};

// Streams a stored image's bytes from a store that has no local file for it, a little at a time.
class ImageStream {
public:
    virtual ~ImageStream() = default;
    // Copies up to size bytes from the image's offset into buffer: how many, 0 at the end, -1 on failure.
    virtual long read(std::uint64_t offset, char* buffer, std::size_t size) = 0;
    // No read will go past this byte (exclusive), so a store may ask for no more.
    virtual void limit(std::uint64_t /*end*/) {}
    // Reads will be of [first, end): a store that reads over the network asks for them now and waits for the first
    // bytes, so that the wait is where the caller chose. False when they cannot be had.
    virtual bool start(std::uint64_t /*first*/, std::uint64_t end)
    {
        limit(end);
        return true;
    }
};

// The bytes a caller means to send of an image, [first, last] or from first to its end, known before its size is.
struct WantedBytes {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
};

// One stored image, opened for sending: a file (fd) or, where there is none, a reader, or its bytes held in memory.
struct StoredImage {
    UniqueFd fd;
    std::uint64_t size = 0;
    ImageType type;
    std::unique_ptr<ImageStream> reader = nullptr;
    std::shared_ptr<const std::string> bytes = nullptr;
    // Whether its bytes are known to be its name's: a store that streams an image it has not read whole cannot say so
    // of a part of it, and such a part is not for a cache to keep.
    bool checked = true;
};

// What a commit is told by an upload that carries a claim (store/Claims): an image it makes is marked as one whose
// owners are known, so that its last claim may delete it; and ready() runs just before the image becomes visible,
// so that its claim is written first. A failure of ready() fails the commit, and nothing becomes visible.
struct CommitClaim {
    std::function<std::optional<HostError>()> ready;
};

// Where images live, addressed by the hash of their bytes: the local folder (LocalStore) or an S3 bucket (S3Store).
class Store {
public:
    virtual ~Store() = default;
    virtual std::unique_ptr<Ingest> begin() = 0;
    // Makes a complete upload visible under its name ("<id>.<ext>"); the same bytes always give the same name, and
    // storing them again changes nothing (an image stored without a claim stays unmarked), unless what is stored
    // under the name was damaged. A failure leaves nothing behind.
    virtual std::variant<std::string, HostError> commit(std::unique_ptr<Ingest> ingest, const ImageType& type,
                                                        const CommitClaim* claim = nullptr) = 0;
    // The image stored under an id and extension, if any. Nothing, with failure set, when the store cannot tell now
    // (it is unreachable, say): that is no answer for a cache to keep as "not found".
    virtual std::optional<StoredImage> open(std::string_view id, const ImageType& type,
                                            std::optional<HostError>* failure = nullptr) const = 0;
    // The same, when the bytes may not be sent at all (a HEAD, a 304) or only some of them (a range): a store that
    // reads over the network then fetches nothing before the first read, and only what is read.
    virtual std::optional<StoredImage> describe(std::string_view id, const ImageType& type,
                                                std::optional<HostError>* failure = nullptr) const
    {
        return open(id, type, failure);
    }
    // The same, when only the wanted bytes may be sent: a store that reads over the network may ask for them, and for
    // what it needs to know of the image, at once.
    virtual std::optional<StoredImage> describePart(std::string_view id, const ImageType& type,
                                                    const WantedBytes& /*wanted*/,
                                                    std::optional<HostError>* failure = nullptr) const
    {
        return describe(id, type, failure);
    }

    // Taking images down: the names of what was deleted for an id (none when it is not stored). A removed id stays
    // blocked: it can be neither served nor stored again.
    virtual std::vector<std::string> remove(std::string_view id) = 0;
    virtual bool isBlocked(std::string_view id) const = 0;
    // The same from the list as it is now, not as last read, for what is kept beside an image after a removal may have
    // deleted it: nothing when the list cannot be read now (then anything may be blocked).
    virtual std::optional<bool> isBlockedNow(std::string_view id) const { return isBlocked(id); }

    // Deleting an image at its last claim's request: whether it was stored by an upload with a claim, so that an
    // image stored before claims existed is never deleted by one made later.
    enum class ClaimMark { NotStored, Unmarked, Marked };
    virtual std::variant<ClaimMark, HostError> claimMark(std::string_view id, const ImageType& type) const = 0;
    // Deletes the image's bytes and every copy that hosts hold of them, without blocking it: the same bytes may be
    // uploaded again. Deleting one that is not there is no failure.
    virtual std::optional<HostError> erase(std::string_view id, const ImageType& type) = 0;

    // The small named records kept beside the images (store/Records.h), which every host on the store sees.
    virtual Records& records() = 0;

    // Whether the store can be written and read right now; a cheap check, not a whole upload.
    virtual bool healthy() = 0;
    // What all images take, when the store keeps count.
    virtual std::optional<std::uint64_t> storedBytes() const = 0;
    // Whether commits and reads wait on a network (an object store), rather than on a local disk.
    virtual bool remote() const { return false; }
    // Whether opening this image would wait on that network now, rather than find it in memory.
    virtual bool waitsToOpen(std::string_view /*id*/, const ImageType& /*type*/) const { return remote(); }
};

// Server threads when commits and reads wait on a network (an object store): they send what the store streams.
inline constexpr unsigned kRemoteStoreThreads = 64;

// What a request is told when the store cannot answer now (503).
inline constexpr const char* kStoreUnavailable = "图片存储暂时不可用，请稍后再试";

// What an upload of an image taken down is told (451), and any upload while the list of them cannot be read (503).
inline constexpr const char* kRemovedMessage = "这张图片已被删除，不能再上传";
inline constexpr const char* kBlockListUnreadable = "图片删除名单暂时无法读取，暂不接受上传";
