#include "net/http_get.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/base64.h"
#include "foundation/debug_log.h"
#include "net/http_chunked.h"

namespace {

// Requests are built in a buffer of this many bytes, terminator included.
constexpr size_t kRequestBufferSize = 10512;
constexpr int kReplyBufferSize = 14336;
// The first byte of a reply may take longer than the gaps between pieces.
constexpr int kFirstByteWaitMs = 30000;
constexpr char kBoundary[] = "Part--123456789";

// A text that cannot end a request line or header line early.
bool is_line_safe(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool is_host_safe(const std::string& host) {
    return !host.empty() && is_line_safe(host) && host.find(' ') == std::string::npos;
}

std::string basic_credentials(const std::string& user, const std::string& password, bool pad) {
    std::string text = user + ":" + password;
    std::string encoded;
    CBase64().Encode(text.data(), static_cast<int>(text.size()), pad, encoded);
    // The encoder breaks long output into lines; a header value is one line.
    encoded.erase(std::remove_if(encoded.begin(), encoded.end(),
                                 [](char c) { return c == '\r' || c == '\n'; }),
                  encoded.end());
    return encoded;
}

std::string fits_buffer(std::string request) {
    return request.size() < kRequestBufferSize ? request : std::string();
}

// The number after the first blank of the head's first line; -1 without one.
int status_of_head(const std::string& head) {
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t blank = first.find(' ');
    if (blank == std::string::npos) {
        return -1;
    }
    return std::atoi(first.c_str() + blank + 1);
}

}  // namespace

int find_bytes(const char* data, int length, const char* pattern, int patternLength) {
    if (data == nullptr || pattern == nullptr || length < 0 || patternLength < 1 ||
        patternLength > length) {
        return -1;
    }
    const char* end = data + length;
    const char* found = std::search(data, end, pattern, pattern + patternLength);
    return found == end ? -1 : static_cast<int>(found - data);
}

std::string build_connect_request(const std::string& host, int port, const std::string& user,
                                  const std::string& password) {
    if (!is_host_safe(host)) {
        return std::string();
    }
    std::string request = "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.1\r\n";
    if (!user.empty()) {
        std::string credentials = basic_credentials(user, password, true);
        request += "Proxy-Authorization: Basic " + credentials + "\r\n";
        request += "Authorization: Basic " + credentials + "\r\n";
    }
    request += "\r\n";
    return fits_buffer(std::move(request));
}

std::string build_post_connect_request(const std::string& host, const std::string& user,
                                       const std::string& password) {
    if (!is_host_safe(host)) {
        return std::string();
    }
    std::string request = "CONNECT " + host + ":80 HTTP/1.1\r\n";
    if (!user.empty()) {
        std::string credentials = basic_credentials(user, password, false);
        request += "Proxy-authorization: basic " + credentials + "\r\n";
        request += "Authorization: basic " + credentials + "\r\n";
    }
    request += "\r\n";
    return fits_buffer(std::move(request));
}

std::string build_get_request(const std::string& method, const std::string& host,
                              const std::string& page, const std::string& extraHeader,
                              const std::vector<std::string>& headerLines, bool http10) {
    if (!is_host_safe(host) || !is_host_safe(method) || page.find(' ') != std::string::npos ||
        !is_line_safe(page)) {
        return std::string();
    }
    std::string request;
    if (http10) {
        request = method + " " + page + " HTTP/1.0\r\n";
    } else {
        request = method + " " + page + " HTTP/1.1\r\nHost: " + host + "\r\n";
        if (!extraHeader.empty()) {
            request += extraHeader + "\r\n";
        }
    }
    for (const std::string& line : headerLines) {
        request += line + "\r\n";
    }
    request += "\r\n";
    return fits_buffer(std::move(request));
}

std::string build_post_request(const std::string& host, const std::string& page,
                               const std::string& fileName, const std::string& fieldName,
                               const char* data, int length) {
    if (!is_host_safe(host) || page.find(' ') != std::string::npos || !is_line_safe(page) ||
        !is_line_safe(fileName) || !is_line_safe(fieldName) ||
        fileName.find('"') != std::string::npos || fieldName.find('"') != std::string::npos ||
        length < 0 || (data == nullptr && length > 0)) {
        return std::string();
    }
    std::string body = std::string("--") + kBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + fieldName + "\"; filename=\"" + fileName +
            "\"\r\n";
    body += "Content-Type: application/octet-stream\r\n";
    body += "Content-Transfer-Encoding: binary\r\n";
    body += "\r\n";
    if (length > 0) {
        body.append(data, static_cast<size_t>(length));
    }
    body += "\r\n";
    body += std::string("--") + kBoundary + "--\r\n";

    std::string request = "POST " + page + " HTTP/1.1\r\n";
    request += "Host: " + host + "\r\n";
    request += "Conection: keep-alive\r\n";
    request += std::string("Content-type: multipart/form-data; boundary=") + kBoundary + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    return request + body;
}

void CHttpGet::SetProxy(const char* host, int port) {
    proxyHost_ = host != nullptr ? host : "";
    proxyPort_ = port;
}

void CHttpGet::SetProxyAuth(const char* user, const char* password) {
    proxyUser_ = user != nullptr ? user : "";
    proxyPassword_ = password != nullptr ? password : "";
}

void CHttpGet::SetProgressCallback(HttpProgressCallback callback, void* data) {
    callback_ = callback;
    callbackData_ = data;
}

SocketHandle CHttpGet::OpenTunnel(const char* proxyHost, int proxyPort, const std::string& request,
                                  const std::string& logText, std::string& replyHead,
                                  std::string& replyData, std::vector<std::string>& headerLines) {
    std::string address = resolve_host_address(proxyHost != nullptr ? proxyHost : "");
    if (address.empty()) {
        debug_log(4, "HTTP:: Error: Can't map proxy hostname '%s'\n",
                  proxyHost != nullptr ? proxyHost : "");
        return kInvalidSocket;
    }
    debug_log(4, "HTTP::Connect to proxy [%s:%d]\n", proxyHost, proxyPort);
    xSocket socket;
    if (!socket.Create(nullptr, 0) || !socket.Connect(address.c_str(), proxyPort, 0)) {
        debug_log(4, "HTTP:: Error, connect to proxy failed (%d)\n",
                  socket.IsValid() ? socket.GetSocketError() : 0);
        return kInvalidSocket;
    }
    if (request.empty()) {
        debug_log(4, "HTTP:: Error: invalid or too long proxy request\n");
        return kInvalidSocket;
    }
    debug_log(4, "%s", logText.c_str());
    if (socket.Write(request.data(), static_cast<int>(request.size())) !=
        static_cast<int>(request.size())) {
        debug_log(4, "HTTP:: Error, connect to proxy failed (%d)\n", socket.GetSocketError());
        return kInvalidSocket;
    }
    int status = -1;
    if (!ReadReply(socket, replyHead, replyData, status, false, 700, true, nullptr, nullptr) ||
        status != 200) {
        debug_log(4, "HTTP:: Error: Invalid proxy reply header: %s\n", replyHead.c_str());
        debug_log(4, "HTTP:: Error: Invalid proxy reply data: %s\n", replyData.c_str());
        return kInvalidSocket;
    }
    debug_log(5, "HTTP:: success, got proxy header reply: %s\n", replyHead.c_str());
    size_t pos = 0;
    while (pos < replyData.size()) {
        size_t end = replyData.find("\r\n", pos);
        std::string line = replyData.substr(pos, end == std::string::npos ? end : end - pos);
        if (line.compare(0, 12, "Set-Cookie: ") == 0) {
            headerLines.push_back(line.substr(4));
        }
        if (end == std::string::npos) {
            break;
        }
        pos = end + 2;
    }
    return socket.Detach();
}

SocketHandle CHttpGet::ConnectProxy(const char* proxyHost, int proxyPort, const char* proxyUser,
                                    const char* proxyPassword, const char* host, int port,
                                    std::string& replyHead, std::string& replyData,
                                    std::vector<std::string>& headerLines) {
    std::string user = proxyUser != nullptr ? proxyUser : "";
    std::string target = host != nullptr ? host : "";
    std::string request =
        build_connect_request(target, port, user, proxyPassword != nullptr ? proxyPassword : "");
    std::string logText =
        "HTTP:: send 'CONNECT " + target + ":" + std::to_string(port) + " HTTP/1.1" +
        (user.empty() ? "' request\n" : " :: Proxy-Authorization: Basic ...' request\n");
    return OpenTunnel(proxyHost, proxyPort, request, logText, replyHead, replyData, headerLines);
}

bool CHttpGet::ConnectTo(const char* host, xSocket& socket, std::vector<std::string>& headerLines,
                         bool postStyle) {
    std::string target = host != nullptr ? host : "";
    if (!proxyHost_.empty()) {
        SocketHandle tunnel;
        if (postStyle) {
            std::string request = build_post_connect_request(target, proxyUser_, proxyPassword_);
            std::string logText =
                "HTTP:: send 'CONNECT " + target + ":80 HTTP/1.1" +
                (proxyUser_.empty() ? "' request\n"
                                    : " :: Proxy-authorization: basic ...' request\n");
            tunnel = OpenTunnel(proxyHost_.c_str(), proxyPort_, request, logText, proxyReplyHead_,
                                proxyReplyData_, headerLines);
        } else {
            tunnel = ConnectProxy(proxyHost_.c_str(), proxyPort_, proxyUser_.c_str(),
                                  proxyPassword_.c_str(), host, 80, proxyReplyHead_,
                                  proxyReplyData_, headerLines);
        }
        if (tunnel < 1) {
            return false;
        }
        socket.Attach(tunnel);
        return true;
    }
    std::string address = resolve_host_address(target);
    if (address.empty()) {
        debug_log(4,
                  postStyle ? "HTTP:: Error: Can't map hostname '%s'\n"
                            : "HTTP Error: Can't map hostname '%s'\n",
                  target.c_str());
        return false;
    }
    debug_log(4, postStyle ? "HTTP:: connect to host: %s\n" : "HTTP connect to host: %s\n",
              target.c_str());
    if (!socket.Create(nullptr, 0) || !socket.Connect(address.c_str(), 80, 0)) {
        debug_log(4,
                  postStyle ? "HTTP:: Error, connect to host failed (%d)\n"
                            : "HTTP Error, connect to host failed (%d)\n",
                  socket.IsValid() ? socket.GetSocketError() : 0);
        return false;
    }
    return true;
}

bool CHttpGet::Get(const char* host, const char* page, std::string& body,
                   const std::string& extraHeader, const char* method, bool http10) {
    debug_log(4, "HTTP::Get address\n");
    proxyReplyHead_.clear();
    proxyReplyData_.clear();
    if (callback_ != nullptr) {
        callback_(0, 0, callbackData_);
    }
    std::string methodText = method != nullptr ? method : "GET";
    std::string pageText = page != nullptr ? page : "";
    std::vector<std::string> headerLines;
    xSocket socket;
    if (!ConnectTo(host, socket, headerLines, false)) {
        return false;
    }
    debug_log(4, "HTTP:: send request to host (page: %s, method: %s, host: %s, http10: %d)\n",
              pageText.c_str(), methodText.c_str(), host, http10 ? 1 : 0);
    if (methodText == "GET") {
        headerLines.push_back("Cache-Control: no-cache");
    }
    std::string request =
        build_get_request(methodText, host, pageText, extraHeader, headerLines, http10);
    if (request.empty()) {
        debug_log(4, "HTTP:: Error: invalid or too long request\n");
        return false;
    }
    debug_log(4, "HTTP:: send request: [%s]\n", request.c_str());
    if (socket.Write(request.data(), static_cast<int>(request.size())) !=
        static_cast<int>(request.size())) {
        return false;
    }
    debug_log(4, "HTTP:: start receiving\n");
    int status = -1;
    if (!ReadReply(socket, replyHead_, body, status, true, 700, false, callback_, callbackData_)) {
        debug_log(4, "HTTP:: Error: Invalid host reply: [%s]\n", replyHead_.c_str());
        return false;
    }
    if (replyHead_.find("Transfer-Encoding: chunked") != std::string::npos) {
        decode_chunked_body(body, 0);
    }
    return true;
}

bool CHttpGet::Post(const char* host, const char* page, const char* fileName, const char* fieldName,
                    const char* data, int length) {
    std::vector<std::string> headerLines;
    xSocket socket;
    if (!ConnectTo(host, socket, headerLines, true)) {
        return false;
    }
    debug_log(4, "HTTP:: post request to host\n");
    std::string request =
        build_post_request(host, page != nullptr ? page : "", fileName != nullptr ? fileName : "",
                           fieldName != nullptr ? fieldName : "", data, length);
    if (request.empty()) {
        debug_log(4, "HTTP:: Error: invalid upload request\n");
        return false;
    }
    if (socket.Write(request.data(), static_cast<int>(request.size())) !=
        static_cast<int>(request.size())) {
        return false;
    }
    std::string head;
    std::string body;
    int status = -1;
    if (!ReadReply(socket, head, body, status, true, 700, false, nullptr, nullptr)) {
        debug_log(4, "HTTP:: Error: Invalid host reply: %s\n", head.c_str());
        return false;
    }
    return status == 200;
}

bool CHttpGet::ReadReply(xSocket& socket, std::string& head, std::string& body, int& status,
                         bool closeAfter, int waitMs, bool headOnly, HttpProgressCallback callback,
                         void* data) {
    status = -1;
    head.clear();
    body.clear();
    std::string buffer(kReplyBufferSize, '\0');
    bool headDone = false;
    long long declared = -1;
    int received = 0;
    bool ok = true;
    for (bool first = true;; first = false) {
        int wanted = kReplyBufferSize - 1;
        if (declared >= 0) {
            long long missing = declared - static_cast<long long>(body.size());
            if (missing <= 0) {
                break;
            }
            wanted = static_cast<int>(std::min<long long>(wanted, missing));
        }
        if (socket.Poll(false, first ? std::max(waitMs, kFirstByteWaitMs) : waitMs) != 1) {
            break;
        }
        int got = socket.Read(buffer.data(), wanted);
        if (got <= 0) {
            break;
        }
        received += got;
        if (headDone) {
            body.append(buffer.data(), static_cast<size_t>(got));
            if (callback != nullptr) {
                callback(0, static_cast<unsigned>(body.size()), data);
            }
            continue;
        }
        size_t before = head.size();
        head.append(buffer.data(), static_cast<size_t>(got));
        size_t end = head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos) {
            continue;
        }
        body = head.substr(end + 4);
        head.resize(end);
        headDone = true;
        status = status_of_head(head);
        if (status != 200) {
            ok = false;
            break;
        }
        if (headOnly) {
            break;
        }
        size_t lengthAt = head.find("Content-Length:");
        if (lengthAt != std::string::npos) {
            declared = std::atoll(head.c_str() + lengthAt + 15);
            if (callback != nullptr) {
                callback(static_cast<unsigned>(declared), static_cast<unsigned>(-1), data);
            }
        }
    }
    if (ok && !headOnly) {
        debug_log(4, "read %d-byte page\n", received);
    }
    if (closeAfter) {
        socket.Close();
    }
    return ok && headDone;
}
