#include "ReplyLink.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {
constexpr std::string_view kLinkMember = "imgurl";

// The characters a string's JSON text writes as two-character escapes; every other one stands as itself.
constexpr std::pair<char, std::string_view> kEscapes[] = {
    {'\b', "\\b"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\f', "\\f"},
    {'\r', "\\r"}, {'"', "\\\""}, {'/', "\\/"},  {'\\', "\\\\"},
};

// Reads the reply event by event and writes the JSON text of the first top-level "imgurl" member's value.
class LinkWriter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, LinkWriter> {
public:
    bool found() const { return m_found; }
    std::string& text() { return m_text; }

    bool Null() { return scalar("null"); }
    bool Bool(bool value) { return scalar(value ? "true" : "false"); }
    bool RawNumber(const char* digits, rapidjson::SizeType length, bool) { return scalar({digits, length}); }
    bool String(const char* chars, rapidjson::SizeType length, bool)
    {
        if (capturing()) {
            separate();
            writeString({chars, length});
        }
        return leaveValue();
    }

    bool StartObject() { return open('{'); }
    bool EndObject(rapidjson::SizeType) { return close('}'); }
    bool StartArray() { return open('['); }
    bool EndArray(rapidjson::SizeType) { return close(']'); }

    bool Key(const char* chars, rapidjson::SizeType length, bool)
    {
        const std::string_view name(chars, length);
        if (capturing()) {
            separate();
            writeString(name);
            m_text += ':';
            m_afterKey = true;
        } else if (m_depth == 1 && !m_found && name == kLinkMember) {
            m_capture = true;
        }
        return true;
    }

private:
    bool capturing() const { return m_capture; }

    // The comma before a value or key inside a captured container, unless it follows its key or opens it.
    void separate()
    {
        if (m_afterKey) {
            m_afterKey = false;
            return;
        }
        if (!m_pending.empty()) {
            if (m_pending.back())
                m_text += ',';
            m_pending.back() = true;
        }
    }

    bool scalar(std::string_view text)
    {
        if (capturing()) {
            separate();
            m_text += text;
        }
        return leaveValue();
    }

    bool open(char bracket)
    {
        // Anything but an object at the top is not a reply we can read a link from.
        if (m_depth == 0 && bracket != '{')
            return false;
        ++m_depth;
        if (capturing()) {
            separate();
            m_text += bracket;
            m_pending.push_back(false);
        }
        return true;
    }

    bool close(char bracket)
    {
        --m_depth;
        if (capturing()) {
            m_text += bracket;
            m_pending.pop_back();
        }
        return leaveValue();
    }

    // A value has ended; when it was the captured one, the link is complete.
    bool leaveValue()
    {
        if (m_capture && m_pending.empty()) {
            m_capture = false;
            m_found = true;
        }
        return true;
    }

    void writeString(std::string_view chars)
    {
        m_text += '"';
        for (const char c : chars) {
            const auto* escape = std::ranges::find(kEscapes, c, &std::pair<char, std::string_view>::first);
            if (escape != std::end(kEscapes))
                m_text += escape->second;
            else
                m_text += c;
        }
        m_text += '"';
    }

    std::string m_text;
    std::vector<bool> m_pending; // per open captured container: has it had an element yet
    int m_depth = 0;
    bool m_capture = false;
    bool m_afterKey = false;
    bool m_found = false;
};

bool isBlankOrControl(QChar c)
{
    return c.unicode() <= 0x20;
}
} // namespace

std::optional<std::string> linkFromReply(std::string_view utf8)
{
    constexpr unsigned kFlags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
    rapidjson::MemoryStream stream(utf8.data(), utf8.size());
    rapidjson::Reader reader;
    LinkWriter writer;
    if (reader.Parse<kFlags>(stream, writer).IsError() || !writer.found())
        return std::nullopt;

    std::string link;
    const std::string& text = writer.text();
    link.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '/') {
            link += '/';
            ++i;
        } else if (text[i] != '"') {
            link += text[i];
        }
    }
    return link;
}

std::optional<QString> linkFromReplyText(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlankOrControl(text.at(begin)))
        ++begin;
    while (end > begin && isBlankOrControl(text.at(end - 1)))
        --end;
    const QByteArray utf8 = QStringView(text).sliced(begin, end - begin).toUtf8();
    const auto link = linkFromReply({utf8.constData(), std::size_t(utf8.size())});
    if (!link)
        return std::nullopt;
    return QString::fromUtf8(link->data(), qsizetype(link->size()));
}
