#include "net/string_file.h"

#include <gtest/gtest.h>

#include "net_test_support.h"

namespace {

TEST(StringFile, SavesAndLoadsEveryByte) {
    qbtest::TempDir dir;
    std::string data;
    for (int i = 0; i < 100000; ++i) {
        data += static_cast<char>(i * 31);
    }
    const std::string path = dir.File("body.bin");
    qbtest::write_file(path, std::string(300000, 'z'));  // truncated by the save
    ASSERT_TRUE(save_string_to_file(data, path));
    EXPECT_EQ(qbtest::read_file(path), data);

    std::string out = "kept:";
    ASSERT_TRUE(load_file_to_string(path, out));
    EXPECT_EQ(out, "kept:" + data);

    ASSERT_TRUE(save_string_to_file("", path));
    EXPECT_EQ(qbtest::read_file(path), "");
}

TEST(StringFile, ReportsFailures) {
    qbtest::TempDir dir;
    qbtest::LogCapture log;
    EXPECT_FALSE(save_string_to_file("x", dir.File("missing/dir/file")));
    EXPECT_TRUE(log.Contains("Failed to open output file\r\n"));
    // A full device: nothing can be flushed.
    EXPECT_FALSE(save_string_to_file(std::string(1 << 16, 'x'), "/dev/full"));

    std::string out;
    EXPECT_FALSE(load_file_to_string(dir.File("absent"), out));
    EXPECT_TRUE(log.Contains("Failed to open input file: " + dir.File("absent") + "\r\n"));
    // A directory opens but cannot be read.
    EXPECT_FALSE(load_file_to_string(dir.path(), out));
}

}  // namespace
