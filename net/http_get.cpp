/*
 * Builds HTTP request texts, sends them over a socket connected directly or through a proxy's
 * CONNECT tunnel, and reads the replies. Get and Post follow the same path: ConnectTo, a request
 * builder, one Write, then ReadReply; with a proxy host set, ConnectTo first goes through
 * OpenTunnel, which uses ReadReply for the proxy's answer as well. A builder refuses bad input by
 * returning an empty string, which the callers test before writing. The object keeps the proxy
 * settings and the callback between requests, so they must be set before the request they are
 * meant for.
 */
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
// ReadReply asks for at most one byte less than this in a single read.
constexpr int kReplyBufferSize = 14336;
// The first byte of a reply may take longer than the gaps between pieces.
constexpr int kFirstByteWaitMs = 30000;
// Stands bare in the Content-type header; in the body it has "--" in front, and the closing
// delimiter has "--" after it as well.
constexpr char kBoundary[] = "Part--123456789";

// A text that cannot end a request line or header line early.
bool is_line_safe(const std::string& text) {
    // The explicit length 3 matters: built from the literal alone, the string would end at the NUL
    // and that byte would not be searched for.
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Used for the method too. A blank would add a field to the request line: host "a b" would give
// "CONNECT a b:80 HTTP/1.1", four fields instead of three.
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

// The strict comparison leaves room for the terminator: a request of 10511 bytes passes, one of
// 10512 becomes the empty string that means refusal.
std::string fits_buffer(std::string request) {
    return request.size() < kRequestBufferSize ? request : std::string();
}

// The number after the first blank of the head's first line; -1 without one.
int status_of_head(const std::string& head) {
    // ReadReply cuts the head before its empty line, so a head of a single line has no CR LF left;
    // line_end is then npos and substr takes the whole text.
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t blank = first.find(' ');
    if (blank == std::string::npos) {
        return -1;
    }
    // For "HTTP/1.1 200 OK" the blank is at 8 and atoi reads "200 OK" up to the next blank, giving
    // 200. Text without digits there gives 0, which ReadReply rejects like any other status that
    // is not 200.
    return std::atoi(first.c_str() + blank + 1);
}

}  // namespace

// Lengths are explicit, so the data may hold NUL bytes. Since an empty pattern is refused, a
// result equal to end can just mean "not found". Example: "\r\n" in the 5 bytes "ab\r\nc" gives 2.
int find_bytes(const char* data, int length, const char* pattern, int pattern_length) {
    if (data == nullptr || pattern == nullptr || length < 0 || pattern_length < 1 ||
        pattern_length > length) {
        return -1;
    }
    const char* end = data + length;
    const char* found = std::search(data, end, pattern, pattern + pattern_length);
    return found == end ? -1 : static_cast<int>(found - data);
}

std::string build_connect_request(const std::string& host, int port, const std::string& user,
                                  const std::string& password) {
    // User and password need no such check, as they enter the request base64-encoded and with line
    // breaks removed.
    if (!is_host_safe(host)) {
        return std::string();
    }
    std::string request = "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.1\r\n";
    // The user name alone decides: with an empty one no credentials go out, even if a password is
    // set. The same encoded text serves both headers.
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
                              const std::string& page, const std::string& extra_header,
                              const std::vector<std::string>& header_lines, bool http10) {
    if (!is_host_safe(host) || !is_host_safe(method) || page.find(' ') != std::string::npos ||
        !is_line_safe(page)) {
        return std::string();
    }
    std::string request;
    // The HTTP/1.0 form leaves out extra_header as well as Host, while header_lines are sent in
    // both forms.
    if (http10) {
        request = method + " " + page + " HTTP/1.0\r\n";
    } else {
        request = method + " " + page + " HTTP/1.1\r\nHost: " + host + "\r\n";
        if (!extra_header.empty()) {
            request += extra_header + "\r\n";
        }
    }
    // Entries must come without a line end, as CR LF is added here; an empty entry would end the
    // head early.
    for (const std::string& line : header_lines) {
        request += line + "\r\n";
    }
    request += "\r\n";
    return fits_buffer(std::move(request));
}

std::string build_post_request(const std::string& host, const std::string& page,
                               const std::string& file_name, const std::string& field_name,
                               const char* data, int length) {
    // A double quote is refused because it would end the quoted name in Content-Disposition. Null
    // data is accepted with length 0 and gives a part without content.
    if (!is_host_safe(host) || page.find(' ') != std::string::npos || !is_line_safe(page) ||
        !is_line_safe(file_name) || !is_line_safe(field_name) ||
        file_name.find('"') != std::string::npos || field_name.find('"') != std::string::npos ||
        length < 0 || (data == nullptr && length > 0)) {
        return std::string();
    }
    // The body is built first because Content-Length must state its full size: delimiters and part
    // headers count along with the data.
    std::string body = std::string("--") + kBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + field_name + "\"; filename=\"" + file_name +
            "\"\r\n";
    body += "Content-Type: application/octet-stream\r\n";
    body += "Content-Transfer-Encoding: binary\r\n";
    body += "\r\n";
    if (length > 0) {
        body.append(data, static_cast<size_t>(length));
    }
    // This CR LF belongs to the delimiter that follows, not to the uploaded data, so a receiver
    // does not count it as content.
    body += "\r\n";
    body += std::string("--") + kBoundary + "--\r\n";

    std::string request = "POST " + page + " HTTP/1.1\r\n";
    request += "Host: " + host + "\r\n";
    request += "Conection: keep-alive\r\n";
    request += std::string("Content-type: multipart/form-data; boundary=") + kBoundary + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    // The cap of fits_buffer is not applied here, so an upload may be larger than the request
    // buffer size.
    return request + body;
}

void CHttpGet::SetProxy(const char* host, int port) {
    proxy_host_ = host != nullptr ? host : "";
    proxy_port_ = port;
}

void CHttpGet::SetProxyAuth(const char* user, const char* password) {
    proxy_user_ = user != nullptr ? user : "";
    proxy_password_ = password != nullptr ? password : "";
}

// The callback gets data back as its last argument. Get calls it with (0, 0) at the start;
// ReadReply then calls it with the declared length and the largest unsigned value when the head
// names a length, and with total 0 and the body size so far after each later read. Post passes no
// callback, so uploads report nothing.
void CHttpGet::SetProgressCallback(HttpProgressCallback callback, void* data) {
    callback_ = callback;
    callback_data_ = data;
}

// Resolves and connects to the proxy, sends the prepared CONNECT text and accepts nothing but
// status 200. The caller supplies the request, so both CONNECT forms share this path.
SocketHandle CHttpGet::OpenTunnel(const char* proxy_host, int proxy_port,
                                  const std::string& request, const std::string& log_text,
                                  std::string& reply_head, std::string& reply_data,
                                  std::vector<std::string>& header_lines) {
    std::string address = resolve_host_address(proxy_host != nullptr ? proxy_host : "");
    if (address.empty()) {
        debug_log(4, "HTTP:: Error: Can't map proxy hostname '%s'\n",
                  proxy_host != nullptr ? proxy_host : "");
        return kInvalidSocket;
    }
    debug_log(4, "HTTP::Connect to proxy [%s:%d]\n", proxy_host, proxy_port);
    xSocket socket;
    if (!socket.Create(nullptr, 0) || !socket.Connect(address.c_str(), proxy_port, 0)) {
        debug_log(4, "HTTP:: Error, connect to proxy failed (%d)\n",
                  socket.IsValid() ? socket.GetSocketError() : 0);
        return kInvalidSocket;
    }
    // Empty means that the builder refused the host or the length.
    if (request.empty()) {
        debug_log(4, "HTTP:: Error: invalid or too long proxy request\n");
        return kInvalidSocket;
    }
    // The text logged is a separate one, since the request itself carries the encoded credentials.
    debug_log(4, "%s", log_text.c_str());
    if (socket.Write(request.data(), static_cast<int>(request.size())) !=
        static_cast<int>(request.size())) {
        debug_log(4, "HTTP:: Error, connect to proxy failed (%d)\n", socket.GetSocketError());
        return kInvalidSocket;
    }
    int status = -1;
    // Reads the head alone: after a 200 the connection belongs to the tunnel, so waiting for a
    // body would hold up the caller, who has to speak first. The socket must also stay open, hence
    // false for close_after.
    if (!ReadReply(socket, reply_head, reply_data, status, false, 700, true, nullptr, nullptr) ||
        status != 200) {
        debug_log(4, "HTTP:: Error: Invalid proxy reply header: %s\n", reply_head.c_str());
        debug_log(4, "HTTP:: Error: Invalid proxy reply data: %s\n", reply_data.c_str());
        return kInvalidSocket;
    }
    debug_log(5, "HTTP:: success, got proxy header reply: %s\n", reply_head.c_str());
    size_t pos = 0;
    while (pos < reply_data.size()) {
        size_t end = reply_data.find("\r\n", pos);
        std::string line = reply_data.substr(pos, end == std::string::npos ? end : end - pos);
        // The prefix is 12 characters long, and dropping the first 4 turns "Set-Cookie: a=1" into
        // "Cookie: a=1", ready to go out as a request header.
        if (line.compare(0, 12, "Set-Cookie: ") == 0) {
            header_lines.push_back(line.substr(4));
        }
        // A last line without CR LF has been looked at above before the loop ends.
        if (end == std::string::npos) {
            break;
        }
        pos = end + 2;
    }
    // Detach takes the handle out of the local socket object, so the connection can outlive this
    // call and pass to the caller.
    return socket.Detach();
}

// Takes all settings as arguments and touches no object, so a tunnel can be opened without a
// CHttpGet. A null host becomes empty text, which build_connect_request refuses.
SocketHandle CHttpGet::ConnectProxy(const char* proxy_host, int proxy_port, const char* proxy_user,
                                    const char* proxy_password, const char* host, int port,
                                    std::string& reply_head, std::string& reply_data,
                                    std::vector<std::string>& header_lines) {
    std::string user = proxy_user != nullptr ? proxy_user : "";
    std::string target = host != nullptr ? host : "";
    std::string request =
        build_connect_request(target, port, user, proxy_password != nullptr ? proxy_password : "");
    std::string log_text =
        "HTTP:: send 'CONNECT " + target + ":" + std::to_string(port) + " HTTP/1.1" +
        (user.empty() ? "' request\n" : " :: Proxy-Authorization: Basic ...' request\n");
    return OpenTunnel(proxy_host, proxy_port, request, log_text, reply_head, reply_data,
                      header_lines);
}

// Leaves socket connected to host's port 80, through the proxy when a proxy host is set and
// directly otherwise. post_style picks the CONNECT form and the wording of the log; on the direct
// path it changes the log alone.
bool CHttpGet::ConnectTo(const char* host, xSocket& socket, std::vector<std::string>& header_lines,
                         bool post_style) {
    std::string target = host != nullptr ? host : "";
    if (!proxy_host_.empty()) {
        SocketHandle tunnel;
        if (post_style) {
            std::string request = build_post_connect_request(target, proxy_user_, proxy_password_);
            std::string log_text =
                "HTTP:: send 'CONNECT " + target + ":80 HTTP/1.1" +
                (proxy_user_.empty() ? "' request\n"
                                     : " :: Proxy-authorization: basic ...' request\n");
            tunnel = OpenTunnel(proxy_host_.c_str(), proxy_port_, request, log_text,
                                proxy_reply_head_, proxy_reply_data_, header_lines);
        } else {
            tunnel = ConnectProxy(proxy_host_.c_str(), proxy_port_, proxy_user_.c_str(),
                                  proxy_password_.c_str(), host, 80, proxy_reply_head_,
                                  proxy_reply_data_, header_lines);
        }
        if (tunnel < 1) {
            return false;
        }
        // From here the caller's socket holds the tunnel, and the request is written to it as if
        // it were connected to the host itself.
        socket.Attach(tunnel);
        return true;
    }
    std::string address = resolve_host_address(target);
    if (address.empty()) {
        debug_log(4,
                  post_style ? "HTTP:: Error: Can't map hostname '%s'\n"
                             : "HTTP Error: Can't map hostname '%s'\n",
                  target.c_str());
        return false;
    }
    debug_log(4, post_style ? "HTTP:: connect to host: %s\n" : "HTTP connect to host: %s\n",
              target.c_str());
    if (!socket.Create(nullptr, 0) || !socket.Connect(address.c_str(), 80, 0)) {
        debug_log(4,
                  post_style ? "HTTP:: Error, connect to host failed (%d)\n"
                             : "HTTP Error, connect to host failed (%d)\n",
                  socket.IsValid() ? socket.GetSocketError() : 0);
        return false;
    }
    return true;
}

bool CHttpGet::Get(const char* host, const char* page, std::string& body,
                   const std::string& extra_header, const char* method, bool http10) {
    debug_log(4, "HTTP::Get address\n");
    proxy_reply_head_.clear();
    proxy_reply_data_.clear();
    if (callback_ != nullptr) {
        callback_(0, 0, callback_data_);
    }
    std::string method_text = method != nullptr ? method : "GET";
    std::string page_text = page != nullptr ? page : "";
    std::vector<std::string> header_lines;
    xSocket socket;
    if (!ConnectTo(host, socket, header_lines, false)) {
        return false;
    }
    debug_log(4, "HTTP:: send request to host (page: %s, method: %s, host: %s, http10: %d)\n",
              page_text.c_str(), method_text.c_str(), host, http10 ? 1 : 0);
    // The comparison is exact, so "get" would not receive this header. Cookie lines gathered from
    // the proxy's answer are already in the list and go out ahead of it.
    if (method_text == "GET") {
        header_lines.push_back("Cache-Control: no-cache");
    }
    std::string request =
        build_get_request(method_text, host, page_text, extra_header, header_lines, http10);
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
    // Closes the socket as well, so each Get uses a connection of its own.
    if (!ReadReply(socket, reply_head_, body, status, true, 700, false, callback_,
                   callback_data_)) {
        debug_log(4, "HTTP:: Error: Invalid host reply: [%s]\n", reply_head_.c_str());
        return false;
    }
    // ReadReply stores the chunked text as it came, so decoding waits until reading has ended. The
    // body has no head in front of it, hence offset 0.
    if (reply_head_.find("Transfer-Encoding: chunked") != std::string::npos) {
        decode_chunked_body(body, 0);
    }
    return true;
}

bool CHttpGet::Post(const char* host, const char* page, const char* file_name,
                    const char* field_name, const char* data, int length) {
    std::vector<std::string> header_lines;
    xSocket socket;
    if (!ConnectTo(host, socket, header_lines, true)) {
        return false;
    }
    debug_log(4, "HTTP:: post request to host\n");
    std::string request =
        build_post_request(host, page != nullptr ? page : "", file_name != nullptr ? file_name : "",
                           field_name != nullptr ? field_name : "", data, length);
    if (request.empty()) {
        debug_log(4, "HTTP:: Error: invalid upload request\n");
        return false;
    }
    if (socket.Write(request.data(), static_cast<int>(request.size())) !=
        static_cast<int>(request.size())) {
        return false;
    }
    // Head and body are local, so an upload leaves the head that GetReplyHead returns unchanged.
    std::string head;
    std::string body;
    int status = -1;
    if (!ReadReply(socket, head, body, status, true, 700, false, nullptr, nullptr)) {
        debug_log(4, "HTTP:: Error: Invalid host reply: %s\n", head.c_str());
        return false;
    }
    return status == 200;
}

// Collects bytes in head until the empty line appears, moves what follows into body and then reads
// on into body. The loop ends when the declared length is reached, no data comes in time, a read
// yields nothing, the status is not 200, or head_only is satisfied.
bool CHttpGet::ReadReply(xSocket& socket, std::string& head, std::string& body, int& status,
                         bool close_after, int wait_ms, bool head_only,
                         HttpProgressCallback callback, void* data) {
    status = -1;
    head.clear();
    body.clear();
    std::string buffer(kReplyBufferSize, '\0');
    bool head_done = false;
    long long declared = -1;
    int received = 0;
    bool ok = true;
    for (bool first = true;; first = false) {
        int wanted = kReplyBufferSize - 1;
        // Stays -1 without a Content-Length, and then silence or the end of the connection ends
        // the body. Example: 20000 declared and 5000 present leave 15000, so up to 14335 are asked
        // for, and after a full read the remaining 665. A declared 0 ends the loop without another
        // wait.
        if (declared >= 0) {
            long long missing = declared - static_cast<long long>(body.size());
            if (missing <= 0) {
                break;
            }
            wanted = static_cast<int>(std::min<long long>(wanted, missing));
        }
        // With wait_ms 700 the first wait may last 30000 ms and later ones 700 ms. Running out of
        // time is no failure in itself; the result depends on whether the head was complete.
        if (socket.Poll(false, first ? std::max(wait_ms, kFirstByteWaitMs) : wait_ms) != 1) {
            break;
        }
        int got = socket.Read(buffer.data(), wanted);
        if (got <= 0) {
            break;
        }
        // Counts the head's bytes too, so the size logged below can exceed that of the body.
        received += got;
        if (head_done) {
            body.append(buffer.data(), static_cast<size_t>(got));
            if (callback != nullptr) {
                callback(0, static_cast<unsigned>(body.size()), data);
            }
            continue;
        }
        size_t before = head.size();
        head.append(buffer.data(), static_cast<size_t>(got));
        // The four bytes may be split between two reads, so the search backs up by three. Example:
        // with 100 bytes held, ending in CR LF CR, and an LF arriving next, it starts at 97 and
        // finds the match there.
        size_t end = head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos) {
            continue;
        }
        // The body must be copied before head is cut, as both come from the same text. The cut
        // also drops the CR LF of the last header line.
        body = head.substr(end + 4);
        head.resize(end);
        head_done = true;
        status = status_of_head(head);
        // Stops without reading the rest, so body then holds just the bytes that arrived together
        // with the head.
        if (status != 200) {
            ok = false;
            break;
        }
        if (head_only) {
            break;
        }
        // Matches this spelling alone. 15 is the length of "Content-Length:", and atoll skips the
        // blank after it.
        size_t length_at = head.find("Content-Length:");
        if (length_at != std::string::npos) {
            declared = std::atoll(head.c_str() + length_at + 15);
            if (callback != nullptr) {
                callback(static_cast<unsigned>(declared), static_cast<unsigned>(-1), data);
            }
        }
    }
    if (ok && !head_only) {
        debug_log(4, "read %d-byte page\n", received);
    }
    // Reached from every exit of the loop, so the socket is closed after a failure too.
    if (close_after) {
        socket.Close();
    }
    // ok starts as true, so head_done is needed to turn a reply that stopped before its empty line
    // into false; status is still -1 then.
    return ok && head_done;
}
