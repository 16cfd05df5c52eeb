// An encrypted database whose plain pages are the input: the pages are
// encrypted as the page codec stores them (the page size taken from the
// input's header, 4096 when it names none), a tail shorter than a block is
// left as it is, and the file is opened keyed and read from end to end. The
// codec's reads of odd page sizes, truncated pages and crafted journals must
// stay in bounds, and SQLite must only ever see what it would see in plain.
// The reads run under a short deadline (the document work bound), so a
// crafted schema with costly expressions cannot stall a run.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "document/db/cpp_sqlite3.h"
#include "document/db/document_hardening.h"
#include "document/db/page_codec.h"
#include "document/db/sql_work_bound.h"

namespace {

constexpr const char kPassword[] = "fuzz";

std::string temp_path() {
    static const std::string kPath = [] {
        char pattern[] = "/tmp/qbde_fuzz_XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0) {
            close(fd);
        }
        return std::string(pattern);
    }();
    return kPath;
}

std::vector<uint8_t> encrypt_pages(const uint8_t* data, size_t size) {
    static PageCipher cipher;
    CodecKey key;
    codec_key_from_password(kPassword, sizeof kPassword - 1, key);
    size_t page_size = 4096;
    if (size >= 18) {
        size_t named = (size_t{data[16]} << 8) | data[17];
        named = named == 1 ? 65536 : named;
        if (named >= 512 && named <= 65536 && (named & (named - 1)) == 0) {
            page_size = named;
        }
    }
    std::vector<uint8_t> out(data, data + size);
    for (size_t start = 0; start < size; start += page_size) {
        size_t length = size - start < page_size ? size - start : page_size;
        length &= ~size_t{15};
        if (length > 0) {
            cipher.Crypt(key, static_cast<uint32_t>(start / page_size + 1), true, nullptr,
                         out.data() + start, out.data() + start, length);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    const std::string path = temp_path();
    std::vector<uint8_t> file = encrypt_pages(data, size);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::abort();
    }
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
    std::remove((path + "-journal").c_str());

    CppSQLite3DB db;
    SqlWorkBound bound;
    bound.Attach(db);
    bound.SetFixedDeadlineMs(2000);
    SqlWorkBound::Operation operation(bound, 0);
    if (db.Open(path.c_str()) && db.Key(kPassword) && harden_document_connection(db)) {
        db.Execute("PRAGMA cell_size_check=ON");
        CppSQLite3Query tables =
            db.ExecuteQuery("SELECT name FROM sqlite_master WHERE type = 'table' LIMIT 20");
        std::vector<std::string> names;
        while (!tables.Eof()) {
            names.push_back(tables.GetString(0));
            tables.NextRow();
        }
        tables.Finalize();
        for (const std::string& name : names) {
            char* sql = sqlite3_mprintf("SELECT * FROM \"%w\" LIMIT 1000", name.c_str());
            CppSQLite3Query rows = db.ExecuteQuery(sql);
            sqlite3_free(sql);
            while (!rows.Eof()) {
                for (int i = 0; i < rows.FieldCount(); ++i) {
                    rows.GetString(i);
                }
                rows.NextRow();
            }
        }
        db.Execute("PRAGMA quick_check");
        // A write transaction goes through the journal's encryption too.
        db.Execute(
            "BEGIN; CREATE TABLE IF NOT EXISTS fuzz_w (x); INSERT INTO fuzz_w VALUES "
            "(randomblob(3000)); ROLLBACK");
    }
    db.Close();
    std::remove(path.c_str());
    return 0;
}
