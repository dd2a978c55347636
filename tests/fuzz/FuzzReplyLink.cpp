// libFuzzer entry: any bytes as an upload reply. The reader must neither crash, hang nor trip a sanitizer, and a
// link, when one comes back, never holds a double quote.
#include "ReplyLink.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto link = linkFromReply({reinterpret_cast<const char*>(data), size});
    if (link && link->find('"') != std::string::npos)
        std::abort();
    return 0;
}
