/*
 * Checks MIME type detection three ways. from_signature maps leading bytes to a type or nullopt,
 * and guess_from_name maps a file name or path. detect and type_of_file read real files written
 * into a per-test scratch directory. The file tests pin the precedence: a known signature beats
 * the name, the name decides when the content has none, and type_of_file answers text/plain
 * wherever detect would give nullopt or throw.
 */
#include "platform/mime/mime.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace platform::mime;
using namespace std::string_literals;

namespace {

// Each test gets a fresh directory that TearDown deletes, so files written by put never carry over
// between tests.
class MimeFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::fresh_test_dir("zelpar-mime"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path put(const std::string& name, const std::string& bytes) {
    auto path = dir_ / name;
    test_support::write_file(path, bytes);
    return path;
  }
  fs::path dir_;
};

}  // namespace

TEST(MimeSignature, KnownKindsAndTextLookalikes) {
  struct Case {
    std::string head;
    std::optional<std::string> type;
  };
  // A 300-byte zero buffer with its marker at offset 257, so a detector that reads only the first
  // few bytes would miss the tar case.
  std::string tar(300, '\0');
  tar.replace(257, 5, "ustar");
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"%PDF-1.7\n"s, "application/pdf"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\x1f\x8b\x08\0"s, "application/gzip"},
      {"BZh91AY&SY"s, "application/x-bzip2"},
      {"\x7f" "ELF\x02\x01\x01"s, "application/x-executable"},
      {"SQLite format 3\0"s, "application/vnd.sqlite3"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wav"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\0\x18" "ftypmp42"s, "video/mp4"},
      {"ID3\x03\0\0\0\0"s, "audio/mpeg"},
      {"wOFF\0\1\0\0"s, "font/woff"},
      {tar, "application/x-tar"},
      // Text that begins like a signature but is not one.
      {"BZh is how it starts\n", std::nullopt},
      {"ID3 tags are metadata\n", std::nullopt},
      {"RIFF files hold chunks\n", std::nullopt},
      {"wOFF is a font container\n", std::nullopt},
      {"BM is a bitmap marker\n", std::nullopt},
      {"MZ is a DOS marker\n", std::nullopt},
      {"int main() {}\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_signature(c.head), c.type) << testing::PrintToString(c.head);
  }
}

TEST(MimeName, ExtensionsAndWholeNames) {
  struct Case {
    std::string name;
    std::optional<std::string> type;
  };
  // Extensions match regardless of case, whole names such as Makefile match without an extension,
  // and a leading path is ignored. Only the last extension counts, so archive.tar.gz gives gzip. A
  // dot-file, a bare unknown name or a trailing dot give nullopt.
  const Case cases[] = {
      {"main.py", "text/x-python"},         {"src/app/Index.TS", "text/x-typescript"},
      {"data.JSON", "application/json"},    {"logo.svg", "image/svg+xml"},
      {"photo.jpeg", "image/jpeg"},         {"lib.so", "application/x-sharedlib"},
      {"Makefile", "text/x-makefile"},      {"docs/CMakeLists.txt", "text/x-cmake"},
      {"archive.tar.gz", "application/gzip"}, {"README", std::nullopt},
      {".bashrc", std::nullopt},            {"notes.unknownext", std::nullopt},
      {"trailing.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_from_name(c.name), c.type) << c.name;
}

TEST_F(MimeFiles, SignatureWinsOverTextExtension) {
  // The bytes are PNG but the name says .txt; both calls must trust the content.
  auto png = put("picture.txt", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s);
  EXPECT_EQ(detect(png), "image/png");
  EXPECT_EQ(type_of_file(png), "image/png");
}

TEST_F(MimeFiles, NameThenFallback) {
  // None of these contents has a signature, so .cpp decides, and LICENSE and odd.zzz fall to the
  // text/plain default.
  EXPECT_EQ(type_of_file(put("code.cpp", "int x;\n")), "text/x-c++");
  EXPECT_EQ(type_of_file(put("LICENSE", "Permission is granted\n")), "text/plain");
  EXPECT_EQ(type_of_file(put("odd.zzz", "whatever\n")), "text/plain");
  // An empty file has no signature: its name alone decides.
  EXPECT_EQ(type_of_file(put("empty.png", "")), "image/png");
  // detect returns nullopt rather than a default, which leaves type_of_file to add text/plain.
  EXPECT_EQ(detect(put("empty.txt", "")), std::nullopt);
}

TEST_F(MimeFiles, UnexaminableFilesThrowFromDetectAndFallBackOtherwise) {
  auto missing = dir_ / "gone.png";
  // A missing path and a directory both make detect throw std::system_error, while type_of_file
  // absorbs the error and answers text/plain.
  EXPECT_THROW(detect(missing), std::system_error);
  EXPECT_EQ(type_of_file(missing), "text/plain");
  fs::create_directory(dir_ / "folder.png");
  EXPECT_THROW(detect(dir_ / "folder.png"), std::system_error);
  EXPECT_EQ(type_of_file(dir_ / "folder.png"), "text/plain");
}
