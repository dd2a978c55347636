#pragma once

#include <optional>
#include <string>

// A ShareX custom-uploader file (.sxcu, JSON) for this host: the window's form to the first upload endpoint, the link
// from "imgurl" and the error from "msg". With an authorization, the file sends it as its Authorization header.
std::string shareXConfig(const std::string& publicUrl, const std::optional<std::string>& authorization);
