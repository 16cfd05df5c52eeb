#pragma once

// CHttpGet: a small plain-HTTP client (port 80) with an HTTP proxy: GET
// requests, multipart uploads, and CONNECT tunnels with Basic proxy
// authorization. xSSLSocket::Connect opens its tunnels through ConnectProxy.
// Request texts are built by the free functions below, apart from the
// sockets, and are refused (empty) when a host or page would break the
// request line or when they exceed the request buffer of 10511 bytes.

#include <string>
#include <vector>

#include "net/socket.h"

using HttpProgressCallback = void (*)(unsigned total, unsigned done, void* data);

class CHttpGet {
  public:
    CHttpGet() = default;
    CHttpGet(const CHttpGet&) = default;
    CHttpGet& operator=(const CHttpGet&) = default;
    virtual ~CHttpGet() = default;

    void SetProxy(const char* host, int port);
    void SetProxyAuth(const char* user, const char* password);
    void SetProgressCallback(HttpProgressCallback callback, void* data);

    // Nothing to start or release on this platform.
    static bool Startup() { return true; }
    static void Cleanup() {}

    // Connects to the proxy and asks it for a tunnel to host:port. The
    // tunnel's socket handle (owned by the caller), or -1. reply_head and
    // reply_data get the proxy's answer; its "Set-Cookie: " lines are added
    // to header_lines as "Cookie: ..." lines.
    static SocketHandle ConnectProxy(const char* proxy_host, int proxy_port, const char* proxy_user,
                                     const char* proxy_password, const char* host, int port,
                                     std::string& reply_head, std::string& reply_data,
                                     std::vector<std::string>& header_lines);

    // Sends method (null: GET) for page to host:80 and reads the reply
    // (de-chunked) into body. False unless the reply has status 200.
    bool Get(const char* host, const char* page, std::string& body, const std::string& extra_header,
             const char* method = nullptr, bool http10 = false);
    // Uploads data as one multipart/form-data field; true for status 200.
    bool Post(const char* host, const char* page, const char* file_name, const char* field_name,
              const char* data, int length);

    // Reads a reply: the head up to its empty line, then the body up to its
    // Content-Length or until no data comes within wait_ms. status is the
    // code of the first line (-1 until a head is complete). False for an
    // incomplete head or a status other than 200; head_only returns once the
    // head is in (body then holds the bytes that came with it).
    static bool ReadReply(xSocket& socket, std::string& head, std::string& body, int& status,
                          bool close_after, int wait_ms, bool head_only,
                          HttpProgressCallback callback, void* data);

    const std::string& GetReplyHead() const { return reply_head_; }
    const std::string& GetProxyReplyHead() const { return proxy_reply_head_; }

  private:
    static SocketHandle OpenTunnel(const char* proxy_host, int proxy_port,
                                   const std::string& request, const std::string& log_text,
                                   std::string& reply_head, std::string& reply_data,
                                   std::vector<std::string>& header_lines);
    bool ConnectTo(const char* host, xSocket& socket, std::vector<std::string>& header_lines,
                   bool post_style);

    std::string proxy_reply_head_;
    std::string proxy_reply_data_;
    std::string reply_head_;
    std::string proxy_host_;
    int proxy_port_ = -1;
    std::string proxy_user_;
    std::string proxy_password_;
    HttpProgressCallback callback_ = nullptr;
    void* callback_data_ = nullptr;
};

// Offset of the first occurrence of pattern in data, -1 when none.
int find_bytes(const char* data, int length, const char* pattern, int pattern_length);

// The CONNECT request for a tunnel to host:port, with Basic authorization
// (padded base64 of user ":" password) when user is not empty.
std::string build_connect_request(const std::string& host, int port, const std::string& user,
                                  const std::string& password);
// The CONNECT request the upload sends: port 80, lower-case "basic" and
// unpadded base64.
std::string build_post_connect_request(const std::string& host, const std::string& user,
                                       const std::string& password);
// A request head: "<method> <page> HTTP/1.0" (no Host line) or HTTP/1.1 with
// Host and the extra header text, then the header lines and the empty line.
std::string build_get_request(const std::string& method, const std::string& host,
                              const std::string& page, const std::string& extra_header,
                              const std::vector<std::string>& header_lines, bool http10);
// The multipart/form-data upload of one field.
std::string build_post_request(const std::string& host, const std::string& page,
                               const std::string& file_name, const std::string& field_name,
                               const char* data, int length);
