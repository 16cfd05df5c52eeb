/*
 * Turns the head of an HTTP message from wire text into a list of header lines plus version, URL,
 * method and status, and back again. Parsing starts from Clear, hands the first line to the
 * request line or status line parser and stores the following lines unsplit. Lookups scan those
 * lines on demand through FindHeader, so the getters, removal and replacement share one rule of
 * what counts as a match. The building methods write the lines back in stored order. Reason
 * phrases come from a process-wide table that is empty until InitStatusTexts has run.
 */
#include "net/http_header.h"

#include <climits>
#include <cstdio>
#include <map>
#include <mutex>

#include "foundation/leading_integer.h"

namespace {

// Code -> reason phrase. Filled once by InitStatusTexts before other threads
// exist and only read afterwards, so lookups take no lock.
std::map<int, const char*>& status_texts() {
    // Constructed on the first call, so it does not depend on the order in which static objects of
    // different source files are initialized.
    static std::map<int, const char*> table;
    return table;
}

// Works on the byte range alone and ignores the C locale; bytes outside A to Z come back
// unchanged.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Reads "HTTP/%3d.%3d"; 1.1 unless both numbers are there.
void read_version(const std::string& text, int& major, int& minor) {
    // The numbers go to locals first, so a partial match such as "HTTP/2" cannot leave one output
    // changed: sscanf then returns 1 and the version becomes 1.1.
    int a = 0;
    int b = 0;
    if (std::sscanf(text.c_str(), "HTTP/%3d.%3d", &a, &b) == 2) {
        major = a;
        minor = b;
    } else {
        major = 1;
        minor = 1;
    }
}

}  // namespace

int64_t parse_decimal_prefix(const std::string& text) {
    return read_leading_integer(text);
}

int xHttpHeader::FindHeader(const std::string& name, bool case_sensitive) const {
    const size_t n = name.size();
    for (size_t i = 0; i < lines_.size(); ++i) {
        const std::string& line = lines_[i];
        // The size test comes first because it makes line[n] and line[n + 1] valid. For the name
        // "Host" (n = 4), "Host: a" has its colon at 4 and its blank at 5, while "Hostname: a" is
        // rejected here without comparing letters.
        if (line.size() < n + 2 || line[n] != ':' || line[n + 1] != ' ') {
            continue;
        }
        bool same = true;
        for (size_t k = 0; k < n && same; ++k) {
            same =
                case_sensitive ? line[k] == name[k] : ascii_lower(line[k]) == ascii_lower(name[k]);
        }
        if (same) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool xHttpHeader::GetHeader(const std::string& name, std::string& value,
                            bool case_sensitive) const {
    int index = FindHeader(name, case_sensitive);
    if (index < 0) {
        return false;
    }
    // FindHeader has verified the colon and the blank, so the start is at most line.size(); a line
    // with nothing after them gives an empty value and still true.
    value = lines_[index].substr(name.size() + 2);
    return true;
}

bool xHttpHeader::GetHeaderInt64(const std::string& name, int64_t& value,
                                 bool case_sensitive) const {
    std::string text;
    if (!GetHeader(name, text, case_sensitive)) {
        return false;
    }
    // True says only that the header was present; text without digits also arrives here, as 0.
    value = parse_decimal_prefix(text);
    return true;
}

bool xHttpHeader::GetHeaderInt(const std::string& name, int& value, bool case_sensitive) const {
    int64_t wide = 0;
    if (!GetHeaderInt64(name, wide, case_sensitive)) {
        return false;
    }
    // The limits are tested in 64 bits before the cast, because narrowing an out-of-range value
    // would not saturate. With a 32-bit int, 3000000000 becomes 2147483647.
    value = wide > INT_MAX ? INT_MAX : wide < INT_MIN ? INT_MIN : static_cast<int>(wide);
    return true;
}

void xHttpHeader::RemoveHeader(const std::string& name) {
    int index = FindHeader(name, true);
    if (index >= 0) {
        lines_.erase(lines_.begin() + index);
    }
}

void xHttpHeader::SetHeader(const std::string& name, const std::string& value) {
    RemoveHeader(name);
    // Appending after the removal moves a replaced header behind the others: setting A in the
    // lines A, B leaves B, A.
    lines_.push_back(name + ": " + value);
}

void xHttpHeader::SetHeaderInt(const std::string& name, int value) {
    SetHeader(name, std::to_string(value));
}

void xHttpHeader::SetHeaderInt64(const std::string& name, int64_t value) {
    SetHeader(name, std::to_string(value));
}

void xHttpHeader::AddContentType(const std::string& type) {
    // When an earlier line with this name exists, GetHeader goes on returning that one, since
    // FindHeader stops at the first match.
    lines_.push_back("Content-Type: " + type);
}

bool xHttpHeader::IsKeepAlive() const {
    std::string value;
    return GetHeader("Connection", value, false) && value == "Keep-Alive";
}

void xHttpHeader::SetKeepAlive(bool on) {
    if (on) {
        SetHeader("Connection", "Keep-Alive");
    } else if (IsKeepAlive()) {
        RemoveHeader("Connection");
    }
}

std::string xHttpHeader::GetStatusText() const {
    return GetStatusText(status_);
}

std::string xHttpHeader::GetStatusText(int code) {
    const auto& table = status_texts();
    // find leaves the table unchanged for an unknown code, which reading without a lock depends
    // on.
    auto it = table.find(code);
    return it == table.end() ? std::string() : std::string(it->second);
}

void xHttpHeader::InitStatusTexts() {
    static std::once_flag once;
    // Callers that arrive during the fill wait until it has finished, so none returns to a
    // half-filled table.
    std::call_once(once, [] {
        auto& table = status_texts();
        if (!table.empty()) {
            return;
        }
        static const struct {
            int code;
            const char* text;
        } kTexts[] = {
            {100, "Continue"},
            {101, "Switching Protocols"},
            {200, "OK"},
            {201, "Created"},
            {202, "Accepted"},
            {203, "Non-Authoritative Information"},
            {204, "No Content"},
            {205, "Reset Content"},
            {206, "Partial Content"},
            {300, "Multiple Choices"},
            {301, "Moved Permanently"},
            {302, "Found"},
            {303, "See Other"},
            {304, "Not Modified"},
            {305, "Use Proxy"},
            {307, "Temporary Redirect"},
            {400, "Bad Request"},
            {401, "Unauthorized"},
            {402, "Payment Required"},
            {403, "Forbidden"},
            {404, "Not Found"},
            {405, "Method Not Allowed"},
            {406, "Not Acceptable"},
            {407, "Proxy Authentication Required"},
            {408, "Request Time-out"},
            {409, "Conflict"},
            {410, "Gone"},
            {411, "Length Required"},
            {412, "Precondition Failed"},
            {413, "Request Entity Too Large"},
            {414, "Request-URI Too Large"},
            {415, "Unsupported Media Type"},
            {416, "Requested range not satisfiable"},
            {417, "Expectation Failed"},
            {431, "Request Header Fields Too Large"},
            {500, "Internal Server Error"},
            {501, "Not Implemented"},
            {502, "Bad Gateway"},
            {503, "Service Unavailable"},
            {504, "Gateway Time-out"},
            {505, "HTTP Version not supported"},
        };
        for (const auto& entry : kTexts) {
            // Only the pointer is stored; the phrases are string literals, which live as long as
            // the program.
            table[entry.code] = entry.text;
        }
    });
}

int xHttpHeader::ParseMethod(const std::string& text) {
    // The comparisons are case-sensitive, so "get" also falls through to kHttpPost.
    if (text == "GET") {
        return kHttpGet;
    }
    if (text == "PUT") {
        return kHttpPut;
    }
    if (text == "DELETE") {
        return kHttpDelete;
    }
    return kHttpPost;
}

std::string xHttpHeader::GetMethodName() const {
    return GetMethodName(method_);
}

std::string xHttpHeader::GetMethodName(int method) {
    // Indexed by the HttpMethod values, so the order must follow the enum: kHttpPost is 2 and
    // kNames[2] is "POST". A new method needs an entry here and a new upper bound in the check
    // below, which guards the index because SetMethod accepts any int.
    static const char* const kNames[] = {"GET", "PUT", "POST", "DELETE", "HEAD", "PATCH"};
    if (method < 0 || method > kHttpPatch) {
        return std::string();
    }
    return kNames[method];
}

void xHttpHeader::Clear() {
    // These values repeat the member initializers in the class; keep the two in step so that a
    // reused head starts out like a new one.
    major_ = 1;
    minor_ = 1;
    status_ = 200;
    lines_.clear();
    url_.clear();
}

void xHttpHeader::ParseRequestHead(const std::string& text) {
    Clear();
    // Must follow Clear, which sets the status to 200.
    status_ = 400;
    size_t pos = 0;
    bool first = true;
    for (;;) {
        // For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the first line ends at 14 and pos becomes 16;
        // the second ends at 23 and pos becomes 25, where the next CR LF gives an empty line and
        // ends the head.
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            break;  // an unterminated last line is dropped
        }
        std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty()) {
            break;
        }
        if (first) {
            ParseRequestLine(line);
            first = false;
        } else {
            lines_.push_back(std::move(line));
        }
    }
}

void xHttpHeader::ParseResponseHead(const std::string& text) {
    Clear();
    size_t pos = 0;
    bool first = true;
    for (;;) {
        size_t end = text.find("\r\n", pos);
        bool last = end == std::string::npos;
        // Unlike in a request head, an unterminated last line counts: "HTTP/1.1 200 OK" without CR
        // LF still gives status 200.
        std::string line = last ? text.substr(pos) : text.substr(pos, end - pos);
        pos = last ? text.size() : end + 2;
        if (line.empty()) {
            // Without this, empty text would keep the 200 from Clear and read as a success.
            if (first) {
                status_ = 400;
            }
            break;
        }
        if (first) {
            ParseStatusLine(line);
            first = false;
        } else {
            lines_.push_back(std::move(line));
        }
        if (last) {
            break;
        }
    }
}

void xHttpHeader::ParseRequestLine(const std::string& line) {
    size_t blank = line.find(' ');
    // With no blank the whole line is the URL; the method and version keep the values they had.
    if (blank == std::string::npos) {
        url_ = line;
        return;
    }
    method_ = ParseMethod(line.substr(0, blank));
    std::string rest = line.substr(blank + 1);
    // The last blank separates the version, so a URL may itself contain blanks: "/a b HTTP/1.1"
    // splits at 4 into "/a b" and "HTTP/1.1".
    size_t last = rest.rfind(' ');
    if (last == std::string::npos) {
        url_ = rest;
        major_ = 1;
        minor_ = 1;
        return;
    }
    read_version(rest.substr(last + 1), major_, minor_);
    url_ = rest.substr(0, last);
}

void xHttpHeader::ParseStatusLine(const std::string& line) {
    std::string rest = line;
    size_t blank = line.find(' ');
    if (blank != std::string::npos) {
        read_version(line.substr(0, blank), major_, minor_);
        rest = line.substr(blank + 1);
    }
    // The code counts only when a blank follows it. "HTTP/1.1 404 Not Found" leaves "404 Not
    // Found" in rest, next is 3 and the status becomes 404.
    size_t next = rest.find(' ');
    int code = 0;
    if (next == std::string::npos || std::sscanf(rest.substr(0, next).c_str(), "%3d", &code) != 1) {
        status_ = 400;
        return;
    }
    status_ = code;
}

std::string xHttpHeader::BuildRequestHead() const {
    std::string out = GetMethodName() + " " + url_ + " HTTP/" + std::to_string(major_) + "." +
                      std::to_string(minor_) + "\r\n";
    for (const std::string& line : lines_) {
        out += line;
        out += "\r\n";
    }
    return out;
}

std::string xHttpHeader::BuildResponseHead() const {
    // A code without a phrase still gets its trailing blank, as in "HTTP/1.1 299 ", which
    // ParseStatusLine needs to read 299 back.
    std::string out = "HTTP/" + std::to_string(major_) + "." + std::to_string(minor_) + " " +
                      std::to_string(status_) + " " + GetStatusText() + "\r\n";
    for (const std::string& line : lines_) {
        out += line;
        out += "\r\n";
    }
    return out;
}
