// The byte-stream chain: each stage on its own terms, and whole chains end
// to end, checked against Python's zlib and the cipher on its own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "document/io/blowfish.h"
#include "document/io/io_layer_enc.h"
#include "document/io/io_layer_file64.h"
#include "document/io/io_layer_redirect.h"
#include "document/io/io_layer_string.h"
#include "document/io/io_layer_zlib.h"
#include "document/io/io_process.h"
#include "tests/support/test_support.h"

namespace {

// Text that compresses, with some noise and zero bytes.
std::string sample(size_t size, unsigned seed = 7) {
    // The standard fixes the output of mt19937 for a given seed, so the same size and seed give
    // the same bytes again. The Python comparison relies on this: it builds its data anew in the
    // second loop instead of keeping it from the first.
    std::mt19937 random(seed);
    std::string data;
    data.reserve(size);
    const char* words[] = {"note ", "<b>", "text ", "</b>", "\n", "&amp;", "\0", "\xc3\xa9"};
    while (data.size() < size) {
        if (random() % 16 == 0) {
            data += static_cast<char>(random() & 0xff);
        } else {
            // The word "\0" looks like an empty C string, so strlen gives 0 for it. Taking a
            // length of 1 in that case puts a real zero byte into the data; without it this word
            // would add nothing.
            const char* w = words[random() % 8];
            data.append(w, *w ? std::strlen(w) : 1);
        }
    }
    // The last word may reach past the wanted size, so the tail is cut off. The cut can fall
    // inside a tag or between the two bytes of "\xc3\xa9", which does not matter to byte streams.
    // For size 0 the loop is skipped and the result is empty.
    data.resize(size);
    return data;
}

// Runs a Python snippet that maps the bytes of file "in" to file "out".
std::string python(const qbtest::TempDir& dir, const std::string& code, const std::string& input) {
    qbtest::write_file(dir.File("in"), input);
    // The output of an earlier call in the same directory is removed first, so that a script which
    // fails before writing cannot pass with old results.
    std::remove(dir.File("out").c_str());
    // The snippet finds its input in src and has to leave a bytes object in dst, which the closing
    // line writes out. It is placed at the top level of the script, so its own lines must not be
    // indented.
    std::string script = "import sys,zlib\nsrc=open(sys.argv[1],'rb').read()\n" + code +
                         "\nopen(sys.argv[2],'wb').write(dst)\n";
    qbtest::write_file(dir.File("script.py"), script);
    std::string output = qbtest::run_command("python3 " + dir.File("script.py") + " " +
                                             dir.File("in") + " " + dir.File("out"));
    // A script that works prints nothing, so text coming back from the command is taken as an
    // error message and shown in the failure.
    EXPECT_TRUE(output.empty()) << output;
    return qbtest::read_file(dir.File("out"));
}

// Records what reaches it: each Process length, the bytes, Finalize calls.
class RecordingLayer : public IOLayerBase {
  public:
    char* GetBuffer() override { return nullptr; }
    int Process(char* data, int length) override {
        // The lengths are kept apart from the bytes because a test may care where the stream was
        // cut, not just what it held. Returning the full length tells the layer before that
        // everything was taken.
        calls.push_back(length);
        bytes.append(data, static_cast<size_t>(length));
        return length;
    }
    int Finalize() override {
        ++finalized;
        return 0;
    }
    std::vector<int> calls;
    std::string bytes;
    int finalized = 0;
};

// The callback for IOLayerRedirect: user_data has to point to a std::string that lives as long as
// the chain uses it. It returns true throughout, so this end of a chain does not refuse bytes.
bool collect(const char* data, int length, void* user_data) {
    static_cast<std::string*>(user_data)->append(data, static_cast<size_t>(length));
    return true;
}

// Writes `data` through Zlib -> String in pieces of `piece` bytes.
std::string deflate_chain(const std::string& data, size_t piece) {
    // The piece must be greater than 0, or the loop would not advance. With 300000 bytes and
    // pieces of 65536 there are five writes, the last of 37856 bytes. Empty data gives no write at
    // all, and the whole stream then comes from Finalize.
    IOProcess chain(IOProcess::kModeWrite);
    auto* zlib = chain.Push(std::make_unique<IOLayerZlib>(true));
    auto* sink = chain.Push(std::make_unique<IOLayerString>());
    for (size_t at = 0; at < data.size(); at += piece) {
        // The expected result is 0 although the bytes were accepted: behind a compressing layer
        // the return value does not tell how much was taken. The totals checked further down do
        // that.
        EXPECT_EQ(
            chain.Write(data.data() + at, static_cast<int>(std::min(piece, data.size() - at))), 0);
    }
    chain.Finalize();
    EXPECT_FALSE(chain.HasFailed());
    // The counters are compared after Finalize, since the end of the stream is written there, and
    // before TakeString, which moves the text out of the sink being measured.
    EXPECT_EQ(zlib->GetTotalOut(), static_cast<int64_t>(sink->GetString().size()));
    EXPECT_EQ(zlib->GetTotalIn(), static_cast<int64_t>(data.size()));
    return sink->TakeString();
}

// What a test needs to know after the chain is gone. The flags differ: failed belongs to the whole
// chain, ended to the zlib layer, so a truncated stream shows failed without ended.
struct InflateResult {
    std::string text;
    bool failed = false;
    bool ended = false;
    int64_t total_in = 0;
};

// Reads `stream` through String -> Zlib -> Redirect in chunks of `chunk`.
InflateResult inflate_chain(const std::string& stream, int chunk, bool header = true,
                            int64_t limit = -1) {
    // The redirect gets the address of result.text, so result is declared before the chain and
    // outlives it. The limit is set before the first Process call; the default of -1 means there
    // is none.
    InflateResult result;
    IOProcess chain(IOProcess::kModeRead);
    auto* source = chain.Push(std::make_unique<IOLayerString>());
    source->SetString(stream);
    auto* zlib = chain.Push(std::make_unique<IOLayerZlib>(header));
    zlib->SetInputLimit(limit);
    chain.Push(std::make_unique<IOLayerRedirect>(collect, &result.text));
    std::vector<char> buffer(static_cast<size_t>(chunk) + 8);
    // Starting with true makes the loop call Process at least once, also for an empty stream.
    // Process clears the flag when the source has nothing more to give, and that ends the loop.
    bool produced = true;
    while (produced) {
        chain.Process(buffer.data(), chunk, produced);
    }
    chain.Finalize();
    // The flags and the counter are copied out after Finalize and while the chain still exists,
    // because zlib points to a layer the chain owns.
    result.failed = chain.HasFailed();
    result.ended = zlib->IsStreamEnded();
    result.total_in = zlib->GetTotalIn();
    return result;
}

}  // namespace

TEST(IOLayerZlib, AgreesWithPythonZlibBothWays) {
    // One Python run does all of Python's side: it inflates every "*.ours"
    // file into "*.back", and deflates every "*.plain" file with the zlib
    // header ("*.py") and as raw deflate data ("*.raw").
    qbtest::TempDir dir;
    const std::vector<size_t> sizes = {0, 1, 5000, 300000};
    const std::vector<size_t> pieces = {1, 1000, 65536};
    for (size_t size : sizes) {
        const std::string data = sample(size);
        qbtest::write_file(dir.File(std::to_string(size) + ".plain"), data);
        for (size_t piece : pieces) {
            // One byte at a time would mean 300000 separate writes for the largest size, so that
            // pair is left out. The loop that reads the results back must skip the same pair, or
            // it would look for a file that was not made.
            if (size > 5000 && piece == 1) {
                continue;
            }
            const std::string stream = deflate_chain(data, piece);
            // This has to stop the test, not just record a failure, because the next line reads
            // the first byte. Even empty data makes a stream of more than two bytes.
            ASSERT_GE(stream.size(), 2u);
            EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x78) << "zlib header";
            qbtest::write_file(
                dir.File(std::to_string(size) + "_" + std::to_string(piece) + ".ours"), stream);
        }
    }
    // The slices cut off the endings: ".ours" has 5 characters and ".plain" has 6, so
    // "5000_1000.ours" becomes "5000_1000.back". The window size of -15 tells zlib to leave out
    // header and checksum, which is the form read back below with header set to false.
    const std::string script =
        "import glob,sys,zlib\n"
        "for f in glob.glob(sys.argv[1]+'/*.ours'):\n"
        "  open(f[:-5]+'.back','wb').write(zlib.decompress(open(f,'rb').read()))\n"
        "for f in glob.glob(sys.argv[1]+'/*.plain'):\n"
        "  d=open(f,'rb').read()\n"
        "  open(f[:-6]+'.py','wb').write(zlib.compress(d,9))\n"
        "  c=zlib.compressobj(6,zlib.DEFLATED,-15)\n"
        "  open(f[:-6]+'.raw','wb').write(c.compress(d)+c.flush())\n";
    qbtest::write_file(dir.File("zlib.py"), script);
    EXPECT_EQ(qbtest::run_command("python3 " + dir.File("zlib.py") + " " + dir.path()), "");

    for (size_t size : sizes) {
        const std::string data = sample(size);
        const std::string name = std::to_string(size);
        for (size_t piece : pieces) {
            if (size > 5000 && piece == 1) {
                continue;
            }
            EXPECT_EQ(qbtest::read_file(dir.File(name + "_" + std::to_string(piece) + ".back")),
                      data)
                << size << "/" << piece;
        }
        const std::string from_python = qbtest::read_file(dir.File(name + ".py"));
        // Python's compressed form of empty data still has a header and an end, so an empty string
        // here means that the file was not written, whatever the size.
        ASSERT_FALSE(from_python.empty());
        // Chunks of one byte split the zlib header and the closing checksum over several calls, so
        // the layer has to keep inflate's state between them. 10000 is more than the whole stream
        // for the small sizes.
        for (int chunk : {1, 1024, 10000}) {
            if (size > 5000 && chunk == 1) {
                continue;
            }
            InflateResult r = inflate_chain(from_python, chunk);
            EXPECT_EQ(r.text, data) << size << "/" << chunk;
            EXPECT_TRUE(r.ended);
            EXPECT_FALSE(r.failed);
        }
        InflateResult r = inflate_chain(qbtest::read_file(dir.File(name + ".raw")), 1024, false);
        EXPECT_EQ(r.text, data);
        EXPECT_TRUE(r.ended);
        EXPECT_FALSE(r.failed);
    }
}

TEST(IOLayerZlib, EndOfStreamAndInputLimit) {
    qbtest::LogCapture log(4);
    const std::string data = sample(20000);
    const std::string stream = deflate_chain(data, 4096);
    // The 37 extra bytes stand for padding or other data that follows a stream in a file. They are
    // not a valid continuation, so treating them as compressed input would show as an error.
    const std::string trailing = stream + std::string(37, '\x55');

    // Bytes after the stream: ignored once the stream ended, no failure.
    InflateResult r = inflate_chain(trailing, 1024);
    EXPECT_EQ(r.text, data);
    EXPECT_FALSE(r.failed);

    // The limit at the stream's length keeps them from inflate altogether.
    r = inflate_chain(trailing, 1024, true, static_cast<int64_t>(stream.size()));
    EXPECT_EQ(r.text, data);
    EXPECT_FALSE(r.failed);
    // The count stops at the stream's own length: the 37 bytes behind it were held back by the
    // limit and are not part of it.
    EXPECT_EQ(r.total_in, static_cast<int64_t>(stream.size()));
    EXPECT_TRUE(log.Contains("IOLayerZlib::Process Reached end of stream!"));

    // A limit of 0 takes nothing: the stream never ends, which is a failure.
    r = inflate_chain(stream, 1024, true, 0);
    EXPECT_TRUE(r.text.empty());
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.ended);

    // After the end, Process does nothing and answers -1.
    IOProcess chain(IOProcess::kModeRead);
    auto* zlib = chain.Push(std::make_unique<IOLayerZlib>(true));
    auto* sink = chain.Push(std::make_unique<RecordingLayer>());
    std::string copy = trailing;
    // The layer is called directly, so the result is its own and not one the chain has worked out.
    // The single call holds the whole stream and its trailing bytes; 0 means success here, not
    // that no bytes were produced.
    EXPECT_EQ(zlib->Process(copy.data(), static_cast<int>(copy.size())), 0);
    EXPECT_TRUE(zlib->IsStreamEnded());
    // The size is noted first so that the refused call can be shown to pass nothing on, in
    // addition to its answer of -1.
    const size_t before = sink->bytes.size();
    EXPECT_EQ(zlib->Process(copy.data(), 10), -1);
    EXPECT_EQ(sink->bytes.size(), before);
    EXPECT_EQ(zlib->GetTotalOut(), static_cast<int64_t>(sink->bytes.size()));
}

// The output limit is checked at every inflated step: a stream that claims
// more is stopped with nothing passed on beyond the limit, however much it
// claims; one that stays within it inflates whole.
TEST(IOLayerZlib, OutputLimitStopsInflatingAtTheLimit) {
    qbtest::LogCapture log(3);
    const std::string data = sample(300000);
    const std::string stream = deflate_chain(data, 4096);
    const int64_t size = static_cast<int64_t>(data.size());
    const struct {
        int64_t limit;
        bool whole;
    } cases[] = {
        {-1, true},        {size, true},      {size + 1, true},
        {size - 1, false}, {size / 2, false}, {IOLayerZlib::kBufferSize, false},
        {1, false},        {0, false},
    };
    // The values sit on both sides of the border: a limit equal to the size still lets the data
    // through, one byte less does not. So the limit is the largest output allowed, and -1 turns
    // the check off.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        IOProcess chain(IOProcess::kModeRead);
        auto* source = chain.Push(std::make_unique<IOLayerString>());
        source->SetString(stream);
        auto* zlib = chain.Push(std::make_unique<IOLayerZlib>(true));
        zlib->SetOutputLimit(c.limit);
        auto* sink = chain.Push(std::make_unique<RecordingLayer>());
        std::vector<char> buffer(1024 + 8);
        for (bool more = true; more;) {
            chain.Process(buffer.data(), 1024, more);
        }
        chain.Finalize();
        EXPECT_EQ(zlib->IsOutputLimitReached(), !c.whole);
        EXPECT_EQ(chain.HasFailed(), !c.whole);
        if (c.whole) {
            EXPECT_EQ(sink->bytes, data);
        } else {
            // How much arrives before the stop is left open, since output moves on in steps. Fixed
            // are the upper bound and that the bytes are an unchanged beginning of the data. With
            // a limit of 0 the sink must therefore stay empty.
            EXPECT_LE(static_cast<int64_t>(sink->bytes.size()), c.limit);
            EXPECT_EQ(sink->bytes, data.substr(0, sink->bytes.size()));
        }
        EXPECT_EQ(zlib->GetTotalOut(), static_cast<int64_t>(sink->bytes.size()));
    }
    // The number in this message is the limit that was passed, so it comes from the last case in
    // the table.
    EXPECT_TRUE(log.Contains("inflates to more than 0 bytes: stopped"));

    // 256 MiB of zeros in a stream of about 256 KiB: the limit stops it
    // after one step, without inflating the rest.
    IOProcess deflater(IOProcess::kModeWrite);
    deflater.Push(std::make_unique<IOLayerZlib>(true));
    auto* bomb = deflater.Push(std::make_unique<IOLayerString>());
    const std::string zeros(1 << 20, '\0');
    for (int i = 0; i < 256; ++i) {
        deflater.Write(zeros.data(), static_cast<int>(zeros.size()));
    }
    deflater.Finalize();
    const std::string bomb_stream = bomb->TakeString();
    // This makes sure the stream is really small against its 256 MiB of content. If it were not,
    // the checks below would say little about stopping early.
    ASSERT_LT(bomb_stream.size(), 1u << 20);
    IOProcess chain(IOProcess::kModeRead);
    auto* source = chain.Push(std::make_unique<IOLayerString>());
    source->SetString(bomb_stream);
    auto* zlib = chain.Push(std::make_unique<IOLayerZlib>(true));
    zlib->SetOutputLimit(1 << 20);
    auto* sink = chain.Push(std::make_unique<RecordingLayer>());
    std::vector<char> buffer(1024 + 8);
    for (bool more = true; more;) {
        chain.Process(buffer.data(), 1024, more);
    }
    chain.Finalize();
    EXPECT_TRUE(zlib->IsOutputLimitReached());
    EXPECT_LE(sink->bytes.size(), 1u << 20);
    // Inflating stopped where the limit was passed: the input after that
    // was not inflated (Process answered -1 for it).
    EXPECT_LT(zlib->GetTotalIn(), static_cast<int64_t>(bomb_stream.size()) / 4);
}

// The output bound follows the compressed bytes inflate consumed: bytes
// after the end of the stream are never consumed and buy nothing, so 8 MiB
// of zeros in a stream of a few KiB, followed by 1 MiB of padding, stops at
// ratio x consumed + allowance, and what was passed on stays within it. A
// stream within the bound inflates whole.
TEST(IOLayerZlib, OutputBoundGrowsWithTheCompressedBytesConsumed) {
    qbtest::LogCapture log(3);
    constexpr int64_t kRatio = 64;
    constexpr int64_t kAllowance = 64 << 10;
    // For 1000 consumed bytes this allows 64 x 1000 + 65536 = 129536 bytes of output. The
    // allowance lets short streams with a high ratio through, where the ratio alone would be too
    // strict.
    auto bound = [](int64_t consumed) { return kRatio * consumed + kAllowance; };
    const std::string zeros(8 << 20, '\0');
    const std::string bomb = deflate_chain(zeros, 1 << 20);
    // Even with the whole bomb consumed, the bound has to stay below 8 MiB; otherwise the bomb
    // would be allowed and the refused cases would test nothing. If the padding counted too, 64 x
    // 1 MiB = 64 MiB would be allowed and the bomb would pass.
    ASSERT_LT(static_cast<int64_t>(bomb.size()) * kRatio + kAllowance,
              static_cast<int64_t>(zeros.size()));
    const std::string ordinary = sample(300000);
    const struct {
        const char* label;
        std::string stream;
        std::string data;  // empty: refused
    } cases[] = {
        {"padded bomb", bomb + std::string(1 << 20, '\0'), ""},
        {"bomb", bomb, ""},
        {"ordinary text", deflate_chain(ordinary, 4096), ordinary},
        {"ordinary text, padded", deflate_chain(ordinary, 4096) + std::string(1 << 20, '\0'),
         ordinary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        IOProcess chain(IOProcess::kModeRead);
        auto* source = chain.Push(std::make_unique<IOLayerString>());
        source->SetString(c.stream);
        auto* zlib = chain.Push(std::make_unique<IOLayerZlib>(true));
        zlib->SetOutputBound(bound);
        auto* sink = chain.Push(std::make_unique<RecordingLayer>());
        // A chunk of 64 KiB is larger than the whole bomb, so the first call brings the bomb and
        // much of its padding together. The bytes handed in are therefore no substitute for the
        // bytes consumed.
        std::vector<char> buffer(64 * 1024 + 8);
        // The loop also stops when the layer reports a result other than 0, so that the remaining
        // input need not be fed to a layer that is done.
        for (bool more = true; more && zlib->GetZlibResult() == 0;) {
            chain.Process(buffer.data(), 64 * 1024, more);
        }
        chain.Finalize();
        if (c.data.empty()) {
            EXPECT_TRUE(zlib->IsOutputLimitReached());
            // The size of the bare bomb is the upper limit for the padded case as well, which
            // shows that no padding byte was counted. The next check ties the reported limit to
            // the bound at exactly that count.
            EXPECT_LE(zlib->GetConsumedAtLimit(), static_cast<int64_t>(bomb.size()));
            EXPECT_EQ(zlib->GetLimitReached(), bound(zlib->GetConsumedAtLimit()));
            EXPECT_LE(static_cast<int64_t>(sink->bytes.size()), zlib->GetLimitReached());
            EXPECT_EQ(sink->bytes, zeros.substr(0, sink->bytes.size()));
        } else {
            EXPECT_FALSE(zlib->IsOutputLimitReached());
            EXPECT_FALSE(chain.HasFailed());
            EXPECT_EQ(sink->bytes, c.data);
        }
    }
}

TEST(IOLayerZlib, BrokenAndTruncatedStreamsAreFailures) {
    qbtest::LogCapture log(4);
    const std::string data = sample(50000);
    const std::string stream = deflate_chain(data, 4096);

    // Half a stream contains nothing that is wrong in itself, so the failure has to come from the
    // missing end. The text inflated up to there may still have been passed on, which is why it is
    // compared by length and not expected to be empty.
    InflateResult r = inflate_chain(stream.substr(0, stream.size() / 2), 1024);
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.ended);
    EXPECT_LT(r.text.size(), data.size());

    std::string broken = stream;
    // The two header bytes, read as one big-endian number, must be a multiple of 31. For example
    // 0x789c is 30876 = 31 x 996; flipping the lowest bit changes the number by one and breaks
    // that, so inflate refuses the stream before giving any text.
    broken[1] = static_cast<char>(broken[1] ^ 0x01);  // header check fails
    r = inflate_chain(broken, 1024);
    EXPECT_TRUE(r.failed);
    EXPECT_TRUE(r.text.empty());
    EXPECT_TRUE(log.Contains("Zlib error: "));

    // Garbage in the middle of the data: an error or a stream that never ends.
    broken = stream;
    // The factor 131 is odd, so the 64 bytes written are all different from each other and do not
    // form a run that might pass as ordinary data.
    for (size_t i = stream.size() / 3; i < stream.size() / 3 + 64; ++i) {
        broken[i] = static_cast<char>(i * 131);
    }
    r = inflate_chain(broken, 1024);
    // Where the damage shows depends on the stream, so either sign is accepted: a failure, or text
    // that differs from the data.
    EXPECT_TRUE(r.failed || r.text != data);
}

TEST(IOLayerZlib, NothingWrittenStillMakesACompleteStream) {
    qbtest::TempDir dir;
    // With empty data there is no Write call, so header, empty content and checksum all have to be
    // made by Finalize.
    const std::string stream = deflate_chain("", 1);
    // zlib.decompress refuses a stream without its end.
    EXPECT_EQ(python(dir, "dst=b'ok' if zlib.decompress(src) == b'' else b''", stream), "ok");
}

TEST(IOLayerEnc, GathersWholeBuffersAndPadsTheRest) {
    constexpr int kBuffer = IOLayerEnc::kBufferSize;
    // The totals cover one full buffer with one byte left, two full buffers with nothing left,
    // less than one buffer, and nothing at all.
    for (int total : {kBuffer + 1, 2 * kBuffer, 5, 0}) {
        IOProcess chain(IOProcess::kModeWrite);
        auto* enc = chain.Push(std::make_unique<IOLayerEnc>());
        enc->SetPassword("password");
        auto* sink = chain.Push(std::make_unique<RecordingLayer>());
        const std::string data = sample(static_cast<size_t>(total), 3);
        int result = chain.Write(data.data(), total);
        const size_t whole = static_cast<size_t>(total / kBuffer);
        // Checked before Finalize: so far just full buffers may have moved on. For kBuffer + 1
        // bytes that is one call of kBuffer, with the last byte still held back.
        EXPECT_EQ(sink->calls, std::vector<int>(whole, kBuffer)) << total;
        // The result counts what reached the next layer, not what was accepted, so a Write of 5
        // bytes answers 0 without being an error.
        EXPECT_EQ(result, static_cast<int>(whole) * kBuffer);
        chain.Finalize();
        const int rest = total % kBuffer;
        if (rest) {
            ASSERT_EQ(sink->calls.size(), whole + 1);
            // The rest leaves as one more call, lengthened to what the cipher puts out for it.
            // When nothing is left, Finalize must not add an empty call or a block of padding.
            EXPECT_EQ(sink->calls.back(), Blowfish::GetOutputLength(rest));
        } else {
            EXPECT_EQ(sink->calls.size(), whole);
        }
        EXPECT_EQ(sink->finalized, 1);

        // The cipher on its own gives the same bytes.
        std::string expected =
            data + std::string(static_cast<size_t>(Blowfish::GetOutputLength(total) - total), '\0');
        // The expected bytes are enciphered in place and in a single call, while the layer works
        // buffer by buffer. Equal results show that cutting the data into buffers leaves no trace
        // in the output.
        Blowfish bf;
        bf.Initialize(reinterpret_cast<const unsigned char*>("password"), 8);
        auto* bytes = reinterpret_cast<unsigned char*>(expected.data());
        bf.Encrypt(bytes, bytes, static_cast<int>(expected.size()));
        // The bytes are compared as hex so that a mismatch can be read in the test output.
        EXPECT_EQ(qbtest::to_hex(sink->bytes), qbtest::to_hex(expected)) << total;
    }
}

TEST(IOChain, EncryptedCompressedFileEndToEnd) {
    qbtest::TempDir dir;
    const std::string file = dir.File("doc.bin");
    const std::string data = sample(100000, 11);
    {
        IOProcess chain(IOProcess::kModeWrite);
        // The order matters: the data is compressed before it is enciphered, as enciphered bytes
        // hardly compress. Reading has to undo the steps the other way round: file, decipher,
        // inflate.
        chain.Push(std::make_unique<IOLayerZlib>(true));
        auto* enc = chain.Push(std::make_unique<IOLayerEnc>());
        enc->SetPassword(std::string("k\xc3\xa9y"));
        auto* out = chain.Push(std::make_unique<IOLayerFile64>());
        ASSERT_TRUE(out->GetFile().Open(file, kFileWrite | kFileShareRead | kFileCreate));
        // 777 does not divide the data evenly: there are 129 writes, the last of 544 bytes. The
        // pieces do not line up with the cipher's blocks of 8, so the layers have to gather bytes
        // themselves.
        for (size_t at = 0; at < data.size(); at += 777) {
            chain.Write(data.data() + at,
                        static_cast<int>(std::min<size_t>(777, data.size() - at)));
        }
        chain.Finalize();
        EXPECT_FALSE(chain.HasFailed());
    }
    const std::string stored = qbtest::read_file(file);
    ASSERT_EQ(stored.size() % 8, 0u);

    // Independently: decipher with the cipher alone, inflate with Python.
    std::string plain = stored;
    Blowfish bf;
    // The length counts bytes, not characters: the accented letter takes two, which makes four.
    // This also pins down that the layer uses the password's UTF-8 bytes as the key.
    bf.Initialize(reinterpret_cast<const unsigned char*>("k\xc3\xa9y"), 4);
    bf.Decrypt(reinterpret_cast<unsigned char*>(plain.data()),
               reinterpret_cast<unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    // A decompressobj puts what follows the stream's end into unused_data, so the zero bytes added
    // to fill the last cipher block do not get into dst.
    EXPECT_EQ(python(dir, "d=zlib.decompressobj()\ndst=d.decompress(src)", plain), data);

    // Through the read chain, in the formats' 1024-byte chunks.
    std::string back;
    IOProcess chain(IOProcess::kModeRead);
    auto* in = chain.Push(std::make_unique<IOLayerFile64>());
    ASSERT_TRUE(in->GetFile().Open(file, kFileRead | kFileShareRead | kFileOpenExisting));
    chain.Push(std::make_unique<IOLayerEnc>())->SetPassword("k\xc3\xa9y");
    chain.Push(std::make_unique<IOLayerZlib>(true));
    chain.Push(std::make_unique<IOLayerRedirect>(collect, &back));
    char buffer[1032];
    bool produced = true;
    while (produced) {
        chain.Process(buffer, 1024, produced);
    }
    chain.Finalize();
    EXPECT_FALSE(chain.HasFailed());
    EXPECT_EQ(back, data);

    // A wrong key deciphers to bytes that are no zlib stream.
    back.clear();
    IOProcess wrong(IOProcess::kModeRead);
    auto* in2 = wrong.Push(std::make_unique<IOLayerFile64>());
    ASSERT_TRUE(in2->GetFile().Open(file, kFileRead | kFileShareRead | kFileOpenExisting));
    // The password differs in the accented letter alone, so a layer that dropped or simplified it
    // would wrongly succeed here.
    wrong.Push(std::make_unique<IOLayerEnc>())->SetPassword("key");
    wrong.Push(std::make_unique<IOLayerZlib>(true));
    wrong.Push(std::make_unique<IOLayerRedirect>(collect, &back));
    produced = true;
    while (produced) {
        wrong.Process(buffer, 1024, produced);
    }
    wrong.Finalize();
    EXPECT_TRUE(wrong.HasFailed());
}

TEST(IOLayerFile64, FillsEachChunkUntilTheFileEnds) {
    // A pipe hands over what its writer wrote so far: short reads unless the
    // layer keeps reading.
    qbtest::TempDir dir;
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string data = sample(3000, 5);
    // Opening a FIFO waits until the other side is opened too, so writer and reader need separate
    // threads. The flush and the pause after each 100 bytes make it likely that the reader finds
    // less than a full chunk waiting.
    std::thread writer([&] {
        FILE* f = std::fopen(fifo.c_str(), "wb");
        for (size_t at = 0; at < data.size(); at += 100) {
            std::fwrite(data.data() + at, 1, std::min<size_t>(100, data.size() - at), f);
            std::fflush(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::fclose(f);
    });
    IOProcess chain(IOProcess::kModeRead);
    auto* in = chain.Push(std::make_unique<IOLayerFile64>());
    ASSERT_TRUE(in->GetFile().Open(fifo, kFileRead | kFileShareRead | kFileOpenExisting));
    std::vector<int> counts;
    std::string back;
    char buffer[1024];
    bool produced = true;
    while (produced) {
        int n = chain.Process(buffer, 1024, produced);
        counts.push_back(n);
        // A negative result would turn into a huge size_t, so it is raised to 0 here; it still
        // shows up in counts.
        back.append(buffer, static_cast<size_t>(std::max(n, 0)));
    }
    writer.join();
    // 3000 bytes are 1024 + 1024 + 952. The short third chunk is allowed because the file ended
    // there, and the closing 0 is the call that clears produced. A layer that returned after a
    // single short read would give more and smaller counts.
    EXPECT_EQ(counts, (std::vector<int>{1024, 1024, 952, 0}));
    EXPECT_EQ(back, data);
}

TEST(IOLayerFile64, WriteErrorsReachTheCaller) {
    // /dev/full fails every write with "no space".
    {
        IOProcess chain(IOProcess::kModeWrite);
        auto* out = chain.Push(std::make_unique<IOLayerFile64>());
        ASSERT_TRUE(out->GetFile().Open("/dev/full", kFileWrite | kFileOpenExisting));
        EXPECT_EQ(chain.WriteString("<HTML>"), -1);
        // The second write shows that the error is not reported once and then forgotten.
        EXPECT_EQ(chain.WriteString("more"), -1);
        EXPECT_TRUE(chain.HasFailed());
    }
    // Behind zlib the result cannot show it; the chain's failure mark does.
    IOProcess chain(IOProcess::kModeWrite);
    chain.Push(std::make_unique<IOLayerZlib>(true));
    chain.Push(std::make_unique<IOLayerEnc>())->SetPassword("p");
    auto* out = chain.Push(std::make_unique<IOLayerFile64>());
    ASSERT_TRUE(out->GetFile().Open("/dev/full", kFileWrite | kFileOpenExisting));
    const std::string data = sample(100000);
    // The answer is 0 just as for a successful write behind zlib, so a caller who looks at results
    // alone would miss the error and has to ask HasFailed once the chain is finalized.
    EXPECT_EQ(chain.Write(data.data(), static_cast<int>(data.size())), 0);
    chain.Finalize();
    EXPECT_TRUE(chain.HasFailed());
    EXPECT_TRUE(out->Failed());
}

TEST(IOLayerString, GivesBackEveryByteInChunks) {
    // The sizes cover an empty text, one shorter than a chunk, one of exactly a chunk, and a long
    // one: 450001 bytes give 109 full chunks and a last one of 3537.
    for (size_t size : {size_t{0}, size_t{10}, size_t{4096}, size_t{450001}}) {
        std::string data = sample(size, 9);
        IOProcess writer(IOProcess::kModeWrite);
        auto* sink = writer.Push(std::make_unique<IOLayerString>());
        EXPECT_EQ(writer.Write(data.data(), static_cast<int>(data.size())), static_cast<int>(size));
        writer.Finalize();
        EXPECT_EQ(writer.GetProcessedBytes(), static_cast<int64_t>(size));

        IOProcess reader(IOProcess::kModeRead);
        auto* source = reader.Push(std::make_unique<IOLayerString>());
        source->SetString(sink->TakeString());
        std::string back;
        char buffer[4096];
        bool produced = true;
        while (produced) {
            int n = reader.Process(buffer, sizeof buffer, produced);
            back.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(back, data) << size;
        // Consumed bytes are dropped, so a long text is not held twice.
        EXPECT_LE(source->GetString().size(), size);
        // Dropping happens in larger steps and not at each read, so a strictly smaller text is
        // expected just for the long case. For the short ones the consumed bytes may still be
        // there.
        if (size > 400000) {
            EXPECT_LT(source->GetString().size(), size - IOLayerString::kDropConsumedAfter);
        }
    }
}

TEST(IOProcess, EmptyChainsTextsAndCallbacks) {
    IOProcess empty(IOProcess::kModeRead);
    char buffer[16];
    bool produced = true;
    // A chain without layers must clear produced itself; otherwise the usual reading loop would
    // not end.
    EXPECT_EQ(empty.Process(buffer, 16, produced), 0);
    EXPECT_FALSE(produced);
    EXPECT_EQ(empty.Finalize(), 0);
    EXPECT_FALSE(empty.HasFailed());

    IOProcess chain(IOProcess::kModeWrite);
    auto* sink = chain.Push(std::make_unique<RecordingLayer>());
    EXPECT_EQ(chain.GetLayer(0), sink);
    EXPECT_EQ(chain.GetLayer(1), nullptr);
    EXPECT_EQ(sink->GetMode(), IOProcess::kModeWrite);
    EXPECT_EQ(chain.WriteString(""), 0);
    // A null C string counts as empty text. Neither call may reach the sink, as the check of its
    // calls confirms, so a layer does not see a write of length 0 from here.
    EXPECT_EQ(chain.WriteString(static_cast<const char*>(nullptr)), 0);
    EXPECT_TRUE(sink->calls.empty());
    EXPECT_EQ(chain.WriteString("abc"), 3);
    EXPECT_EQ(sink->calls, std::vector<int>{3});

    // A redirect whose callback cannot take the bytes fails the chain; the
    // file callback writes to the File64 it is given.
    qbtest::TempDir dir;
    File64 file;
    ASSERT_TRUE(file.Open(dir.File("copy"), kFileWrite | kFileShareRead | kFileCreate));
    IOProcess copy(IOProcess::kModeRead);
    auto* source = copy.Push(std::make_unique<IOLayerString>());
    source->SetString("copied bytes");
    auto* redirect = copy.Push(std::make_unique<IOLayerRedirect>(write_to_file, &file));
    produced = true;
    while (produced) {
        // Chunks of 5 split the 12 bytes into 5, 5 and 2, so the file callback has to append and
        // not start over.
        copy.Process(buffer, 5, produced);
    }
    // The file belongs to the test and not to the chain, so it is closed here, before its content
    // is read back by name.
    file.Close();
    EXPECT_EQ(qbtest::read_file(dir.File("copy")), "copied bytes");
    EXPECT_FALSE(copy.HasFailed());

    File64 full;
    ASSERT_TRUE(full.Open("/dev/full", kFileWrite | kFileOpenExisting));
    // The same chain is used again with another target: the source gets new text and the redirect
    // a new file. The chain had not failed up to here, so the failure below comes from the full
    // device.
    redirect->SetCallback(write_to_file, &full);
    source->SetString("more");
    copy.Process(buffer, 4, produced);
    EXPECT_TRUE(copy.HasFailed());
    EXPECT_EQ(redirect->Process(buffer, 4), -1);
}
