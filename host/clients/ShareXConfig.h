#pragma once

#include <optional>
#include <string>

// A ShareX custom-uploader file (.sxcu, JSON) for this host: the window's form to the first upload endpoint, the link
// from "imgurl", the delete link from "delete" and the error from "msg". With a token, the file sends it as its
// Authorization header (Bearer); never a password.
std::string shareXConfig(const std::string& publicUrl, const std::optional<std::string>& token);
