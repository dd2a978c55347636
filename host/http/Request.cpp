#include "Request.h"

#include "NetworkFetch.h"
#include "UploadRoute.h"

#include <microhttpd.h>

namespace {
const ConnectionState* stateOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<const ConnectionState*>(info->socket_context) : nullptr;
}

ConnectionWatch::Watched* watchOf(MHD_Connection* connection)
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
                 const std::vector<Network>& trustedProxies)
    : connection(connection)
    , method(std::move(method))
    , path(std::move(path))
    , client(connection, trustedProxies)
    , watched(watchOf(connection))
    , peerUser(peerUserOf(connection))
{}

Request::~Request() = default;

const char* Request::header(const char* name) const
{
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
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
