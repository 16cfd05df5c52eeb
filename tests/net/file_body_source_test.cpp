#include "net/file_body_source.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <random>

#include "net/body_budget.h"
#include "net/gzip_coder.h"
#include "net/reply_writer.h"
#include "net_test_support.h"

namespace {

std::string read_source(ReplyBodySource& source, size_t piece) {
    std::string out;
    std::string buffer(piece, '\0');
    while (static_cast<int64_t>(out.size()) < source.Size()) {
        const int64_t n = source.Read(static_cast<int64_t>(out.size()), buffer.data(), piece);
        if (n <= 0) {
            break;
        }
        out.append(buffer.data(), static_cast<size_t>(n));
    }
    return out;
}

std::string document_bytes(size_t size) {
    std::mt19937 random(3);
    std::string data;
    for (size_t i = 0; i < size; ++i) {
        data += static_cast<char>(random() % 4 == 0 ? random() % 256 : 'a' + random() % 3);
    }
    return data;
}

TEST(FileBodySource, SendsTheFileAsOpenedEvenWhenReplaced) {
    qbtest::TempDir dir;
    const std::string path = dir.File("doc.qbd");
    const std::string data = document_bytes(300000);
    qbtest::write_file(path, data);
    auto source = FileBodySource::Open(path);
    ASSERT_NE(source, nullptr);
    // An upload replaces the stored file by a rename while the reply goes
    // out: the reply keeps the file it opened.
    const std::string other = dir.File("other");
    qbtest::write_file(other, "replaced");
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(source->Size(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(read_source(*source, 7000), data);

    EXPECT_EQ(FileBodySource::Open(dir.File("absent")), nullptr);
    EXPECT_EQ(FileBodySource::Open(dir.path()), nullptr);  // no regular file
}

// The gzip coding of a file is byte for byte what the in-memory coding of
// its contents is (the bytes SetEncodedBody sends), and Python's gzip reads
// it back. A coding that would pass its bound is given up.
TEST(FileBodySource, GzipCodingIsTheBytesOfTheInMemoryCoding) {
    qbtest::TempDir dir;
    const std::string path = dir.File("doc.qbdb");
    for (size_t size : {size_t{0}, size_t{65536}, size_t{700001}}) {
        const std::string data = document_bytes(size);
        qbtest::write_file(path, data);
        std::string expected;
        ASSERT_TRUE(GzipCoder().Compress(data, expected, kReplyGzipLevel, GzipCoder::kGzip));
        auto coded = FileBodySource::Open(path)->GzipToTemporary(dir.path(), kReplyGzipLevel);
        ASSERT_NE(coded, nullptr);
        EXPECT_EQ(read_source(*coded, 16384), expected) << size;
        auto py = qbtest::run_process(
            {"python3", "-c",
             "import gzip,sys; sys.stdout.buffer.write(gzip.decompress(sys.stdin.buffer.read()))"},
            read_source(*coded, 16384));
        EXPECT_EQ(py.out, data) << size;

        const auto bound = static_cast<int64_t>(expected.size());
        EXPECT_NE(FileBodySource::Open(path)->GzipToTemporary(dir.path(), 4, bound), nullptr);
        EXPECT_EQ(FileBodySource::Open(path)->GzipToTemporary(dir.path(), 4, bound - 1), nullptr);
    }
    // The temporary file has no name: the folder holds the document only.
    auto coded = FileBodySource::Open(path)->GzipToTemporary(dir.path(), 4);
    ASSERT_NE(coded, nullptr);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"doc.qbdb"});
    // A folder it cannot write to: no coding.
    EXPECT_EQ(FileBodySource::Open(path)->GzipToTemporary(dir.File("absent"), 4), nullptr);
}

// A file written into room of a budget of files (a download's copy) holds
// it until the file is closed, after the last reply sending from it ends;
// while it holds it, every reply sending from it is paced by its holder's
// squeeze, as a reply holding room of its own is.
TEST(FileBodySource, AFileHoldsItsRoomUntilClosedAndItsRepliesKeepItsSqueeze) {
    constexpr int64_t kMiB = int64_t{1} << 20;
    qbtest::TempDir dir;
    const std::string path = dir.File("copy");
    qbtest::write_file(path, document_bytes(100000));
    BodyBudget budget(64 * kMiB);
    std::shared_ptr<FileBodySource> file = FileBodySource::Open(path);
    ASSERT_NE(file, nullptr);
    BodyReservation room("a");
    ASSERT_TRUE(room.Grow(budget, 40 * kMiB));
    file->HoldRoom(std::move(room));
    ReplyWriter one;
    ReplyWriter two;
    ReplyWriter stored;  // from a file that holds no room
    one.Start("head", std::string(), std::make_shared<SharedFileBodySource>(file));
    two.Start("head", std::string(), std::make_shared<SharedFileBodySource>(file));
    stored.Start("head", std::string(), FileBodySource::Open(path));
    file.reset();
    EXPECT_FALSE(one.Squeezed()) << "nobody waits";
    BodyReservation other("b");
    ASSERT_FALSE(other.Admit(budget, 40 * kMiB));
    EXPECT_TRUE(one.Squeezed());
    EXPECT_TRUE(two.Squeezed());
    EXPECT_FALSE(stored.Squeezed());
    other.Clear();
    EXPECT_FALSE(one.Squeezed());

    one.Clear();
    EXPECT_EQ(budget.Used(), 40 * kMiB) << "another reply still sends from it";
    two.Clear();
    EXPECT_EQ(budget.Used(), 0);
}

}  // namespace
