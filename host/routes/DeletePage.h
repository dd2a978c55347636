#pragma once

#include "http/Answer.h"

#include <string>
#include <string_view>

// The pages of a delete link, in Chinese first. The secret is in the link's fragment, which no browser sends: the
// page's script (a file of the host's, the only script its policy allows) reads it and posts it; a GET never deletes.
class DeletePage {
public:
    // Where the script is served, beside the links; no claim id has a dot.
    static constexpr std::string_view kScriptPath = "/delete/page.js";

    // The page of a claim on the stored image name.
    static Answer page(const std::string& publicUrl, const std::string& name);
    // The page for a link that leads nowhere: no such claim (404), its image taken down (410), or a store that cannot
    // tell now (503).
    static Answer failed(int status, std::string_view message);
    static Answer script();
};
