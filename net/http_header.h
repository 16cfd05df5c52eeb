#pragma once

// xHttpHeader: the head of one HTTP/1.1 message (version, header lines in
// wire order, request target, method code, status code), parsed from and
// built into wire text. No folding, no percent-decoding, no query parsing:
// header lines are kept exactly as they travel ("Name: value") and names are
// matched only when a caller asks for one.

#include <cstdint>
#include <string>
#include <vector>

// Method code shared by heads and the route table. Parsing knows only GET,
// PUT, POST and DELETE; every other method text reads as kHttpPost, so
// kHttpHead and kHttpPatch appear only in heads a program builds itself.
enum HttpMethod : int {
    kHttpGet = 0,
    kHttpPut = 1,
    kHttpPost = 2,
    kHttpDelete = 3,
    kHttpHead = 4,
    kHttpPatch = 5,
};

class xHttpHeader {
  public:
    xHttpHeader() = default;
    virtual ~xHttpHeader() = default;

    // Index of the first line that starts with name + ": ", or -1. Without
    // case_sensitive both sides are compared after ASCII lower-casing.
    int FindHeader(const std::string& name, bool case_sensitive) const;
    // The rest of the first matching line after name + ": ", untrimmed. When
    // absent: false and value is left as it was.
    bool GetHeader(const std::string& name, std::string& value, bool case_sensitive) const;
    // GetHeader read as decimal the way atoi does (leading blanks, optional
    // sign, digits up to the first non-digit, 0 without digits), saturated to
    // the int range. value is untouched when the header is absent.
    bool GetHeaderInt(const std::string& name, int& value, bool case_sensitive) const;
    // The same in 64 bits, for lengths.
    bool GetHeaderInt64(const std::string& name, int64_t& value, bool case_sensitive) const;
    // Removes the first line that matches name case-sensitively (one only).
    void RemoveHeader(const std::string& name);
    // RemoveHeader(name), then appends "name: value" at the end.
    void SetHeader(const std::string& name, const std::string& value);
    void SetHeaderInt(const std::string& name, int value);
    void SetHeaderInt64(const std::string& name, int64_t value);
    // Appends a Content-Type line; an existing one stays.
    void AddContentType(const std::string& type);
    // True only for a Connection value of exactly "Keep-Alive".
    bool IsKeepAlive() const;
    // on: Connection becomes "Keep-Alive"; off: a "Keep-Alive" line is removed
    // (a Connection line with another value stays).
    void SetKeepAlive(bool on);

    int GetStatusCode() const { return status_; }
    void SetStatusCode(int code) { status_ = code; }
    // Reason phrase of this head's status code; "" when the code has none.
    std::string GetStatusText() const;
    static std::string GetStatusText(int code);
    // Fills the process-wide reason-phrase table once; later calls do nothing.
    // Call before the first head is built and before other threads exist.
    static void InitStatusTexts();

    static int ParseMethod(const std::string& text);
    // Text of the method code; "" for codes outside 0..5.
    std::string GetMethodName() const;
    static std::string GetMethodName(int method);
    int GetMethod() const { return method_; }
    void SetMethod(int method) { method_ = method; }

    const std::string& GetUrl() const { return url_; }
    void SetUrl(const std::string& url) { url_ = url; }

    void GetVersion(int& major, int& minor) const {
        major = major_;
        minor = minor_;
    }
    void SetVersion(int major, int minor) {
        major_ = major;
        minor_ = minor;
    }

    const std::vector<std::string>& GetHeaderLines() const { return lines_; }

    // Version 1.1, status 200, no header lines, empty URL; the method stays.
    void Clear();

    // Fill the head from wire text (a whole message may be given; parsing
    // stops at the first empty line). A request head keeps status 400.
    void ParseRequestHead(const std::string& text);
    void ParseResponseHead(const std::string& text);
    void ParseRequestLine(const std::string& line);
    void ParseStatusLine(const std::string& line);

    // First line and every header line, each with CR LF; not the empty line
    // that ends a head.
    std::string BuildRequestHead() const;
    std::string BuildResponseHead() const;

  private:
    int major_ = 1;
    int minor_ = 1;
    std::vector<std::string> lines_;
    std::string url_;
    int method_ = kHttpPost;
    int status_ = 200;
};

// Decimal text read as atoi reads it, saturated to the int64 range.
int64_t parse_decimal_prefix(const std::string& text);
