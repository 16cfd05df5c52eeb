#pragma once

#include <string>

// Attachment data as the attachment routes carry it: base64 text.

// Decodes |text| as sent by a client: the standard or the URL-safe alphabet
// ("-" and "_" for "+" and "/"), CR, LF and "=" anywhere (skipped). False,
// leaving |out| empty, when any other byte is there, when the characters
// cannot be a whole encoding (one character past a multiple of four), when
// a non-empty text holds no character of the alphabet ("====", line ends
// alone), or when the text is longer than the decoder takes at once
// (2^31 - 2 bytes). An empty text gives no bytes and true.
bool decode_attachment_data(std::string text, std::string& out);

// The base64 text of |data| as replies carry it: the standard alphabet,
// CR LF after every 72 characters, no "=" padding.
std::string encode_attachment_data(const std::string& data);
