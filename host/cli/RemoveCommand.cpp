/*
 * Deletes stored images by id from the command line and blocks the ids. The arguments go through
 * the host's own option parser, so the same store options apply, and what is left over are the
 * ids. Each id is then removed together with its thumbnail. One failure makes the exit status 1
 * but does not stop the ids after it.
 */
#include "base/LogText.h"
#include "cli/Commands.h"
#include "cli/HostCommandLine.h"
#include "cli/OpenStore.h"
#include "store/Thumbnails.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

std::string removeUsage()
{
    return "Usage: brenvast-host remove [--data DIR | --store s3 --s3-...] ID...\n"
           "Deletes stored images and blocks their ids: a running host answers 410 for them and refuses the\n"
           "same bytes with 451. An id removed before is left as it is. On S3 an id is blocked even when\n"
           "nothing is stored under it, since hosts may still hold the image in memory.\n";
}

// brenvast-host remove [OPTION]... ID...: works beside running hosts, which see the change within a second.
int removeImages(int argc, char* argv[])
{
    // Looked for before the host's parser runs, whose own --help would print the host's usage and
    // exit. Anything after "--" is an id.
    for (int i = 2; i < argc && std::string_view(argv[i]) != "--"; ++i)
        if (std::string_view(argv[i]) == "--help") {
            std::fputs(removeUsage().c_str(), stdout);
            return 0;
        }
    std::vector<std::string> ids;
    // Shifted by one so that "remove" stands where the parser expects the program's name and skips
    // it.
    const HostOptions options = parseHostOptions(argc - 1, argv + 1, &ids);
    if (ids.empty()) {
        std::fprintf(stderr, "brenvast-host: remove needs the ids of the images to remove\n%s", removeUsage().c_str());
        return kUsageError;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // An object store wants a folder for uploads even here; a fresh one keeps off a running host's.
    char work[] = "/tmp/brenvast-host-remove-XXXXXX";
    // mkdtemp fills in the X's in place. For a local store it is not called, and openStore does
    // not use the path.
    if (options.store == HostOptions::StoreKind::S3 && !::mkdtemp(work)) {
        std::fprintf(stderr, "brenvast-host: cannot make a work folder: %s\n", std::strerror(errno));
        return 1;
    }
    // The block destroys the store before its work folder is deleted and curl is shut down.
    int status = 0;
    {
        std::unique_ptr<Store> store = openStore(options, work, true);
        if (!store)
            status = 1;
        for (std::size_t i = 0; store && i < ids.size(); ++i) {
            // Caught for each id, so the next one still gets its turn.
            try {
                const std::vector<std::string> removed = store->remove(ids[i]);
                for (const std::string& name : removed)
                    std::printf("removed %s\n", name.c_str());
                // Its thumbnail goes with it, also when the image went before and only the thumbnail was left.
                if (isImageId(ids[i])) {
                    if (const auto failed = Thumbnails::forget(store->records(), ids[i])) {
                        std::fprintf(stderr, "brenvast-host: cannot remove the thumbnail of %s: %s\n",
                                     logText(ids[i]).c_str(), failed->message.c_str());
                        status = 1;
                    }
                }
                // An id that is already blocked is no failure: repeating a removal still exits
                // with 0.
                if (removed.empty() && store->isBlocked(ids[i])) {
                    std::printf("%s is blocked; nothing is stored under it (it was removed before, or is gone)\n",
                                logText(ids[i]).c_str());
                } else if (removed.empty()) {
                    std::fprintf(stderr, "brenvast-host: no stored image has the id %s\n", logText(ids[i]).c_str());
                    status = 1;
                }
            } catch (const std::exception& error) {
                std::fprintf(stderr, "brenvast-host: cannot remove %s: %s\n", logText(ids[i]).c_str(), error.what());
                status = 1;
            }
        }
    }
    // Only S3 made a folder; otherwise work still holds the bare template.
    if (options.store == HostOptions::StoreKind::S3)
        std::filesystem::remove_all(work);
    curl_global_cleanup();
    return status;
}
