#pragma once

#include "http/Answer.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

struct Request;

// What a route keeps of one request between its calls, as nginx keeps a module's context per request: the route
// makes it and reads it back, the request holds it until it ends, and the server looks no further than whether there
// is one (a body goes to a route that made one, and is dropped otherwise).
class RouteContext {
public:
    virtual ~RouteContext() = default;
};

// One row of the site's route table, as the server knows it. The server asks the rows in turn, and the first that
// matches a request has it for its whole life, in libmicrohttpd's two calls:
// - begin(): the headers of a request that brings a body (a POST) are in. An answer now goes out before the body, and
//   libmicrohttpd closes the connection after it.
// - receive(): a piece of the body; an answer ends the connection at once, since none can be sent mid-body.
// - finish(): the request is whole. Reads (GET, HEAD) come here only, since an answer in the first call would close
//   their connections too.
// Each call may instead suspend the request (WaitingWork) and return nothing: what it resumes with answers it then.
class Route {
public:
    // name: what the metrics count its requests as; rows may share one.
    explicit Route(std::string name)
        : m_name(std::move(name))
    {}
    virtual ~Route() = default;
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;

    const std::string& name() const { return m_name; }
    // Whether the metrics time its requests that got as far as their body.
    virtual bool timed() const { return false; }

    virtual bool matches(const Request& request) const = 0;
    virtual std::optional<Answer> begin(Request& request) { return finish(request); }
    virtual std::optional<Answer> receive(Request& /*request*/, const char* /*data*/, std::size_t /*size*/)
    {
        return std::nullopt;
    }
    virtual std::optional<Answer> finish(Request& request) = 0;
    // The answer as this request's client reads it, just before it goes out, whichever call made it.
    virtual void dress(const Request& /*request*/, Answer& /*answer*/) const {}

    // The server listens, and every link starts with publicUrl; what to say in the log, if anything.
    virtual std::string started(const std::string& /*publicUrl*/) { return {}; }
    // The server takes no more connections: work of the route's own (a watcher, fetches) ends.
    virtual void stopping() {}

private:
    const std::string m_name;
};
