#pragma once

// xSocket: a TCP stream socket over IPv4, the transport under every TLS
// connection; blocking unless switched (the server's listener and
// connections are not). This file and socket.cpp are the only place that talks to
// the system's socket interface (apart from the TLS transport in
// socket_bio.cpp). Errors are reported as the Windows Sockets codes that the
// log texts of the system use (wsa_error_text), mapped from errno.
//
// An object owns its handle: the destructor closes it, Attach closes a
// different handle held before, Detach gives it up. Sockets are made with
// close-on-exec, and sends never raise SIGPIPE.

#include <string>
#include <vector>

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

// Windows Sockets error codes the system reports.
constexpr int kWsaInterrupted = 10004;
constexpr int kWsaAccessDenied = 10013;
constexpr int kWsaBadAddress = 10014;
constexpr int kWsaInvalidArgument = 10022;
constexpr int kWsaWouldBlock = 10035;
constexpr int kWsaInProgress = 10036;
constexpr int kWsaAlready = 10037;
constexpr int kWsaNotSocket = 10038;
constexpr int kWsaAddressFamily = 10047;
constexpr int kWsaAddressInUse = 10048;
constexpr int kWsaAddressNotAvailable = 10049;
constexpr int kWsaNetworkDown = 10050;
constexpr int kWsaNetworkUnreachable = 10051;
constexpr int kWsaConnectionAborted = 10053;
constexpr int kWsaConnectionReset = 10054;
constexpr int kWsaNoBufferSpace = 10055;
constexpr int kWsaIsConnected = 10056;
constexpr int kWsaNotConnected = 10057;
constexpr int kWsaShutdown = 10058;
constexpr int kWsaTimedOut = 10060;
constexpr int kWsaConnectionRefused = 10061;
constexpr int kWsaHostUnreachable = 10065;
constexpr int kWsaNotInitialised = 10093;
constexpr int kWsaHostNotFound = 11001;

class xSocket {
  public:
    xSocket() = default;
    virtual ~xSocket();
    xSocket(const xSocket&) = delete;
    xSocket& operator=(const xSocket&) = delete;

    // Makes a TCP socket (SO_REUSEADDR set) and binds it to address (null or
    // "" = any local address) and the low 16 bits of port (0 = any). False,
    // with "Failed to create socket\n" at level 2, when the object already
    // holds a socket (which stays) or none can be made; "error binding
    // socket\n" when bind fails; an unresolvable address fails silently.
    bool Create(const char* address, int port);
    bool Listen(int backlog);
    // tries < 1: one blocking accept. Otherwise up to tries non-blocking
    // attempts 100 ms apart. The accepted handle (TCP_NODELAY set) or -1.
    SocketHandle Accept(int tries);
    // One accept on a non-blocking listener: the accepted handle (itself
    // non-blocking with non_blocking) with the peer's dotted address and port,
    // or -1 (would_block set when no connection is waiting, clear when the
    // accept failed).
    SocketHandle AcceptWaiting(std::string& address, int& port, bool& would_block,
                               bool non_blocking = false);
    // Connects to host (dotted address or name). seconds <= 0 blocks;
    // otherwise a connect that is not done within seconds closes the socket.
    bool Connect(const char* host, int port, int seconds);

    void Attach(SocketHandle handle);
    SocketHandle Detach();
    void Close();
    void ShutdownAndClose();
    // Ends the sending direction only (the peer reads the end of stream).
    void ShutdownSend();
    // Receives and discards until the peer closes; the last recv result.
    int Drain();

    bool IsValid() const { return handle_ != kInvalidSocket; }
    SocketHandle GetHandle() const { return handle_; }

    // Readable within ms (negative: no limit); logs the failures.
    bool WaitReadable(int ms);
    bool WaitWritable(int ms);
    bool IsReadable() { return WaitReadable(0); }
    bool IsWritable() { return WaitWritable(0); }
    // 1 when ready within ms (negative: no limit), 0 on time-out, -1 on an
    // invalid socket or a failed poll. Logs nothing.
    int Poll(bool for_write, int ms);

    // One recv when data is waiting: bytes read, 0 when the peer closed, -1
    // when nothing is waiting or recv failed.
    virtual int Read(char* buffer, int length);
    virtual int ReadWithTimeout(char* buffer, int length, int ms);
    // When writable at once: sends until all is sent or a send fails; the
    // count handed to the system. -1 when not writable at once.
    virtual int Write(const char* buffer, int length);
    virtual int WriteWithTimeout(const char* buffer, int length, int ms);

    // Switches the handle between blocking and non-blocking mode.
    bool SetBlocking(bool blocking);
    // Bounds each blocking recv and send (ms <= 0: no bound).
    bool SetIoTimeout(int ms);
    // The same with separate bounds for recv and send. Set on a listening
    // socket, the bounds and TCP_NODELAY (SetNoDelay) carry over to every
    // socket it accepts.
    bool SetTimeouts(int receive_ms, int send_ms);
    bool SetNoDelay();
    // On a listening socket: connections are accepted only once data has
    // arrived on them (or seconds have passed).
    bool SetDeferAccept(int seconds);
    // Reads and discards what has arrived without waiting: true once the
    // peer has closed its side (or the connection failed), false while it
    // may still send.
    bool DiscardArrived();
    // Bytes that have arrived and wait to be read (on the wire: TLS records
    // count whole); -1 when that cannot be told.
    int64_t ArrivedBytes() const;
    // Bytes sent that the peer has not yet acknowledged or that wait in the
    // socket's send queue (SIOCOUTQ); -1 without a socket or on failure.
    int64_t QueuedBytes() const;

    std::string GetPeerAddress() const;
    int GetPeerPort() const;
    std::string GetLocalAddress() const;
    int GetLocalPort() const;
    // The socket's pending error (SO_ERROR) as a Windows Sockets code.
    int GetSocketError() const;
    static std::string GetErrorText(int code);

    // Nothing to start or release on this platform; kept for the callers.
    static bool Startup() { return true; }
    static void Cleanup() {}

  protected:
    SocketHandle handle_ = kInvalidSocket;
};

// Fixed text of a Windows Sockets code; "Error #<code>" for any other.
std::string wsa_error_text(int code);
// The Windows Sockets code of an errno value (the errno itself when it has
// none).
int wsa_code_from_errno(int error);

// Host name and every IPv4 address of the running interfaces, in the order
// the system lists them. Both stay as they were when nothing can be read.
void get_local_addresses(std::vector<std::string>& addresses, std::string& host_name);
// First IPv4 address of a name as dotted text; "" when it does not resolve.
std::string resolve_host_address(const std::string& name);
// Host name of a dotted address; "" for anything else or a failed lookup.
std::string resolve_host_name(const std::string& address);

struct sockaddr_in;
// IPv4 address of host with port in network byte order; false (address
// cleared) when the name does not resolve.
bool resolve_sockaddr(const char* host, int port, sockaddr_in& address);
// Readable within ms (negative: no limit); false for a handle below 1.
bool wait_socket_readable(SocketHandle handle, int ms);
// Without waiting: for each of |handles|, whether its peer has closed or
// reset the connection (or the handle is no open one). |closed| gets one
// entry a handle.
void find_closed_peers(const std::vector<SocketHandle>& handles, std::vector<bool>& closed);

// Handle-level operations for code that must reach a connection it does not
// own (the server's stop). duplicate gives an independent handle of the same
// connection (-1 on failure); shutdown ends both directions of the
// connection for every handle of it, waking blocked readers and writers.
SocketHandle duplicate_socket_handle(SocketHandle handle);
void shutdown_socket_handle(SocketHandle handle);
void close_socket_handle(SocketHandle handle);
