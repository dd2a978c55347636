#include "http/ReaderResponse.h"

#include <microhttpd.h>

namespace {
// How much libmicrohttpd asks the reader for at once: the memory a streamed image costs per connection.
constexpr std::size_t kBlockSize = 64 * 1024;

struct Stream {
    std::unique_ptr<ImageStream> reader;
    std::uint64_t first = 0;
};

ssize_t readBlock(void* context, std::uint64_t position, char* buffer, std::size_t size) noexcept
{
    auto* stream = static_cast<Stream*>(context);
    try {
        const long count = stream->reader->read(stream->first + position, buffer, size);
        // libmicrohttpd only asks while bytes are owed, so an early end is as much a failure as an error.
        if (count > 0)
            return count;
    } catch (...) {
    }
    return MHD_CONTENT_READER_END_WITH_ERROR;
}

void freeStream(void* context) noexcept
{
    delete static_cast<Stream*>(context);
}
} // namespace

MHD_Response* createReaderResponse(std::unique_ptr<ImageStream> reader, std::uint64_t first, std::uint64_t length)
{
    reader->limit(first + length);
    auto stream = std::make_unique<Stream>(Stream{std::move(reader), first});
    MHD_Response* response =
        MHD_create_response_from_callback(length, kBlockSize, &readBlock, stream.get(), &freeStream);
    if (response)
        stream.release();
    return response;
}
