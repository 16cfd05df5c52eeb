#pragma once

// A RapidJSON output stream that appends to a std::string: a large reply is
// written straight into the string that becomes the reply body, with no
// buffer to copy it out of.

#include <cstddef>
#include <string>

class JsonStringStream {
  public:
    using Ch = char;

    explicit JsonStringStream(std::string& out) : out_(out) {}

    void Put(char c) { out_.push_back(c); }
    void Flush() {}

  private:
    std::string& out_;
};
