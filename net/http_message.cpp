/*
 * Keeps a message body beside its head and moves both to and from wire text. Parse fills the
 * header first, because TakeBody judges the bytes after the head by its Content-Length. The body
 * as it travels and its inflated copy are held separately, and a decoding state tells GetBody
 * which one to hand out; installing new body bytes resets that state. A reply may instead draw its
 * body from a source, which then also supplies the announced length.
 */
#include "net/http_message.h"

#include <algorithm>
#include <utility>

#include "foundation/debug_log.h"
#include "net/gzip_coder.h"
#include "net/work_pieces.h"

namespace {

bool is_gzip_encoded(const xHttpHeader& header) {
    std::string encoding;
    return header.GetHeader("Content-Encoding", encoding, false) && encoding == "gzip";
}

}  // namespace

const std::string& xHttpMessage::GetBody(bool* ok) const {
    // Static because a reference to it is returned and must outlive the call.
    static const std::string kEmpty;
    if (ok != nullptr) {
        *ok = true;
    }
    // The state is tested as well as the body because SetInflatedBody leaves body_ empty; an empty
    // body alone does not mean there is nothing decoded.
    if (decoding_ == Decoding::kNone && (body_.empty() || !is_gzip_encoded(header))) {
        return body_;
    }
    if (decoding_ == Decoding::kNone) {
        GzipCoder coder;
        if (coder.Decompress(body_, decoded_, GzipCoder::kGzip, max_decoded_size_)) {
            decoding_ = Decoding::kDone;
        } else {
            debug_log(3, "Failed to decode gzip body of %zu bytes\n", body_.size());
            decoded_.clear();
            // Remembering the failure keeps later calls from decoding the same bytes again.
            decoding_ = Decoding::kFailed;
        }
    }
    if (decoding_ == Decoding::kFailed) {
        if (ok != nullptr) {
            *ok = false;
        }
        return kEmpty;
    }
    return decoded_;
}

void xHttpMessage::SetBody(std::string text) {
    body_ = std::move(text);
    // Counts body_, not text, whose content has just been moved away.
    header.SetHeaderInt64("Content-Length", static_cast<int64_t>(body_.size()));
    decoded_.clear();
    decoding_ = Decoding::kNone;
}

void xHttpMessage::SetReceivedBody(std::string text) {
    body_ = std::move(text);
    decoded_.clear();
    decoding_ = Decoding::kNone;
}

void xHttpMessage::SetInflatedBody(std::string text, bool ok) {
    body_.clear();
    decoded_ = ok ? std::move(text) : std::string();
    decoding_ = ok ? Decoding::kDone : Decoding::kFailed;
}

void xHttpMessage::DropBody() {
    free_in_pieces(body_);
    free_in_pieces(decoded_);
    decoding_ = Decoding::kNone;
}

void xHttpMessage::SetEncodedBody(std::string text, const std::string& accept_encoding) {
    if (accepts_gzip(accept_encoding)) {
        std::string coded;
        GzipCoder coder;
        if (coder.Compress(text, coded, kReplyGzipLevel, GzipCoder::kGzip)) {
            // Set only once coding has succeeded, so the plain fallback is not labelled gzip here.
            // SetBody then announces the coded size, not that of the text.
            header.SetHeader("Content-Encoding", "gzip");
            SetBody(std::move(coded));
            return;
        }
        // A failed coder leaves a truncated stream: send the text plain.
        debug_log(3, "Failed to gzip a body of %zu bytes, sending it uncoded\n", text.size());
    }
    SetBody(std::move(text));
}

void xHttpMessage::TakeBody(const std::string& text, bool keep_without_length) {
    decoded_.clear();
    decoding_ = Decoding::kNone;
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) {
        body_.clear();
        return;
    }
    // Skips the four bytes of the separator. When nothing follows it, end + 4 equals text.size()
    // and the body is empty.
    body_.assign(text, end + 4, std::string::npos);
    // Stays 0 when the header is absent, so the comparison below then accepts only an empty body.
    int64_t declared = 0;
    bool has_length = header.GetHeaderInt64("Content-Length", declared, false);
    if (!has_length && keep_without_length) {
        return;
    }
    // Surplus bytes fail like missing ones: 7 bytes with 5 declared empty the body. Comparing as
    // signed means a negative length matches no body.
    if (static_cast<int64_t>(body_.size()) != declared) {
        debug_log(2, "Got only %lu body bytes (out of %lld declared)\n",
                  static_cast<unsigned long>(body_.size()), static_cast<long long>(declared));
        body_.clear();
    }
}

void xHttpRequest::Parse(const std::string& text) {
    header.ParseRequestHead(text);
    TakeBody(text, false);
}

std::string xHttpRequest::Serialize() {
    std::string out = header.BuildRequestHead();
    out.reserve(out.size() + 2 + body_.size());
    out += "\r\n";
    out += body_;
    return out;
}

void xHttpResponse::Parse(const std::string& text) {
    header.ParseResponseHead(text);
    TakeBody(text, true);
}

std::string xHttpResponse::SerializeHead() {
    // Must come before BuildResponseHead, which copies the header lines into the text.
    header.SetHeaderInt64("Content-Length", source_ != nullptr
                                                ? source_->Size()
                                                : static_cast<int64_t>(body_.size()));
    std::string out = header.BuildResponseHead();
    out += "\r\n";
    return out;
}

std::string xHttpResponse::Serialize() {
    std::string out = SerializeHead();
    if (source_ == nullptr) {
        out += body_;
        return out;
    }
    char buffer[16384];
    // A source of 20000 bytes is read as 16384 and then 3616. The offset advances by the count
    // actually read, so a short read is continued from where it stopped.
    for (int64_t offset = 0; offset < source_->Size();) {
        const size_t want = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(sizeof buffer), source_->Size() - offset));
        const int64_t n = source_->Read(offset, buffer, want);
        if (n <= 0) {
            break;  // the length is announced: the text is short
        }
        out.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return out;
}

void xHttpResponse::SetBodySource(std::unique_ptr<ReplyBodySource> source) {
    body_.clear();
    // clear alone would normally keep the old capacity allocated while the source supplies the
    // body.
    body_.shrink_to_fit();
    source_ = std::move(source);
}
