#pragma once

#include "store/Records.h"
#include "store/Store.h"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Claims: each upload that stores an image is a claim on it, which the holder of its secret may delete; an image goes
// with its last claim. Kept as records, so that every host on a store agrees:
//   claims/<claim>            the claim: its image's name and its secret's SHA-256
//   images/<image>/<claim>    one per claim on the image, so that its claims can be counted
//   images/<image>/deleting   while a delete that may take the image's bytes is under way (the marker)
//   users/<user>/uploads/<t>-<claim>   one per claim made with a login, <user> the SHA-256 of the user's name and
//                             <t> the time inverted, so that a user's uploads list newest first
// An upload writes both records before its image becomes visible (the store waits for them in its commit), and the
// image is marked as one with claims where it is new; an image stored without a claim never is, and no claim made
// later deletes its bytes. A delete of a claim that may be the last puts the marker first (OnlyIfNew, so one delete
// of an image at a time on all hosts), lists the image's claims, deletes the bytes only when no other is there, and
// only then its own records and the marker: a crash at any step leaves the claim, whose retry finishes the job. The
// user's index record is written before the claim and removed after it, so no claim is left that its owner cannot
// see; one left by a crash between is skipped when listed.
// An upload racing it writes its index record and then looks for the marker, before its image becomes visible:
// - the marker is not there yet: the delete's list, which follows its marker, sees the new claim and keeps the image;
// - the marker is there: the upload waits until it is gone (kDeleteWait at most, else 503 and its claim goes), and
//   only then stores the bytes, again if the delete took them.
// A marker older than kStaleMarker was left by a host that stopped, and whoever meets it removes it; a delete gives
// up before taking the bytes once it has held its marker for kMarkerHold, well before then.
class Claims {
public:
    static constexpr std::chrono::seconds kDeleteWait{10};
    static constexpr std::chrono::seconds kStaleMarker{120};
    static constexpr std::chrono::seconds kMarkerHold{60};
    static constexpr std::chrono::milliseconds kMarkerPoll{50};

    // What a deleted claim is told (200), and one whose image stays since it was stored before claims (200 too).
    static constexpr const char* kDeleted = "图片已删除";
    static constexpr const char* kKeptOlder = "删除链接已作废；这张图片在本站启用删除链接之前就已上传过，图片仍然保留";
    static constexpr const char* kWrongSecret = "删除密钥不正确";
    static constexpr const char* kUnknown = "没有这个删除链接，或图片已被删除";
    static constexpr const char* kTakenDown = "这张图片已被管理员删除";
    static constexpr const char* kNotYours = "这张图片不是你上传的";
    // A user's uploads are listed this many to a page, and a page past kMaxPages is refused.
    static constexpr std::size_t kPageSize = 20;
    static constexpr std::size_t kMaxPages = 10'000;

    // An upload stored with its claim.
    struct Made {
        std::string name; // "<id>.<ext>", as the store names it
        std::string claim;
        std::string secret;
    };
    // One of a user's uploads, as their list shows it.
    struct Upload {
        std::string claim;
        std::string name;
        long long made = 0; // Unix seconds
    };
    // A claim as its page shows it.
    struct Found {
        std::string name;
        bool takenDown = false; // by `remove`: its claims answer 410
    };

    Claims(Store& store, Records& records);

    // Stores the upload, as Store::commit does, with a new claim on it.
    // With a user, the claim is theirs: listed among their uploads, and theirs to delete without the secret.
    std::variant<Made, HostError> store(std::unique_ptr<Ingest> ingest, const ImageType& type,
                                        const std::optional<std::string>& user = std::nullopt);
    // The claim, or nothing when there is none.
    std::variant<std::optional<Found>, HostError> find(std::string_view claim) const;
    // Deletes the claim, and its image with its last claim: 200 and what happened, or why not (403, 404, 410, 503).
    HostError remove(std::string_view claim, std::string_view secret);
    // Deletes the claim for the user who made it: as remove, and 403 for another user's.
    HostError removeOwned(std::string_view claim, const std::string& user);
    // The user's uploads, newest first, page (from 0) by page; an empty list past the last. A page past kMaxPages is
    // refused (400).
    std::variant<std::vector<Upload>, HostError> uploadsOf(const std::string& user, std::size_t page) const;

private:
    struct Record;
    std::variant<std::optional<Record>, HostError> read(std::string_view claim) const;
    HostError removeRecord(std::string_view claim, const Record& record);
    // Waits until no delete of the image is under way; a failure when one still is at the deadline.
    std::optional<HostError> waitOutDeletes(const std::string& image, std::chrono::steady_clock::time_point until);
    // Puts the image's marker, once no other host holds it.
    std::optional<HostError> mark(const std::string& image, std::string_view claim);
    // The image's marker is stale: removed, and said so.
    bool staleMarker(const std::string& key, std::string_view value);
    HostError deleteHeld(const std::string& image, const ImageType& type, std::string_view claim,
                         std::chrono::steady_clock::time_point marked);
    std::mutex& lockOf(std::string_view image);

    Store& m_store;
    Records& m_records;
    // Deletes of one image on this host take turns here rather than at the marker.
    std::array<std::mutex, 64> m_imageLocks;
};
