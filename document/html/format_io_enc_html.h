#pragma once

// The encrypted HTML document format: ".qbe", format code 3.
//
// File layout in three versions (numbers big-endian; offsets of versions
// 3 / 2 / 1):
//   0 / 0 / 0     8  "QUILLBOX" (no terminating zero)
//   8 / 8 / -     4  version tag "enc3" or "enc2"; without one, version 1
//  12 / - / -     4  salt, drawn anew at every save
//  16 / 12 / 8   20  password check: SHA-1 of the password bytes, for
//                    version 3 followed by the 4 salt bytes
//  36 / 32 / 28   8  reserved field, carried unread from a load to a save
//  44 / 40 / -    8  u64 length of the zlib stream, filled in after the body
//  52 / 48 / 36   n  body: Blowfish (IOLayerEnc, keyed with the password
//                    bytes, last block filled with zero bytes) of the zlib
//                    stream of the HTML document text; version 1 without
//                    the zlib stream
//
// A new object writes version 3; a load sets the version to the file's, and
// a save writes the object's version. The password must be set before a
// load (3 without one, before the file is opened) or a save (7 without
// one, no file written); a wrong password answers 3 before any note is
// read. A loaded or saved file stays open under a shared lock.
// The rest of load and save: FormatIO_HTMLContainer.

#include <string>

#include "document/html/format_io_html_container.h"

class FormatIO_EncHTML : public FormatIO_HTMLContainer {
  public:
    static constexpr int kNewestVersion = 3;

    FormatIO_EncHTML() { container_version_ = kNewestVersion; }
    ~FormatIO_EncHTML() override;

    int GetFormat() const override { return kFormatEncHtml; }
    bool IsEncrypted() const override { return true; }
    // The password's bytes make the password check and the Blowfish key.
    void SetPassword(const std::string& password) override;
    // Takes the password of the settings as well.
    void ApplySettings(const FormatSettings& settings) override;

    // Where a version's fields lie; -1 for a field the version lacks.
    struct Layout {
        int tag;
        int salt;
        int check;
        int reserved;
        int size;
        int body;
    };
    static Layout GetLayout(int version);

  protected:
    int CheckLoad() const override;
    int CheckSave() const override;
    int ReadFileHeader(File64& file, BodyLayout& body, bool converting) override;
    bool WriteFileHeader(File64& file, int64_t& size_offset) override;
    bool SavesZlib() const override { return SaveVersion() >= 2; }
    void PushCipher(IOProcess& chain) override;
    const char* SizeUpdateMessage() const override { return "Failed to update header\n"; }

  private:
    // The version a save writes: the object's, the newest for one this
    // format does not know.
    int SaveVersion() const {
        return container_version_ >= 1 && container_version_ <= kNewestVersion ? container_version_
                                                                               : kNewestVersion;
    }
    // SHA-1 of the password bytes followed by `salt` (none for a null one).
    void MakeCheck(const unsigned char* salt, unsigned char out[20]) const;

    std::string password_;
};
