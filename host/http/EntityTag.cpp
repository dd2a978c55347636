#include "http/EntityTag.h"

#include "http/HttpText.h"

bool entityTagListMatches(std::string_view list, std::string_view etag, bool strong)
{
    if (!strong && withoutOws(list) == "*")
        return true;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view tag = withoutOws(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        const bool weak = tag.substr(0, 2) == "W/";
        if (weak)
            tag.remove_prefix(2);
        if (weak && strong)
            continue;
        if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"' && tag == etag)
            return true;
    }
    return false;
}
