#include "http/Request.h"

#include "http/WaitingWork.h"

#include <microhttpd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace {
const ConnectionState* stateOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<const ConnectionState*>(info->socket_context) : nullptr;
}

ConnectionClock* watchOf(MHD_Connection* connection)
{
    const ConnectionState* state = stateOf(connection);
    return state ? state->watched : nullptr;
}

PeerUser peerUserOf(MHD_Connection* connection)
{
    const ConnectionState* state = stateOf(connection);
    return state ? state->peerUser : PeerUser::Unasked;
}
} // namespace

Request::Request(MHD_Connection* connection, std::string method, std::string path,
                 const std::vector<Network>& trustedProxies, std::string_view ownOrigin)
    : connection(connection)
    , method(std::move(method))
    , path(std::move(path))
    , client(connection, trustedProxies, ownOrigin)
    , watched(watchOf(connection))
    , peerUser(peerUserOf(connection))
{}

Request::~Request() = default;

std::optional<std::uint64_t> Request::declaredLength() const
{
    const char* length = header(MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!length)
        return std::nullopt;
    std::uint64_t value = 0;
    const std::string_view text(length);
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

const char* Request::header(const char* name) const
{
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

std::optional<std::string_view> Request::headerBytes(const char* name) const
{
    const char* value = nullptr;
    std::size_t length = 0;
    if (MHD_lookup_connection_value_n(connection, MHD_HEADER_KIND, name, std::strlen(name), &value, &length) != MHD_YES)
        return std::nullopt;
    return std::string_view(value, length);
}

std::vector<std::string> Request::headerValues(const char* name) const
{
    struct Collect {
        const char* name;
        std::vector<std::string> values;
    } collect{name, {}};
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* context, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
            auto* collect = static_cast<Collect*>(context);
            if (key && value && ::strcasecmp(key, collect->name) == 0)
                collect->values.emplace_back(value);
            return MHD_YES;
        },
        &collect);
    return collect.values;
}

std::optional<HostError> Request::framingFault() const
{
    const std::vector<std::string> lengths = headerValues(MHD_HTTP_HEADER_CONTENT_LENGTH);
    const std::vector<std::string> codings = headerValues(MHD_HTTP_HEADER_TRANSFER_ENCODING);
    if (!lengths.empty() && !codings.empty())
        return HostError{400, "请求同时带有 Content-Length 和 Transfer-Encoding"};
    if (std::any_of(lengths.begin(), lengths.end(), [&](const std::string& length) { return length != lengths[0]; }))
        return HostError{400, "请求带有不同的 Content-Length"};
    if (codings.size() > 1 || (codings.size() == 1 && ::strcasecmp(codings[0].c_str(), "chunked") != 0))
        return HostError{501, "不支持这种 Transfer-Encoding"};
    return std::nullopt;
}

const char* Request::argument(const char* name) const
{
    return MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
}

bool Request::isPost() const
{
    return method == MHD_HTTP_METHOD_POST;
}

bool Request::isHead() const
{
    return method == MHD_HTTP_METHOD_HEAD;
}

bool Request::isRead() const
{
    return method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD;
}
