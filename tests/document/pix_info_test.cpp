/*
 * These tests cover the life of a picture: decoding and encoding it, counting who holds its
 * pixels, and keeping a list of pictures ordered by offset while text changes around them.
 * PixMemoryManager keeps a count of its own beside GObject's, and PicList adds to and takes from
 * it as lists are copied, moved and cleared. A pixbuf that never enters a list must be released
 * with g_object_unref, whereas one held by a list is freed when its last counted reference goes.
 */
#include "document/pix_info.h"

#include <gtest/gtest.h>

#include <string>

#include "document/pic_list.h"
#include "document/pix_memory_manager.h"
#include "document_test_support.h"

using doctest::encoded_picture;
using doctest::LogCapture;

namespace {

// Compares the 8-byte PNG signature. The size is tested first so that a short buffer is not read
// past its end.
bool is_png(const char* bytes, size_t size) {
    return size > 8 && std::string(bytes, 8) == "\x89PNG\r\n\x1a\n";
}
bool is_jpeg(const char* bytes, size_t size) {
    // The casts matter where char is signed: a 0xFF byte would then be -1 and never equal 0xFF.
    return size > 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8;
}

// A decoded picture registered the way a list holds it.
PixInfo picture(int offset, int width = 4) {
    PixInfo pic;
    pic.offset = offset;
    pic.title = "p" + std::to_string(offset);
    // The encoded bytes are used for decoding and then dropped, so pictures from this helper hold
    // pixels but have empty bytes.
    std::string png = encoded_picture(width, 3, "png");
    pic.pixbuf = PixInfo::LoadFromBuffer(png.data(), png.size(), -1, -1);
    return pic;
}

std::string offsets(const PicList& list) {
    std::string out;
    for (const PixInfo& pic : list) {
        out += (out.empty() ? "" : " ") + std::to_string(pic.offset);
    }
    return out;
}

// Hands a new picture to a list: its creator's reference is released by the
// reference counts when the last list lets go of it.
void adopt(PicList& list, const PixInfo& pic) {
    list.Add(pic, 0);
}

}  // namespace

TEST(PixInfo, DecodesPngAndJpegOnly) {
    LogCapture log;
    const std::string png = encoded_picture(7, 5, "png", true);
    const std::string jpeg = encoded_picture(9, 4, "jpeg");
    for (const std::string* bytes : {&png, &jpeg}) {
        GdkPixbuf* pixbuf = PixInfo::LoadFromBuffer(bytes->data(), bytes->size(), -1, -1);
        ASSERT_NE(pixbuf, nullptr);
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), bytes == &png ? 7 : 9);
        g_object_unref(pixbuf);
    }
    // A width and height of -1 keep the picture's own size. Given values are applied as they are,
    // so 7 by 5 becomes 14 by 2 without keeping its proportions.
    GdkPixbuf* scaled = PixInfo::LoadFromBuffer(png.data(), png.size(), 14, 2);
    ASSERT_NE(scaled, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(scaled), 14);
    EXPECT_EQ(gdk_pixbuf_get_height(scaled), 2);
    g_object_unref(scaled);
    EXPECT_TRUE(log.Contains("Load Pix from buffer (size="));

    // Nothing at all: null without a message.
    LogCapture quiet;
    // The pointer is valid and just the size is zero, which counts as no picture rather than a
    // broken one.
    EXPECT_EQ(PixInfo::LoadFromBuffer(png.data(), 0, -1, -1), nullptr);
    EXPECT_EQ(quiet.Text(), "");

    // Other image types are not decoded, and broken files fail at level 2.
    const std::string bmp = encoded_picture(3, 3, "bmp");
    const std::string truncated = png.substr(0, png.size() / 2);
    // Starts with a correct PNG signature, so it gets past a check of the type and has to fail in
    // decoding.
    const std::string garbage = "\x89PNG\r\n\x1a\nnot really a picture";
    for (const std::string* bytes : {&bmp, &truncated, &garbage}) {
        // A new capture for each input, so that one input's error cannot satisfy the check for the
        // next.
        LogCapture errors(2);
        EXPECT_EQ(PixInfo::LoadFromBuffer(bytes->data(), bytes->size(), -1, -1), nullptr);
        EXPECT_TRUE(errors.Contains("Error: ")) << errors.Text();
    }
}

TEST(PixInfo, RefusesPicturesLargerThanTheLimit) {
    for (const char* type : {"png", "jpeg"}) {
        // The limit itself is still allowed, and one pixel more on either side is refused. Making
        // the other side 1 pixel keeps these pictures small in memory.
        const std::string fits = encoded_picture(kMaxPictureSide, 1, type);
        GdkPixbuf* pixbuf = PixInfo::LoadFromBuffer(fits.data(), fits.size(), -1, -1);
        ASSERT_NE(pixbuf, nullptr) << type;
        g_object_unref(pixbuf);

        LogCapture log(2);
        const std::string wide = encoded_picture(kMaxPictureSide + 1, 1, type);
        const std::string tall = encoded_picture(1, kMaxPictureSide + 1, type);
        EXPECT_EQ(PixInfo::LoadFromBuffer(wide.data(), wide.size(), -1, -1), nullptr) << type;
        EXPECT_EQ(PixInfo::LoadFromBuffer(tall.data(), tall.size(), -1, -1), nullptr) << type;
        EXPECT_TRUE(log.Contains("picture larger than 16384 pixels on a side refused"));
    }
}

TEST(PixInfo, SaveToBufferEncodesInTheAskedOrOwnType) {
    PixInfo jpeg_pic;
    jpeg_pic.png = false;
    jpeg_pic.bytes = encoded_picture(6, 6, "jpeg");  // no pixbuf: decoded for the occasion
    // A null type falls back on the picture's png flag, while a named type overrides it: "jpeg"
    // with the flag set still gives a JPEG.
    struct Case {
        const char* type;
        bool png_flag;
        bool want_png;
    } cases[] = {{nullptr, false, false},
                 {"png", false, true},
                 {"jpeg", true, false},
                 {nullptr, true, true}};
    for (const Case& c : cases) {
        jpeg_pic.png = c.png_flag;
        char* buffer = nullptr;
        size_t size = 0;
        ASSERT_TRUE(jpeg_pic.SaveToBuffer(&buffer, &size, c.type));
        EXPECT_EQ(is_png(buffer, size), c.want_png);
        EXPECT_EQ(is_jpeg(buffer, size), !c.want_png);
        GdkPixbuf* back = PixInfo::LoadFromBuffer(buffer, size, -1, -1);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(gdk_pixbuf_get_width(back), 6);
        g_object_unref(back);
        // The encoded buffer belongs to the caller and has to be freed with g_free.
        g_free(buffer);
        EXPECT_EQ(jpeg_pic.pixbuf, nullptr);  // the picture itself is unchanged
    }

    // PNG is written at compression 9: the same picture is never smaller
    // with GDK-PixBuf's default level.
    PixInfo png_pic = picture(0, 64);
    char* best = nullptr;
    size_t best_size = 0;
    ASSERT_TRUE(png_pic.SaveToBuffer(&best, &best_size, nullptr));
    gchar* plain = nullptr;
    gsize plain_size = 0;
    // Level 0 stores the pixel rows without compressing them, so the result must be strictly
    // larger.
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(png_pic.pixbuf, &plain, &plain_size, "png", nullptr,
                                          "compression", "0", nullptr));
    EXPECT_LT(best_size, plain_size);
    g_free(best);
    g_free(plain);
    // This picture was never put in a list, so its creator's reference is released directly.
    g_object_unref(png_pic.pixbuf);

    LogCapture log(2);
    PixInfo broken;
    broken.bytes = "nothing";
    char* buffer = nullptr;
    size_t size = 0;
    EXPECT_FALSE(broken.SaveToBuffer(&buffer, &size, "png"));
    // A failed save leaves the caller's pointer null, so there is nothing to free.
    EXPECT_EQ(buffer, nullptr);
    EXPECT_TRUE(log.Contains("PixInfo::SaveToBuffer invalid image (buffer=7 bytes)"));
}

TEST(PixMemoryManager, CountsReferencesAndReleasesWithTheLast) {
    LogCapture log(5);
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 2);
    g_object_ref(pixbuf);  // the test's own reference, to watch the release
    PixMemoryManager::AddRef(pixbuf);
    PixMemoryManager::AddRef(pixbuf);
    EXPECT_EQ(PixMemoryManager::GetRefCount(pixbuf), 2);
    EXPECT_FALSE(PixMemoryManager::RemoveRef(pixbuf));
    // Dropping one of two counted references leaves GObject's count at 2, the creator's and the
    // test's. The manager touches it just once, when its own count reaches zero.
    EXPECT_EQ(G_OBJECT(pixbuf)->ref_count, 2u);
    EXPECT_TRUE(PixMemoryManager::RemoveRef(pixbuf));
    EXPECT_EQ(G_OBJECT(pixbuf)->ref_count, 1u);  // the creator's reference went
    EXPECT_EQ(PixMemoryManager::GetRefCount(pixbuf), 0);
    EXPECT_TRUE(log.Contains("PixMemoryManager::RemoveRef, deleting object"));

    // Once the entry is gone, a further release is logged and ignored. Passing it on to GObject
    // would drop the test's own reference and destroy the pixbuf too early.
    EXPECT_FALSE(PixMemoryManager::RemoveRef(pixbuf));  // no longer registered
    EXPECT_TRUE(log.Contains("PixMemoryManager: unrefing pixmap that was not registered"));
    EXPECT_EQ(G_OBJECT(pixbuf)->ref_count, 1u);
    EXPECT_FALSE(PixMemoryManager::RemoveRef(nullptr));
    g_object_unref(pixbuf);
}

TEST(PicList, CopiesShareAndCountTheirPixbufs) {
    // The manager's table is shared by the whole process, so the end of the test compares with
    // this number instead of zero.
    const int before = PixMemoryManager::GetCount();
    PicList list;
    PixInfo a = picture(1);
    PixInfo b = picture(4);
    adopt(list, a);
    adopt(list, b);
    EXPECT_EQ(PixMemoryManager::GetRefCount(a.pixbuf), 1);
    {
        PicList copy = list;
        EXPECT_EQ(PixMemoryManager::GetRefCount(a.pixbuf), 2);
        PicList assigned;
        assigned = copy;
        assigned = assigned;  // self-assignment changes nothing
        // Counted for list, copy and assigned. Moving assigned below hands its reference over, so
        // the count stays at 3 and the moved-from list is empty.
        EXPECT_EQ(PixMemoryManager::GetRefCount(b.pixbuf), 3);
        PicList moved = std::move(assigned);
        EXPECT_EQ(PixMemoryManager::GetRefCount(b.pixbuf), 3);
        EXPECT_TRUE(assigned.IsEmpty());
        copy.Clear();
        // The remaining holders are list and moved; leaving the block destroys moved and brings
        // the count to 1.
        EXPECT_EQ(PixMemoryManager::GetRefCount(a.pixbuf), 2);
    }
    EXPECT_EQ(PixMemoryManager::GetRefCount(a.pixbuf), 1);
    EXPECT_EQ(gdk_pixbuf_get_width(list[0].pixbuf), 4);  // still alive

    // Drops the pixels but keeps the entries. These were the last counted references, so the
    // pointers in a and b must not be used from here on.
    list.ReleasePixbufs();
    EXPECT_EQ(list[0].pixbuf, nullptr);
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(PixMemoryManager::GetCount(), before);
}

TEST(PicList, OffsetsFollowTextEdits) {
    PicList list;
    for (int offset : {0, 2, 4, 5, 9}) {
        adopt(list, picture(offset));
    }
    int first = -1;
    int removed = -1;
    // Deletes positions 2 to 4, which takes the pictures at 2 and 4. Those at 5 and 9 move back by
    // three to 2 and 6. The outputs give the index of the first removed picture and how many went.
    list.OnTextDeleted(2, 3, first, removed);
    EXPECT_EQ(offsets(list), "0 2 6");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(removed, 2);

    int before = -1;
    PicList inserted;
    for (int offset : {0, 3, 4}) {
        adopt(inserted, picture(offset));
    }
    // A picture exactly at the insertion point moves with the text behind it, so 4 becomes 6. The
    // output is the number of pictures that stay in front.
    inserted.OnTextInserted(4, 2, before);
    EXPECT_EQ(offsets(inserted), "0 3 6");
    EXPECT_EQ(before, 2);

    PicList empty;
    // Both outputs still hold 1 and 2 from the earlier call, so this shows that an empty list
    // resets them.
    empty.OnTextDeleted(0, 4, first, removed);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(removed, 0);
}

TEST(PicList, InsertRemoveAndSearches) {
    PicList list;
    adopt(list, picture(3));
    adopt(list, picture(6));
    PixInfo fresh = picture(3);
    // The picture already at 3 makes room and moves to 4, and the one at 6 moves to 7.
    list.InsertAt(fresh, true);
    EXPECT_EQ(offsets(list), "3 4 7");
    EXPECT_EQ(list[0].title, "p3");
    EXPECT_EQ(list[0].pixbuf, fresh.pixbuf);  // the new one sorts first

    list.Remove(1, true);  // only pictures after it move back
    EXPECT_EQ(offsets(list), "3 6");
    // An index past the end is ignored.
    list.Remove(7, true);
    EXPECT_EQ(list.GetCount(), 2);

    PicList search;
    for (int offset : {1, 3, 7}) {
        adopt(search, picture(offset));
    }
    EXPECT_EQ(search.FindByOffset(5), -1);
    EXPECT_EQ(search.FindByOffset(7), 2);
    // LowerBound gives the index of the first offset not below the argument: 4 falls between 3 and
    // 7, hence index 2. FindByOffset wants an exact match and otherwise returns -1.
    EXPECT_EQ(search.LowerBound(4), 2);
    EXPECT_EQ(search.LowerBound(0), 0);
    EXPECT_EQ(search.CountLeadingInRange(1, 4), 2);
    EXPECT_EQ(search.CountLeadingInRange(2, 9), 0);  // stops at the first outside
    PicList twins;
    for (int offset : {1, 5, 5}) {
        adopt(twins, picture(offset));
    }
    // Among equal offsets the first one is found.
    EXPECT_EQ(twins.FindByOffset(5), 1);

    PicList copy;
    copy.AppendRange(search.begin() + 1, search.end());
    EXPECT_EQ(offsets(copy), "3 7");
    EXPECT_EQ(PixMemoryManager::GetRefCount(copy[0].pixbuf), 2);
    EXPECT_TRUE(copy.Differs(search));
    // Push appends without ordering, giving 3, 7, 1; the two lists compare equal once Sort has
    // restored the order.
    copy.Push(search[0]);
    copy.Sort();
    EXPECT_FALSE(copy.Differs(search));
}

TEST(PicList, TotalBytesCountPixelsAndEncodedBytes) {
    PicList list;
    PixInfo pic = picture(0, 10);
    pic.bytes = std::string(100, 'x');
    adopt(list, pic);
    PixInfo stored;
    stored.bytes = std::string(50, 'y');
    list.Push(stored);
    // The row stride may include padding, so the expected size is taken from the pixbuf rather
    // than from width times channels. The 150 below is the encoded bytes of both entries, 100 +
    // 50, and the second has no pixels to add.
    const int pixels = gdk_pixbuf_get_height(pic.pixbuf) * gdk_pixbuf_get_rowstride(pic.pixbuf);
    EXPECT_EQ(list.GetTotalBytes(), pixels + 150);
}
