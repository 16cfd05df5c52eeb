// Fuzz target of the ".qbz" loader. An input that starts with "Q" is the
// file itself (header parsing and all); any other input is a choice byte and
// a zlib stream, put behind a well-formed header whose size field the choice
// byte picks, so that mutations reach inflate and the reader directly.

#include <cstddef>
#include <cstdint>
#include <string>

#include "document/html/format_io_zlib_html.h"
#include "html_container_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string file(reinterpret_cast<const char*>(data), size);
    if (size > 0 && data[0] != 'Q') {
        const std::string stream = file.substr(1);
        file = "QUILLBOX" + std::string("zlib1") + std::string(8, '\0') +
               containerfuzz::big_endian64(containerfuzz::size_field(data[0], stream.size())) +
               stream;
    }
    containerfuzz::load_both_ways<FormatIO_ZlibHTML>(containerfuzz::as_file(file), "",
                                                     containerfuzz::budget_bytes(data, size));
    return 0;
}
