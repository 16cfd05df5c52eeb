#pragma once

// One attachment of a note: a file's bytes with its name.

#include <cstdint>
#include <string>

struct AttachmentInfo {
    std::string title;    // usually the file's name
    std::string data;     // the file's bytes; empty while not loaded
    int64_t created = 0;  // seconds since 1970
    int size = 0;         // of the data in bytes
    std::string hash;     // content hash as the formats fill it
    std::string code;     // identifying code; empty until assigned

    AttachmentInfo() = default;
    AttachmentInfo(const AttachmentInfo&) = default;
    AttachmentInfo(AttachmentInfo&&) noexcept = default;
    AttachmentInfo& operator=(AttachmentInfo&&) noexcept = default;
    // Copies every field. When memory for the data cannot be had the data
    // stays as it was (logged at level 4) and the other fields are copied.
    AttachmentInfo& operator=(const AttachmentInfo& other);

    // Two attachments with codes are the same exactly when the codes are;
    // otherwise title, hash, size and code must all agree. Data and creation
    // time are never compared.
    bool operator==(const AttachmentInfo& other) const;
    bool operator!=(const AttachmentInfo& other) const { return !(*this == other); }

    // The number of data bytes as the writers count them (the base64 coder
    // takes int lengths); -1 for data longer than that, which no writer can
    // store whole. The size field is not consulted: it is what a client or
    // an older file claimed.
    int DataLength() const;
};
