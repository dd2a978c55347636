// brenvast-host: reads the command line, opens the store and runs the site until SIGTERM or SIGINT. The commands
// beside serving (remove, client) and the options' table are in cli/.
#include "base/HostVersion.h"
#include "cli/ActivationSocket.h"
#include "cli/Commands.h"
#include "cli/HostCommandLine.h"
#include "cli/OpenStore.h"
#include "image/Thumbnailer.h"
#include "routes/Site.h"

#include <curl/curl.h>
#include <systemd/sd-daemon.h>

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {
// Every request takes and frees buffers of 64 to 256 KiB (the store's reads, the answers' blocks). Above glibc's
// default threshold each would be a fresh mapping, zeroed and faulted in page by page, and freed memory would be
// handed back at once: kept on the heap up to these sizes, they are reused instead.
constexpr int kMmapThreshold = 1024 * 1024;
constexpr int kTrimThreshold = 2 * 1024 * 1024;
// How often a socket-activated host looks whether it has been idle long enough to exit.
constexpr timespec kIdleCheck{1, 0};
} // namespace

int main(int argc, char* argv[])
{
    if (const CommandRow* command = commandNamed(argc > 1 ? argv[1] : ""))
        return command->run(argc, argv);
    HostOptions options = parseHostOptions(argc, argv);
    takeActivationSocket(options.site.server);

    // Blocked before any thread starts, so that only sigwait below ever takes them. A hang-up must not end the host
    // (its default would); a peer that goes away mid-send is an error on that connection, not a signal.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Once, with the signals above blocked for its threads too, and before any thread that makes thumbnails.
    if (std::string error; !Thumbnailer::startUp(&error)) {
        std::fprintf(stderr, "brenvast-host: cannot start libvips for thumbnails: %s\n", error.c_str());
        return 1;
    }

    std::unique_ptr<Store> store = openStore(options, options.data);
    if (!store)
        return 1;
    std::unique_ptr<Site> running;
    try {
        running = std::make_unique<Site>(options.site, *store);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "brenvast-host: %s\n", error.what());
        return 1;
    }
    Site& site = *running;
    if (!site.start()) {
        std::fprintf(stderr, "brenvast-host: %s\n", site.error().c_str());
        return 1;
    }
    std::fprintf(stderr, "brenvast-host %s listening on port %u, links under %s, data in %s\n", kHostVersion,
                 site.port(), site.publicUrl().c_str(), options.data.c_str());
    sd_notify(0, "READY=1");

    // A hang-up reads the password file again; a stop signal, or idleness when systemd can start the host again for
    // the next connection, ends the loop.
    const bool exitWhenIdle = options.site.server.listenFd >= 0 && options.exitWhenIdle.count() > 0;
    int signal = 0;
    for (;;) {
        signal = exitWhenIdle ? sigtimedwait(&signals, nullptr, &kIdleCheck)
                              : (sigwait(&signals, &signal) == 0 ? signal : -1);
        if (signal == SIGHUP) {
            std::fprintf(stderr, "brenvast-host: hang-up: %s\n", site.reload().c_str());
            continue;
        }
        if (signal > 0 || !exitWhenIdle || site.idleFor(options.exitWhenIdle))
            break;
    }
    std::fprintf(stderr, "brenvast-host: %s\n", signal > 0 ? "stopping" : "idle, stopping");
    sd_notify(0, "STOPPING=1");
    if (!site.stop()) {
        // Something still runs on a thread of its own; ending here beats waiting on it for ever.
        std::fflush(stderr);
        std::_Exit(0);
    }
    // The store may hold libcurl handles; they go before libcurl does.
    running.reset();
    store.reset();
    curl_global_cleanup();
    return 0;
}
