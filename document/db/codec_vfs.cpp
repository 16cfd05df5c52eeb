/*
 * Encrypts database pages below SQLite, as a VFS layered over the unix one. x_open gives each file
 * a CodecState and a kind; x_read and x_write follow that kind to the main-database or journal
 * routines, and other files pass straight through. The key arrives by file control, after the open
 * and before the database is used. A journal finds the key through the registry of open main
 * databases. The journal routines remember the last small transfer and the last image, so they
 * depend on SQLite handling page number, image and checksum in that order.
 */
#include "document/db/codec_vfs.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "foundation/disk_room.h"

namespace {

constexpr const char* kVfsName = "qb-codec";
// Other code leans on these bounds: kMaxPageSize sizes the scratch buffers, and main_read takes a
// range that ends within the first kMinPageSize bytes as part of page 1 even before it knows the
// page size.
constexpr int kMinPageSize = 512;
constexpr int kMaxPageSize = 65536;
// The database header's page size: two bytes, big-endian, at this offset; the
// value 1 stands for 65536.
constexpr int kPageSizeOffset = 16;
// A journal's page number and checksum fields, around each page image.
constexpr int kJournalFieldSize = 4;
// The pager's journal checksum adds every 200th byte of a page, from the end.
constexpr int kChecksumStride = 200;
// Sector size reported for main databases: journal headers then take 32
// bytes, less than any page, so a page-sized journal write is an image.
constexpr int kSectorSize = 32;
// SQLite reads the first 100 bytes of a database when it opens it, before a
// key can be set; that read decides nothing and is no use of the file.
constexpr int kHeaderSize = 100;

// kOther is every file passed through unchanged, including the journal of a database without a
// key.
enum class FileKind { kOther, kMainDb, kJournal };

// A power of two has a single bit set, so n & (n - 1) is 0: 4096 passes, while 1000 leaves 992 and
// fails. The journal routines also use this test to tell a page image from other transfers by its
// length.
bool is_page_size(int64_t n) {
    return n >= kMinPageSize && n <= kMaxPageSize && (n & (n - 1)) == 0;
}

// SQLite stores the journal's integers big-endian, whatever the machine.
uint32_t get_be32(const void* p) {
    auto b = static_cast<const uint8_t*>(p);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

void put_be32(void* p, uint32_t v) {
    auto b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}

// The bytes of a page that the pager's journal checksum adds up.
uint32_t checksum_sample(const uint8_t* page, int size) {
    // For a 512-byte page this adds bytes 312 and 112. The positions must stay those of SQLite's
    // pager, or the corrected checksums would no longer match the images.
    uint32_t sum = 0;
    for (int i = size - kChecksumStride; i > 0; i -= kChecksumStride) {
        sum += page[i];
    }
    return sum;
}

// State of one open file, owned by its CodecFile from a successful x_open until x_close deletes
// it. The keyed flag is set on main databases alone; a journal gets kind kJournal when its
// database is keyed, and its own flag stays false.
struct CodecState {
    FileKind kind = FileKind::kOther;

    // Main database.
    const char* name = nullptr;  // SQLite's name; journal and WAL names lead back to it
    CodecState* next = nullptr;  // registry link
    // Set after MakeCipher has succeeded, so the read and write paths can use cipher and buffer of
    // a keyed database without a null check.
    bool keyed = false;
    bool used = false;       // read past its header or written: too late to key
    uint32_t page_size = 0;  // 0 until page 1 has been read or written
    CodecKey key{};

    // Journal of a keyed database: its main database outlives it.
    CodecState* main = nullptr;
    // The last 4-byte write and read (the page number before an image).
    int64_t small_write_off = -1;
    uint32_t small_write_value = 0;
    int64_t small_read_off = -1;
    uint32_t small_read_value = 0;
    // End of the last image written and read, where its checksum follows,
    // and what the checksum must change by between plain and stored bytes.
    int64_t image_write_end = -1;
    uint32_t write_delta = 0;
    int64_t image_read_end = -1;
    uint32_t read_delta = 0;

    std::unique_ptr<PageCipher> cipher;
    std::unique_ptr<uint8_t[]> buffer;  // one page plus one chaining block

    // Later calls reuse what the first one made. Each file has its own buffer, so encrypting a
    // journal image does not disturb the main database's scratch page.
    bool MakeCipher() {
        if (!cipher) {
            cipher.reset(new (std::nothrow) PageCipher());
            buffer.reset(new (std::nothrow) uint8_t[kMaxPageSize + kCodecBlockSize]);
        }
        return cipher && cipher->Ok() && buffer;
    }
    // A journal looks the key up in its database's state at each use, so it holds no second copy.
    const CodecKey& Key() const { return kind == FileKind::kJournal ? main->key : key; }
};

// What SQLite allocates for one of our files: this header, then the unix
// file right behind it.
struct CodecFile {
    // Must stay the first member: SQLite hands back a pointer to it, which as_codec casts to the
    // whole structure.
    sqlite3_file base;
    CodecState* state;
    sqlite3_file* real;
};
// Rounded up to a multiple of 8 so the unix file behind it is aligned: a 24-byte header stays 24,
// a 12-byte one becomes 16. x_open and register_vfs must use the same offset.
constexpr size_t kRealOffset = (sizeof(CodecFile) + 7) & ~size_t{7};

sqlite3_vfs* base_vfs(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}
CodecFile* as_codec(sqlite3_file* file) {
    return reinterpret_cast<CodecFile*>(file);
}

// Open main databases, so a journal or WAL file finds the database it
// belongs to by SQLite's name pointer.
std::mutex registry_mutex;  // guards registry_head and every CodecState::next
CodecState* registry_head = nullptr;

void registry_add(CodecState* state) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    state->next = registry_head;
    registry_head = state;
}

void registry_remove(CodecState* state) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    // Walks the links instead of the nodes, so the head and a middle entry are unlinked by the
    // same assignment.
    for (CodecState** p = &registry_head; *p; p = &(*p)->next) {
        if (*p == state) {
            *p = state->next;
            return;
        }
    }
}

// Compares pointers, not text. Two connections to one path each have a name pointer of their own,
// and a journal must find the key of its own connection.
CodecState* registry_find(const char* name) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    for (CodecState* s = registry_head; s; s = s->next) {
        if (s->name == name) {
            return s;
        }
    }
    return nullptr;
}

// Reads through the unix file. On a short read, |*valid| is the number of
// bytes the file really had (the rest is zero).
int read_real(CodecFile* f, void* out, int amount, int64_t offset, int* valid) {
    int rc = f->real->pMethods->xRead(f->real, out, amount, offset);
    *valid = rc == SQLITE_OK ? amount : 0;
    if (rc == SQLITE_IOERR_SHORT_READ) {
        // The file size tells how much was really there: 1024 bytes asked at offset 512 of a
        // 1000-byte file give 488. If the size cannot be had, the count stays 0 and nothing is
        // decrypted.
        sqlite3_int64 size = 0;
        if (f->real->pMethods->xFileSize(f->real, &size) == SQLITE_OK && size > offset) {
            *valid = static_cast<int>(size - offset < amount ? size - offset : amount);
        }
    }
    return rc;
}

// Reads bytes [from, to) of page |page| (pages of |page_size| bytes; 0 when
// unknown, then the range lies in page 1) and decrypts them into |out|.
int read_page_part(CodecFile* f, uint32_t page, int64_t page_size, int from, int to, uint8_t* out) {
    CodecState* s = f->state;
    int64_t page_start = page_size ? int64_t{page - 1} * page_size : 0;
    // Widens the range to whole cipher blocks, plus the stored block before them, which decryption
    // needs as its chaining value. With 16-byte blocks, bytes 24 to 40 widen to 16 to 48, the
    // chaining block is 0 to 16, and 48 bytes are read from the page's start.
    int block_from = from & ~static_cast<int>(kCodecBlockSize - 1);
    int block_to =
        (to + static_cast<int>(kCodecBlockSize) - 1) & ~static_cast<int>(kCodecBlockSize - 1);
    int chain = block_from > 0 ? static_cast<int>(kCodecBlockSize) : 0;
    int length = block_to - block_from + chain;
    // The caller's buffer has room for to - from bytes, so it can take the read directly only if
    // nothing was added at either end.
    bool direct = chain == 0 && from == 0 && to == block_to;
    uint8_t* work = direct ? out : s->buffer.get();
    int valid = 0;
    int rc = read_real(f, work, length, page_start + block_from - chain, &valid);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
        return rc;
    }
    // Decrypt the whole blocks the file had; what it lacked reads as zero.
    int usable = valid < chain ? 0 : ((valid - chain) & ~static_cast<int>(kCodecBlockSize - 1));
    // A null chaining block means the range begins at the start of the page. The page number goes
    // into the cipher too, so a wrong one would give wrong bytes.
    if (usable > 0 && !s->cipher->Crypt(s->Key(), page, false, chain ? work : nullptr, work + chain,
                                        work + chain, usable)) {
        return SQLITE_IOERR_READ;
    }
    // A partial last block cannot be decrypted and is cleared with the rest, so no ciphertext is
    // passed on as data.
    std::memset(work + chain + usable, 0, length - chain - usable);
    if (!direct) {
        std::memcpy(out, work + chain + (from - block_from), to - from);
    }
    return rc;
}

int main_read(CodecFile* f, uint8_t* out, int amount, int64_t offset) {
    CodecState* s = f->state;
    if (offset != 0 || amount > kHeaderSize) {
        s->used = true;
    }
    if (!s->keyed) {
        return f->real->pMethods->xRead(f->real, out, amount, offset);
    }
    int rc = SQLITE_OK;
    int64_t page_size = s->page_size;
    // While the page size is unknown, an aligned read of any valid page length counts as a whole
    // page. Should the real page be smaller, its beginning still decrypts, because the chain
    // starts with the page, and the header below then gives the true size.
    if ((page_size ? amount == page_size : is_page_size(amount)) && offset % amount == 0) {
        rc = read_page_part(f, static_cast<uint32_t>(offset / amount + 1), amount, 0, amount, out);
    } else {
        int done = 0;
        while (done < amount && (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ)) {
            // Splits the range at page ends, since each page is a chain of its own. With 1024-byte
            // pages, 100 bytes at offset 1000 become bytes 1000 to 1024 of page 1 and 0 to 76 of
            // page 2.
            int64_t at = offset + done;
            int rest = amount - done;
            int part_rc;
            if (at + rest <= kMinPageSize && (page_size == 0 || at + rest <= page_size)) {
                // Within page 1 whatever the page size.
                part_rc = read_page_part(f, 1, 0, static_cast<int>(at), static_cast<int>(at + rest),
                                         out + done);
                done = amount;
            } else if (page_size) {
                auto page = static_cast<uint32_t>(at / page_size + 1);
                int from = static_cast<int>(at % page_size);
                int to = static_cast<int>(from + rest < page_size ? from + rest : page_size);
                part_rc = read_page_part(f, page, page_size, from, to, out + done);
                done += to - from;
            } else {
                // Past the first 512 bytes, the page number and the start of the chain cannot be
                // worked out without the page size.
                return SQLITE_IOERR_READ;
            }
            if (part_rc != SQLITE_OK) {
                // A short read is kept as the result while the loop goes on, so the remaining
                // parts are still filled; other errors end the loop.
                rc = part_rc;
            }
        }
    }
    // Page 1 read from its start gives the page size for partial reads.
    if (offset == 0 && amount >= kPageSizeOffset + 2 &&
        (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ)) {
        // Bytes 0x10 0x00 give 4096. A value that is no page size, such as the zeros of an empty
        // file, leaves the known size as it was.
        uint32_t size = (uint32_t{out[kPageSizeOffset]} << 8) | out[kPageSizeOffset + 1];
        if (size == 1) {
            size = kMaxPageSize;
        }
        if (is_page_size(size)) {
            s->page_size = size;
        }
    }
    return rc;
}

int main_write(CodecFile* f, const uint8_t* data, int amount, int64_t offset) {
    CodecState* s = f->state;
    s->used = true;
    if (!s->keyed) {
        return f->real->pMethods->xWrite(f->real, data, amount, offset);
    }
    // The pager writes whole pages only; anything else would reach the disk
    // unencrypted.
    if (!is_page_size(amount) || offset % amount != 0 || offset / amount >= 0xffffffffLL) {
        // The last condition keeps offset / amount + 1 within the 32 bits of a page number.
        return SQLITE_IOERR_WRITE;
    }
    auto page = static_cast<uint32_t>(offset / amount + 1);
    if (page == 1) {
        s->page_size = amount;
    }
    // The data belongs to SQLite, which goes on using the plain page, so the encrypted bytes go to
    // the scratch buffer.
    uint8_t* cipher_text = s->buffer.get();
    if (!s->cipher->Crypt(s->key, page, true, nullptr, data, cipher_text, amount)) {
        return SQLITE_IOERR_WRITE;
    }
    return f->real->pMethods->xWrite(f->real, cipher_text, amount, offset);
}

// The page number stored in the field before a journal image.
uint32_t image_page_number(CodecFile* f, int64_t offset, int64_t last_off, uint32_t last_value) {
    if (last_off == offset - kJournalFieldSize) {
        return last_value;
    }
    // Page number fields are stored in plain, so one that was not the last small transfer can be
    // read back from the unix file.
    uint8_t bytes[kJournalFieldSize];
    if (offset < kJournalFieldSize ||
        f->real->pMethods->xRead(f->real, bytes, kJournalFieldSize, offset - kJournalFieldSize) !=
            SQLITE_OK) {
        return 0;
    }
    return get_be32(bytes);
}

// A journal record is a 4-byte page number, the page image and a 4-byte checksum. The number is
// needed to encrypt the image, and the checksum has to be adjusted to the encrypted bytes; both
// fields are recognised by their length and their position next to the image.
int journal_write(CodecFile* f, const uint8_t* data, int amount, int64_t offset) {
    CodecState* s = f->state;
    if (amount == kJournalFieldSize) {
        uint32_t value = get_be32(data);
        if (offset == s->image_write_end) {
            // The image's checksum: over the stored bytes, not the plain ones.
            s->image_write_end = -1;
            // If the sampled bytes add up to 300 in plain and 420 encrypted, the delta is 120 and
            // SQLite's checksum c is stored as c + 120. Unsigned wrap-around keeps this right for
            // a negative difference too.
            uint8_t stored[kJournalFieldSize];
            put_be32(stored, value + s->write_delta);
            return f->real->pMethods->xWrite(f->real, stored, kJournalFieldSize, offset);
        }
        // This may be any 4-byte field. It serves as a page number only if an image follows
        // directly behind it.
        s->small_write_off = offset;
        s->small_write_value = value;
    } else if (is_page_size(amount) && offset >= kJournalFieldSize) {
        uint32_t page = image_page_number(f, offset, s->small_write_off, s->small_write_value);
        uint8_t* cipher_text = s->buffer.get();
        if (!s->cipher->Crypt(s->Key(), page, true, nullptr, data, cipher_text, amount)) {
            return SQLITE_IOERR_WRITE;
        }
        s->write_delta = checksum_sample(cipher_text, amount) - checksum_sample(data, amount);
        s->image_write_end = offset + amount;
        return f->real->pMethods->xWrite(f->real, cipher_text, amount, offset);
    }
    return f->real->pMethods->xWrite(f->real, data, amount, offset);
}

int journal_read(CodecFile* f, uint8_t* out, int amount, int64_t offset) {
    CodecState* s = f->state;
    int rc = f->real->pMethods->xRead(f->real, out, amount, offset);
    // A short read goes back as it came, and the remembered positions stay unchanged.
    if (rc != SQLITE_OK) {
        return rc;
    }
    if (amount == kJournalFieldSize) {
        if (offset == s->image_read_end) {
            s->image_read_end = -1;
            // Undoes the change made on writing, so SQLite can compare the checksum with the plain
            // page it was given.
            put_be32(out, get_be32(out) + s->read_delta);
        } else {
            s->small_read_off = offset;
            s->small_read_value = get_be32(out);
        }
    } else if (is_page_size(amount) && offset >= kJournalFieldSize) {
        uint32_t page = image_page_number(f, offset, s->small_read_off, s->small_read_value);
        // Must be taken before the decryption, which overwrites the stored bytes in place.
        uint32_t stored_sum = checksum_sample(out, amount);
        if (!s->cipher->Crypt(s->Key(), page, false, nullptr, out, out, amount)) {
            return SQLITE_IOERR_READ;
        }
        // Plain minus stored, the reverse of the order in journal_write: with the sums 300 and 420
        // the delta is -120 modulo 2^32, and c + 120 reads as c again.
        s->read_delta = checksum_sample(out, amount) - stored_sum;
        s->image_read_end = offset + amount;
    }
    return rc;
}

// --- io methods ------------------------------------------------------------

int x_close(sqlite3_file* file) {
    CodecFile* f = as_codec(file);
    int rc = f->real->pMethods->xClose(f->real);
    // The state must leave the registry before it is deleted, or a later lookup would follow a
    // dangling pointer.
    if (f->state->kind == FileKind::kMainDb) {
        registry_remove(f->state);
    }
    delete f->state;
    f->state = nullptr;
    return rc;
}

int x_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    CodecFile* f = as_codec(file);
    switch (f->state->kind) {
        case FileKind::kMainDb:
            return main_read(f, static_cast<uint8_t*>(out), amount, offset);
        case FileKind::kJournal:
            return journal_read(f, static_cast<uint8_t*>(out), amount, offset);
        default:
            return f->real->pMethods->xRead(f->real, out, amount, offset);
    }
}

int write_by_kind(CodecFile* f, const void* data, int amount, sqlite3_int64 offset) {
    switch (f->state->kind) {
        case FileKind::kMainDb:
            return main_write(f, static_cast<const uint8_t*>(data), amount, offset);
        case FileKind::kJournal:
            return journal_write(f, static_cast<const uint8_t*>(data), amount, offset);
        default:
            return f->real->pMethods->xWrite(f->real, data, amount, offset);
    }
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    const int rc = write_by_kind(as_codec(file), data, amount, offset);
    // Extended result codes keep the primary code in their low byte.
    if ((rc & 0xff) == SQLITE_FULL) {
        // The route that made the change tells a full disk from a fault.
        note_write_failure(ENOSPC);
    }
    return rc;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
    CodecFile* f = as_codec(file);
    // Truncating changes the file, so after it a key is refused just as after a write.
    f->state->used = true;
    return f->real->pMethods->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
    CodecFile* f = as_codec(file);
    return f->real->pMethods->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
    CodecFile* f = as_codec(file);
    return f->real->pMethods->xFileSize(f->real, size);
}

int x_lock(sqlite3_file* file, int level) {
    CodecFile* f = as_codec(file);
    return f->real->pMethods->xLock(f->real, level);
}

int x_unlock(sqlite3_file* file, int level) {
    CodecFile* f = as_codec(file);
    return f->real->pMethods->xUnlock(f->real, level);
}

int x_check_reserved_lock(sqlite3_file* file, int* out) {
    CodecFile* f = as_codec(file);
    return f->real->pMethods->xCheckReservedLock(f->real, out);
}

bool equals_ignoring_case(const char* a, const char* b) {
    return a && b && sqlite3_stricmp(a, b) == 0;
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
    CodecFile* f = as_codec(file);
    CodecState* s = f->state;
    bool main_db = s->kind == FileKind::kMainDb;
    if (op == kCodecFileControlKey) {
        if (!main_db) {
            return SQLITE_NOTFOUND;
        }
        if (s->used || s->keyed) {
            return SQLITE_MISUSE;
        }
        // Done before the state is touched: if memory runs out, the database stays unkeyed and the
        // call can be reported as failed.
        if (!s->MakeCipher()) {
            return SQLITE_NOMEM;
        }
        // The key is copied, so the caller can wipe its own as soon as the call returns.
        s->key = static_cast<const CodecKeyControl*>(arg)->key;
        s->keyed = true;
        s->page_size = 0;  // the header read at open was ciphertext
        return SQLITE_OK;
    }
    if (op == kCodecFileControlIsKeyed) {
        if (!main_db) {
            return SQLITE_NOTFOUND;
        }
        *static_cast<int*>(arg) = s->keyed ? 1 : 0;
        return SQLITE_OK;
    }
    if (op == SQLITE_FCNTL_PRAGMA && main_db && s->keyed) {
        auto words = static_cast<char**>(arg);
        if (equals_ignoring_case(words[1], "journal_mode") &&
            equals_ignoring_case(words[2], "wal")) {
            // SQLite takes words[0] as the error text and releases it with sqlite3_free, so it has
            // to come from SQLite's allocator.
            words[0] =
                sqlite3_mprintf("write-ahead logging is not available for encrypted databases");
            return SQLITE_ERROR;
        }
    }
    return f->real->pMethods->xFileControl(f->real, op, arg);
}

int x_sector_size(sqlite3_file* file) {
    CodecFile* f = as_codec(file);
    // The pager takes the size of its journal headers from the database file, not from the
    // journal, so this is the place to report the small sector. 32 is the least SQLite accepts; it
    // replaces smaller values with 512.
    if (f->state->kind == FileKind::kMainDb) {
        return kSectorSize;
    }
    return f->real->pMethods->xSectorSize(f->real);
}

int x_device_characteristics(sqlite3_file* file) {
    CodecFile* f = as_codec(file);
    int flags = f->real->pMethods->xDeviceCharacteristics(f->real);
    if (f->state->kind == FileKind::kMainDb) {
        // With this flag set the pager ignores xSectorSize and assumes 512. A journal header could
        // then be as long as a 512-byte page and be mistaken for an image.
        flags &= ~SQLITE_IOCAP_POWERSAFE_OVERWRITE;
    }
    return flags;
}

int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    CodecFile* f = as_codec(file);
    if (f->state->keyed) {
        return SQLITE_IOERR_SHMMAP;
    }
    return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    CodecFile* f = as_codec(file);
    return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* file) {
    CodecFile* f = as_codec(file);
    f->real->pMethods->xShmBarrier(f->real);
}

int x_shm_unmap(sqlite3_file* file, int remove) {
    CodecFile* f = as_codec(file);
    return f->real->pMethods->xShmUnmap(f->real, remove);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    CodecFile* f = as_codec(file);
    if (f->state->keyed) {
        *out = nullptr;  // mapped pages would be ciphertext: SQLite reads instead
        return SQLITE_OK;
    }
    // Mapped pages are read without passing through main_read, so the use is recorded here.
    f->state->used = true;
    return f->real->pMethods->xFetch(f->real, offset, amount, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    CodecFile* f = as_codec(file);
    return f->real->pMethods->xUnfetch(f->real, offset, page);
}

// One table serves all files, since what differs between them is in CodecState. Version 3 tells
// SQLite that the shared memory and fetch entries are present; the order is fixed by
// sqlite3_io_methods.
const sqlite3_io_methods kIoMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

// --- vfs -------------------------------------------------------------------

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    CodecFile* f = as_codec(file);
    // Cleared first, so an early return leaves no methods and SQLite does not call x_close on a
    // file without a state.
    f->base.pMethods = nullptr;
    f->state = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
    f->real->pMethods = nullptr;

    CodecState* main = nullptr;
    if ((flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) && name) {
        // sqlite3_filename_database leads from a journal or WAL name to the database name pointer
        // SQLite used at open. It accepts only names that SQLite itself passed to xOpen.
        main = registry_find(sqlite3_filename_database(name));
        if (main && !main->keyed) {
            // Without a key the journal needs no translation and is opened as kOther.
            main = nullptr;
        }
        if (main && (flags & SQLITE_OPEN_WAL)) {
            return SQLITE_CANTOPEN;  // no write-ahead log for keyed databases
        }
    }
    std::unique_ptr<CodecState> state(new (std::nothrow) CodecState());
    // Allocation comes before the unix open, so running out of memory here leaves no new file
    // behind.
    if (!state || (main && !state->MakeCipher())) {
        return SQLITE_NOMEM;
    }
    sqlite3_vfs* base = base_vfs(vfs);
    int rc = base->xOpen(base, name, f->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        // A failed open may still have set the methods. SQLite sees only our null pMethods and
        // will not close the unix file, so that is done here.
        if (f->real->pMethods) {
            f->real->pMethods->xClose(f->real);
        }
        return rc;
    }
    if (flags & SQLITE_OPEN_MAIN_DB) {
        state->kind = FileKind::kMainDb;
        // The pointer itself is kept, because registry_find compares identity. Registering after
        // the successful open means the error paths have nothing to remove.
        state->name = name;
        registry_add(state.get());
    } else if (main) {
        state->kind = FileKind::kJournal;
        state->main = main;
    }
    f->state = state.release();
    f->base.pMethods = &kIoMethods;
    return SQLITE_OK;
}

// This and the following methods hand the unix VFS its own structure, not ours: our pAppData holds
// the pointer to the unix VFS, not the data its methods expect there.
int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    return base_vfs(vfs)->xDelete(base_vfs(vfs), name, sync_dir);
}
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return base_vfs(vfs)->xAccess(base_vfs(vfs), name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return base_vfs(vfs)->xFullPathname(base_vfs(vfs), name, size, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name) {
    return base_vfs(vfs)->xDlOpen(base_vfs(vfs), name);
}
void x_dl_error(sqlite3_vfs* vfs, int size, char* out) {
    base_vfs(vfs)->xDlError(base_vfs(vfs), size, out);
}
void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    return base_vfs(vfs)->xDlSym(base_vfs(vfs), handle, symbol);
}
void x_dl_close(sqlite3_vfs* vfs, void* handle) {
    base_vfs(vfs)->xDlClose(base_vfs(vfs), handle);
}
int x_randomness(sqlite3_vfs* vfs, int size, char* out) {
    return base_vfs(vfs)->xRandomness(base_vfs(vfs), size, out);
}
int x_sleep(sqlite3_vfs* vfs, int microseconds) {
    return base_vfs(vfs)->xSleep(base_vfs(vfs), microseconds);
}
int x_current_time(sqlite3_vfs* vfs, double* out) {
    return base_vfs(vfs)->xCurrentTime(base_vfs(vfs), out);
}
int x_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
    return base_vfs(vfs)->xGetLastError(base_vfs(vfs), size, out);
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return base_vfs(vfs)->xCurrentTimeInt64(base_vfs(vfs), out);
}

const char* register_vfs() {
    sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    // Version 2 is required because x_current_time_int64 forwards to a method that came with it. A
    // trial cipher shows whether encryption works at all before the VFS is offered.
    if (!unix_vfs || unix_vfs->iVersion < 2 || !PageCipher().Ok()) {
        return nullptr;
    }
    // Static because SQLite keeps the pointer after registration.
    static sqlite3_vfs vfs;
    vfs.iVersion = 2;
    // SQLite allocates this many bytes per file, which must hold our header and the unix file
    // behind it.
    vfs.szOsFile = static_cast<int>(kRealOffset) + unix_vfs->szOsFile;
    vfs.mxPathname = unix_vfs->mxPathname;
    vfs.zName = kVfsName;
    vfs.pAppData = unix_vfs;
    vfs.xOpen = x_open;
    vfs.xDelete = x_delete;
    vfs.xAccess = x_access;
    vfs.xFullPathname = x_full_pathname;
    vfs.xDlOpen = x_dl_open;
    vfs.xDlError = x_dl_error;
    vfs.xDlSym = x_dl_sym;
    vfs.xDlClose = x_dl_close;
    vfs.xRandomness = x_randomness;
    vfs.xSleep = x_sleep;
    vfs.xCurrentTime = x_current_time;
    vfs.xGetLastError = x_get_last_error;
    vfs.xCurrentTimeInt64 = x_current_time_int64;
    // The 0 keeps the default VFS as it is, so a connection has to ask for this one by name.
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? kVfsName : nullptr;
}

}  // namespace

const char* codec_vfs_name() {
    // The static initialiser runs once, even with several threads calling. A failure is kept as
    // well: callers then get null for the rest of the process.
    static const char* const kName = register_vfs();
    return kName;
}
