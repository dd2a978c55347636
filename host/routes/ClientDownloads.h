#pragma once

#include "base/BackgroundLoop.h"
#include "base/FileStamp.h"
#include "clients/WindowsClient.h"
#include "http/Answer.h"
#include "http/Route.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class Access;
class StoreCalls;
class Store;
struct Request;

// GET /client/...: the clients this host hands out for itself. The Windows client is the generic zip stamped with the
// public URL, built at start and again only when the zip changes, on a thread of its own; the ShareX file is written
// for the host's address and, with logins, holds a token made for the login that asks for it, which replaces the one
// its last download made.
class ClientDownloads : public Route {
public:
    static constexpr std::string_view kWindowsPath = "/client/brenvast-windows-x64.zip";
    static constexpr std::string_view kShareXPath = "/client/brenvast.sxcu";
    // How often the generic zip is looked at for a change.
    static constexpr std::chrono::seconds kZipCheck{1};
    // How long browsers and caches may keep the zip; the ETag tells a changed one after that.
    static constexpr unsigned kZipMaxAge = 3600;
    // The name of the token a ShareX file holds.
    static constexpr const char* kShareXTokenName = "ShareX";

    // zip: the generic Windows client; stamped only when the public URL was named (publicUrlNamed), since the
    // listen address is often one that users cannot reach.
    ClientDownloads(std::filesystem::path zip, bool publicUrlNamed, Access& access, Store& store,
                    StoreCalls& storeCalls);
    ~ClientDownloads() override;

    // Once the host's address is known: builds the Windows client if it can, and starts watching its zip. Returns the
    // start-up log line, which says what is offered, or why not.
    std::string started(const std::string& publicUrl) override;
    void stopping() override;

    static bool handles(std::string_view path);
    bool matches(const Request& request) const override;
    // Whether the Windows client can be downloaded now.
    bool offersWindowsClient() const;
    bool shareXHoldsLogin() const;
    // Nothing while the request's login is checked, its connection suspended.
    std::optional<Answer> finish(Request& request) override;

private:
    struct Built {
        std::shared_ptr<const std::string> zip;
        std::string etag;
    };
    Answer windowsClient(const Request& request) const;
    std::optional<Answer> shareX(Request& request);
    // The ShareX file with a new token for the user, their ShareX tokens before it revoked. May wait on the store.
    Answer shareXWithToken(const std::string& user) const;
    // Builds the zip again when its file changed since the last look; says what happened, or nothing.
    std::optional<std::string> refresh();

    const std::filesystem::path m_zip;
    const bool m_publicUrlNamed;
    Access& m_access;
    Store& m_store;
    StoreCalls& m_storeCalls;
    std::string m_publicUrl;
    std::optional<WindowsClient::Site> m_site; // none: no Windows client is offered
    std::optional<FileStamp> m_stamp;          // of the zip when it was last looked at; the watcher's alone
    mutable std::mutex m_mutex;
    std::shared_ptr<const Built> m_built; // under m_mutex; none: no zip to offer now
    // Looks at the zip every kZipCheck, from start to stop.
    std::unique_ptr<BackgroundLoop> m_watcher;
};
