// S3Store's part in deleting an image at its last claim's request.
#include "s3/S3Store.h"

#include "image/ImageId.h"
#include "s3/HttpStatus.h"
#include "s3/SharedBlockList.h"
#include "s3/SharedDeletes.h"

#include <cstdio>

std::variant<Store::ClaimMark, HostError> S3Store::claimMark(std::string_view id, const ImageType& type) const
{
    if (!isImageId(id))
        return ClaimMark::NotStored;
    if (!m_client.allow())
        return HostError{503, kStoreUnavailable};
    const S3Client::Reply answer = m_client.head(keyOf(storedName(id, type)));
    if (answer.transferred && answer.status == HttpStatus::kNotFound && m_blocked->bucketThere())
        return ClaimMark::NotStored;
    if (!answer.transferred || answer.status != HttpStatus::kOk)
        return HostError{503, kStoreUnavailable};
    return answer.header(kClaimedHeader) == "1" ? ClaimMark::Marked : ClaimMark::Unmarked;
}

std::optional<HostError> S3Store::erase(std::string_view id, const ImageType& type)
{
    if (!isImageId(id))
        return std::nullopt;
    const std::string name = storedName(id, type);
    // Named first: a host that drops a copy of an image still stored only reads it again, but one that kept a copy
    // of an image deleted would serve it for minutes.
    m_cache->erase(name);
    if (!m_client.allow() || !m_deletes->add(name))
        return HostError{503, kStoreUnavailable};
    const S3Client::Reply deleted = m_client.remove(keyOf(name));
    if (!deleted.transferred
        || (deleted.status != HttpStatus::kNoContent && deleted.status != HttpStatus::kOk
            && deleted.status != HttpStatus::kNotFound)) {
        std::fprintf(stderr, "brenvast-host: deleting %s from the S3 store failed: %s\n", name.c_str(),
                     deleted.transferred ? ("HTTP " + std::to_string(deleted.status)).c_str()
                                         : deleted.failure.c_str());
        return HostError{503, kStoreUnavailable};
    }
    m_cache->erase(name);
    return std::nullopt;
}
