// An HTTP sink on 127.0.0.1 for the benchmarks: it reads each request, throws the body away as fast as memory
// allows and answers with a small JSON reply. It prints its port, then serves one connection at a time until it
// has answered the given number of requests or its time is up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {
constexpr std::size_t kBufferSize = 1 << 20;
constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\n"
                                    "Content-Type: application/json\r\n"
                                    "Content-Length: 49\r\n"
                                    "Connection: close\r\n"
                                    "\r\n"
                                    R"({"imgurl":"https:\/\/img.example.net\/bench.jpg"})";

bool sendAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data.remove_prefix(std::size_t(sent));
    }
    return true;
}

// Case-insensitive search for a header's value in a request head.
std::string headerValue(const std::string& head, std::string_view name)
{
    std::string lower(head);
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string key = "\r\n" + std::string(name) + ":";
    const std::size_t at = lower.find(key);
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

void serve(int client, std::vector<char>& buffer)
{
    std::string head;
    std::size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
        const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            return;
        head.append(buffer.data(), std::size_t(got));
        headEnd = head.find("\r\n\r\n");
    }
    long long remaining = std::atoll(headerValue(head, "content-length").c_str());
    remaining -= static_cast<long long>(head.size() - headEnd - 4);
    // curl holds large bodies back until it hears this, or for a second.
    if (!headerValue(head, "expect").empty() && !sendAll(client, "HTTP/1.1 100 Continue\r\n\r\n"))
        return;
    while (remaining > 0) {
        const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            return;
        remaining -= got;
    }
    sendAll(client, kReply);
    ::shutdown(client, SHUT_WR);
    while (::recv(client, buffer.data(), buffer.size(), 0) > 0) {
    }
}
} // namespace

int main(int argc, char* argv[])
{
    const long maxRequests = argc > 1 ? std::atol(argv[1]) : 1000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(argc > 2 ? std::atol(argv[2]) : 600);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 16) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("sink");
        return 1;
    }
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    const timeval acceptTimeout{1, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &acceptTimeout, sizeof acceptTimeout);
    std::vector<char> buffer(kBufferSize);
    for (long served = 0; served < maxRequests && std::chrono::steady_clock::now() < deadline;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        serve(client, buffer);
        ::close(client);
        ++served;
    }
    ::close(listener);
    return 0;
}
