// Helpers shared by the C++ tests: scratch directories and text files.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

// A fresh directory under /tmp named after `prefix`, removed with the object.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quilvane");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `text` to `path`, replacing it.
void write_text_file(const std::string& path, const std::string& text);

}  // namespace test_support
