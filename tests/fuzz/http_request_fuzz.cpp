// The server's request reading on a byte stream as a client sends it: heads
// (found, bounded and parsed), the body framing they declare, chunked bodies
// and gzip bodies (streamed and whole), message after message. The first
// byte sets the size of the pieces the stream arrives in.

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/http_message.h"
#include "net/http_request_reader.h"

namespace {

constexpr int64_t kMaxBody = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t piece = 1 + data[0] % 64;
    std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t pos = 0;
    for (int messages = 0; messages < 16 && pos < stream.size(); ++messages) {
        // The head, delivered piece by piece as a socket would.
        std::string input;
        int64_t head_end = -1;
        while (head_end < 0 && pos < stream.size()) {
            const size_t n = std::min(piece, stream.size() - pos);
            const size_t before = input.size();
            input.append(stream, pos, n);
            pos += n;
            head_end = find_head_end(input, before);
            if (head_end < 0 && static_cast<int64_t>(input.size()) > kMaxRequestHeadSize) {
                return 0;  // answered 431
            }
        }
        if (head_end < 0 || head_end > kMaxRequestHeadSize) {
            return 0;
        }
        xHttpRequest request;
        request.header.ParseRequestHead(input.substr(0, static_cast<size_t>(head_end)));
        const RequestFraming framing = get_request_framing(request.header);
        if (framing.status != 0) {
            return 0;  // answered 400 or 501
        }
        std::string encoding;
        const bool gzip =
            request.header.GetHeader("Content-Encoding", encoding, false) && encoding == "gzip";
        input.erase(0, static_cast<size_t>(head_end));

        // The body, decoded as a streaming route gets it and as a whole one.
        HttpBodyDecoder decoder(framing, kMaxBody, gzip);
        std::string decoded;
        std::string raw;
        HttpBodyDecoder::Status status = decoder.GetStatus();
        const ByteSink sink = [&decoded](const char* bytes, size_t n) {
            decoded.append(bytes, n);
            return decoded.size() <= static_cast<size_t>(kMaxBody);
        };
        while (status == HttpBodyDecoder::Status::kNeedMore) {
            if (input.empty()) {
                if (pos >= stream.size()) {
                    break;
                }
                const size_t n = std::min(piece, stream.size() - pos);
                input.append(stream, pos, n);
                pos += n;
            }
            size_t used = 0;
            status = decoder.Feed(input.data(), input.size(), used, sink);
            if (used > input.size()) {
                __builtin_trap();  // took bytes it was not given
            }
            raw.append(input, 0, used);
            input.erase(0, used);
        }
        if (status != HttpBodyDecoder::Status::kDone) {
            return 0;
        }
        if (framing.kind == RequestFraming::kLength && decoder.BodyBytes() != framing.length) {
            __builtin_trap();  // a length-framed body is exactly its length
        }
        if (!gzip && decoded != raw && framing.kind == RequestFraming::kLength) {
            __builtin_trap();
        }
        if (gzip && framing.kind == RequestFraming::kLength) {
            // Inflated whole, the body must give what the stream gave.
            request.SetMaxDecodedBodySize(static_cast<size_t>(kMaxBody));
            request.SetReceivedBody(raw);
            bool ok = false;
            if (request.GetBody(&ok) != decoded || !ok) {
                __builtin_trap();
            }
        }
        // What was read beyond the body belongs to the next message.
        stream.insert(pos, input);
    }
    return 0;
}
