#pragma once

#include "s3/S3Client.h"

#include <curl/curl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <utility>
#include <vector>

// One connection cache for all of the store's requests on all threads, so that requests to the gateway reuse open
// connections instead of opening one each.
//
// It also knows the sockets of those connections, to acknowledge an answer's headers at once. A gateway with Nagle's
// algorithm on (RGW's default) holds a small body back until its headers are acknowledged, and on a kept-alive
// connection Linux delays that ACK by 40 ms, so that every small answer would take that long. TCP_QUICKACK lasts only
// until the socket sends again, so it is set for each answer, once its status line has been read; libcurl 7.88 names a
// transfer's socket only once it is done, so the socket is found by its local port.
class S3Client::Connections {
public:
    Connections()
        : m_share(curl_share_init())
    {
        curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &lock);
        curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &unlock);
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~Connections() { curl_share_cleanup(m_share); }
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    CURLSH* share() const { return m_share; }

    // Has the store's requests open their sockets through these, so that they are known.
    void track(CURL* easy)
    {
        curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &opened);
        curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &closing);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    }

    // Sends the ACK of what the connection with this local port has received, now rather than after the delay.
    void acknowledge(long localPort)
    {
        const std::lock_guard lock(m_socketsMutex);
        for (auto& [socket, port] : m_sockets) {
            if (port == 0) {
                sockaddr_storage address{};
                socklen_t size = sizeof address;
                if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) == 0)
                    port = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                                         : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
            }
            if (port == localPort) {
                const int on = 1;
                setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
            }
        }
    }

private:
    static int opened(void* self, curl_socket_t socket, curlsocktype purpose)
    {
        if (purpose == CURLSOCKTYPE_IPCXN) {
            auto* connections = static_cast<Connections*>(self);
            const std::lock_guard lock(connections->m_socketsMutex);
            connections->m_sockets.emplace_back(socket, 0); // its port once it is connected
        }
        return CURL_SOCKOPT_OK;
    }
    static int closing(void* self, curl_socket_t socket)
    {
        auto* connections = static_cast<Connections*>(self);
        {
            const std::lock_guard lock(connections->m_socketsMutex);
            std::erase_if(connections->m_sockets, [socket](const auto& known) { return known.first == socket; });
        }
        return ::close(socket);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        static_cast<Connections*>(self)->m_locks.at(std::size_t(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self)
    {
        static_cast<Connections*>(self)->m_locks.at(std::size_t(data)).unlock();
    }

    CURLSH* m_share;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_locks;
    std::mutex m_socketsMutex;
    // Each open socket and its local port (0 until it is looked up).
    std::vector<std::pair<curl_socket_t, long>> m_sockets;
};
