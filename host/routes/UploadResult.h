#pragma once

#include "http/Answer.h"

#include <string>

struct Request;

// What the front page's form reads when it posts without the page's script: the upload's JSON answer as a small page
// in the reader's language, with the image, its link and its delete link, or the host's reason for refusing it. The
// status and the headers that matter to a browser (a login's challenge, when to try again) stay.
Answer uploadResultPage(const Request& request, const Answer& json, const std::string& publicUrl);
