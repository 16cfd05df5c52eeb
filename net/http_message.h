#pragma once

// HTTP messages: a head (xHttpHeader) and a body, framed by Content-Length
// alone. Requests and replies parse from and serialize to wire text; bodies
// may travel gzip-coded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/http_header.h"

// Largest body that GetBody inflates a gzip-coded body to; beyond it the body
// counts as undecodable, so a small coded body cannot exhaust memory.
constexpr size_t kMaxDecodedBodySize = size_t{1} << 30;
// zlib level of gzip-coded reply bodies.
constexpr int kReplyGzipLevel = 4;

// Whether SetEncodedBody gzip-codes a reply for a request whose
// Accept-Encoding value is accept_encoding: only for exactly "gzip".
inline bool accepts_gzip(const std::string& accept_encoding) {
    return accept_encoding == "gzip";
}

class BodyReservation;
class RequestBodyFile;
class RequestPark;

// A reply body read from elsewhere (a file) while the reply is sent, so it is
// never held whole in memory. Its length is fixed before the head goes out.
class ReplyBodySource {
  public:
    virtual ~ReplyBodySource() = default;
    virtual int64_t Size() const = 0;
    // Copies up to size bytes starting at offset (0 <= offset < Size()) into
    // buffer: the count copied, 0 when the source ended before Size() or -1
    // when reading failed. Either breaks a reply whose length is announced.
    virtual int64_t Read(int64_t offset, char* buffer, size_t size) = 0;
    // The room its file holds in a budget of files, when the file holds its
    // own (shared by every reply that sends from it): each of those replies
    // is paced by its holder's squeeze (body_budget.h). Null for none.
    virtual const BodyReservation* Room() const { return nullptr; }
};

// What a server's check of a JSON body as it arrived found (see
// JsonChecker): kNone when no check ran.
enum class JsonBodyCheck {
    kNone,
    kValid,    // the whole body is one JSON text nested within the limit
    kTooDeep,  // nested deeper than the limit; the body holds what came
               // up to there
    kNotJson,  // no JSON text; the body holds what came up to the fault
};

class xHttpMessage {
  public:
    xHttpMessage() = default;
    virtual ~xHttpMessage() = default;

    // Fill from the wire text of one whole message.
    virtual void Parse(const std::string& text) = 0;
    virtual std::string Serialize() = 0;

    // The body as the handler wants it: with a non-empty body and a
    // Content-Encoding value of exactly "gzip", the inflated body (decoded
    // once and cached); otherwise the body as it travelled. A gzip body that
    // does not inflate completely yields "" and *ok = false, never a partial
    // body; *ok is true otherwise.
    const std::string& GetBody(bool* ok = nullptr) const;
    // The largest size GetBody inflates a gzip body to (at most
    // kMaxDecodedBodySize); a server sets its request size limit here so a
    // small coded body cannot get past it.
    void SetMaxDecodedBodySize(size_t bytes) {
        max_decoded_size_ = bytes < kMaxDecodedBodySize ? bytes : kMaxDecodedBodySize;
    }
    // Body = text and Content-Length its length (the line moves to the end).
    // Pass a large body with std::move: it is kept, not copied.
    void SetBody(std::string text);
    // Body = the bytes a server read for the head already parsed into
    // header (de-chunked when they came chunked); header lines stay as they
    // came.
    void SetReceivedBody(std::string text);
    // The body of a gzip-coded message that a server inflated as it arrived:
    // GetBody returns text without decoding again, or, with ok false (it did
    // not inflate, or beyond the size limit), "" and *ok false.
    void SetInflatedBody(std::string text, bool ok);
    // With accept_encoding exactly "gzip": Content-Encoding "gzip" and the
    // body gzip-coded at level 4. Otherwise SetBody(std::move(text)).
    void SetEncodedBody(std::string text, const std::string& accept_encoding);
    // Frees the body (and its inflated copy): nothing reads it any more. A
    // large one is freed in pieces with a checkpoint between them
    // (net/work_pieces.h): no lock held that another handler may take.
    void DropBody();

    xHttpHeader header;

  protected:
    // Splits off the body after the first CR LF CR LF and checks it against
    // Content-Length; a mismatch empties it. Without a Content-Length line the
    // body must be empty unless keep_without_length is set.
    void TakeBody(const std::string& text, bool keep_without_length);

    std::string body_;

  private:
    enum class Decoding { kNone, kDone, kFailed };
    mutable Decoding decoding_ = Decoding::kNone;
    mutable std::string decoded_;  // cache of the inflated body
    size_t max_decoded_size_ = kMaxDecodedBodySize;
};

// Room in memory for a reply body before it is built (reply_room.h).
class ReplyBuildRoom {
  public:
    virtual ~ReplyBuildRoom() = default;
    // Holds room for a body of bytes from now on: at once or, with wait,
    // after waiting in line for it. False when none came (nothing held).
    virtual bool Take(int64_t bytes, bool wait) = 0;
    // Holds no more than bytes from now on: what making the body held at
    // its peak beyond what is left of it goes back.
    virtual void Keep(int64_t bytes) = 0;
    // The most one request's work may hold (body_budget.h, LargestWork).
    virtual int64_t Largest() const { return INT64_MAX; }
    // Holds room for a file of bytes in the temporary folder that replies
    // send from, in the file's own room (it moves with the file), on the
    // request's principal: at once or, with wait, after waiting in line for
    // it. False when none came (room cleared, when it waited). True, with
    // nothing held, where the server keeps no such room.
    virtual bool TakeFileRoom(BodyReservation& room, int64_t bytes, bool wait) {
        (void)room;
        (void)bytes;
        (void)wait;
        return true;
    }
};

class xHttpRequest : public xHttpMessage {
  public:
    // A request head (status kept at 400); the body must match Content-Length.
    void Parse(const std::string& text) override;
    // Request head, CR LF, body; Content-Length only when a body was set.
    std::string Serialize() override;

    // The body of a route that takes it as a file (kRouteStreamsBody),
    // written whole by the server; null otherwise. Not owned: it lives as
    // long as the request.
    RequestBodyFile* GetBodyFile() const { return body_file_; }
    void SetBodyFile(RequestBodyFile* file) { body_file_ = file; }

    // How the handler waits for what another request holds without its
    // worker (request_park.h); null where it cannot, and then waits in place.
    // Not owned: the server's, for the request's life.
    RequestPark* GetPark() const { return park_; }
    void SetPark(RequestPark* park) { park_ = park; }

    // A handler about to build a reply body of about bytes takes room for it
    // first; with wait it waits for it (without its worker's token). False
    // when none came: the handler answers 503. True where the server keeps
    // no such room. Not owned: the server's, for the handler's run.
    bool TakeReplyRoom(int64_t bytes, bool wait) const {
        return build_room_ == nullptr || build_room_->Take(bytes, wait);
    }
    // The most one request's work may hold in memory: work that needs more
    // can never have its room.
    int64_t LargestWork() const {
        return build_room_ == nullptr ? INT64_MAX : build_room_->Largest();
    }
    // The handler holds no more than bytes for the reply from now on (its
    // text is made; what making it held beyond goes back to the others).
    void KeepReplyRoom(int64_t bytes) const {
        if (build_room_ != nullptr) {
            build_room_->Keep(bytes);
        }
    }
    // The same for a file in the temporary folder that the reply sends from
    // (ReplyBuildRoom::TakeFileRoom); a handler never waits holding a
    // document's lease.
    bool TakeReplyFileRoom(BodyReservation& room, int64_t bytes, bool wait) const {
        return build_room_ == nullptr || build_room_->TakeFileRoom(room, bytes, wait);
    }
    void SetReplyBuildRoom(ReplyBuildRoom* room) { build_room_ = room; }

    // Set by a server that checked the (decoded) body as JSON on arrival.
    JsonBodyCheck GetJsonCheck() const { return json_check_; }
    void SetJsonCheck(JsonBodyCheck check) { json_check_ = check; }

    // The handler of a route that may run on the loop that read it
    // (kRouteLoopFirst) runs there: it must answer at once from what is in
    // memory, and passes the request on to the workers (where it runs
    // afresh) when it would load, read a file or database, or work long.
    bool OnLoop() const { return on_loop_; }
    void SetOnLoop(bool on_loop) { on_loop_ = on_loop; }
    // The handler passes the request on: it returns at once, and its
    // answer is dropped. A word to the server, not a change of the request
    // (so a handler holding it read-only may say it).
    void PassToWorker() const { passed_ = true; }
    bool Passed() const { return passed_; }
    void ClearPassed() { passed_ = false; }

  private:
    RequestBodyFile* body_file_ = nullptr;
    RequestPark* park_ = nullptr;
    ReplyBuildRoom* build_room_ = nullptr;
    bool on_loop_ = false;
    mutable bool passed_ = false;
    JsonBodyCheck json_check_ = JsonBodyCheck::kNone;
};

class xHttpResponse : public xHttpMessage {
  public:
    // A reply head; a body without Content-Length is kept as it came.
    void Parse(const std::string& text) override;
    // Sets Content-Length (always the last header line), then head, CR LF,
    // body (a body source is read whole: for tests and small sources).
    std::string Serialize() override;
    // Sets Content-Length as Serialize does and gives the head with its
    // empty line; the body (ReleaseBody or TakeBodySource) is sent after it
    // as it is, uncopied.
    std::string SerializeHead();

    // Hands the text body over (for the sender), leaving it empty.
    std::string ReleaseBody() { return std::move(body_); }

    // The body comes from source (its Size() is the Content-Length); a
    // string body is dropped. Content-Encoding, if any, is the caller's.
    void SetBodySource(std::unique_ptr<ReplyBodySource> source);
    ReplyBodySource* GetBodySource() const { return source_.get(); }
    std::shared_ptr<ReplyBodySource> TakeBodySource() { return std::move(source_); }

  private:
    // Shared by copies of the reply: a source reads by offset, keeping no
    // position of its own.
    std::shared_ptr<ReplyBodySource> source_;
};
