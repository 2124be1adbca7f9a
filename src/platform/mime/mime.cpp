/*
 * Works out a media type for a file, first from its leading bytes and then from its name.
 * type_of_file reads up to SIGNATURE_BYTES bytes through detect. Those bytes are matched against
 * the fixed-prefix SIGNATURES table in order, with some entries checked again by plausible, and
 * then against the layouts in structured. Only when no signature matches does guess_from_name look
 * up the whole lower-cased file name, then its last extension. A file that cannot be opened,
 * queried or read, or that is a directory, gets FALLBACK_TYPE without a name lookup.
 */
#include "platform/mime/mime.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>
#include <unordered_map>

namespace platform::mime {
namespace {

using namespace std::string_view_literals;

// One fixed byte sequence expected at offset within the file's head, with the type it reports.
struct Signature {
  std::size_t offset;
  std::string_view bytes;
  std::string_view type;
};

// Only signatures that a text file cannot plausibly begin with: each holds a control byte or
// a byte above 0x7f, or is long and specific ("%PDF-", "GIF89a"). Short ASCII markers such
// as BMP's "BM" or a PE file's "MZ" would type ordinary text files as binary, so they are
// left to the name table.
constexpr std::array SIGNATURES = {
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Signature{0, "\xff\xd8\xff"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{0, "II*\0"sv, "image/tiff"},
    Signature{0, "MM\0*"sv, "image/tiff"},
    Signature{0, "\0\0\1\0"sv, "image/x-icon"},
    Signature{0, "8BPS\0\1"sv, "image/vnd.adobe.photoshop"},
    Signature{0, "%PDF-"sv, "application/pdf"},
    Signature{0, "PK\x03\x04"sv, "application/zip"},
    Signature{0, "PK\x05\x06"sv, "application/zip"},
    Signature{0, "\x1f\x8b"sv, "application/gzip"},
    Signature{0, "BZh"sv, "application/x-bzip2"},  // checked with its block size below
    Signature{0, "\xfd" "7zXZ\0"sv, "application/x-xz"},
    Signature{0, "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"},
    Signature{0, "Rar!\x1a\x07"sv, "application/vnd.rar"},
    Signature{0, "\x28\xb5\x2f\xfd"sv, "application/zstd"},
    Signature{257, "ustar"sv, "application/x-tar"},
    Signature{0, "\x7f" "ELF"sv, "application/x-executable"},
    Signature{0, "\xcf\xfa\xed\xfe"sv, "application/x-mach-binary"},
    Signature{0, "\xce\xfa\xed\xfe"sv, "application/x-mach-binary"},
    Signature{0, "\xca\xfe\xba\xbe"sv, "application/java-vm"},
    Signature{0, "\0asm"sv, "application/wasm"},
    Signature{0, "SQLite format 3\0"sv, "application/vnd.sqlite3"},
    Signature{0, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv, "application/x-ole-storage"},
    Signature{0, "OggS\0"sv, "audio/ogg"},
    Signature{0, "fLaC\0"sv, "audio/flac"},
    Signature{0, "\x1a\x45\xdf\xa3"sv, "video/webm"},
    Signature{0, "wOFF"sv, "font/woff"},  // checked with its flavour below
    Signature{0, "wOF2"sv, "font/woff2"},
    Signature{0, "\0\1\0\0\0"sv, "font/ttf"},
    Signature{0, "OTTO\0"sv, "font/otf"},
};

bool at(std::string_view head, std::size_t offset, std::string_view bytes) {
  // Checks the length first, so a head too short to hold the bytes at that offset never matches.
  // The tar entry at offset 257 needs at least 262 bytes of head.
  return head.size() >= offset + bytes.size() && head.substr(offset, bytes.size()) == bytes;
}

// Signatures that need more than a fixed prefix.
std::optional<std::string> structured(std::string_view head) {
  // RIFF containers name their kind in bytes 8 to 11. An unknown kind falls through to the checks
  // below and may end with no type.
  if (at(head, 0, "RIFF") && head.size() >= 12) {
    auto kind = head.substr(8, 4);
    if (kind == "WAVE") return "audio/wav";
    if (kind == "AVI ") return "video/x-msvideo";
    if (kind == "WEBP") return "image/webp";
  }
  // ISO media: a box size, then "ftyp" and the brand.
  if (at(head, 4, "ftyp") && head.size() >= 12 && static_cast<unsigned char>(head[0]) == 0) {
    auto brand = head.substr(8, 4);
    if (brand == "qt  ") return "video/quicktime";
    if (brand == "M4A ") return "audio/mp4";
    if (brand == "heic" || brand == "heix") return "image/heic";
    if (brand == "avif") return "image/avif";
    return "video/mp4";
  }
  // ID3v2 tag: "ID3", a major version 2 to 4, revision 0.
  if (at(head, 0, "ID3") && head.size() >= 5 && head[3] >= 2 && head[3] <= 4 && head[4] == 0)
    return "audio/mpeg";
  return std::nullopt;
}

bool plausible(std::string_view head, const Signature& sig) {
  // Short prefixes need the byte that follows to match as well: "BZh" must be followed by a digit
  // from 1 to 9.
  if (sig.bytes == "BZh") return head.size() > 3 && head[3] >= '1' && head[3] <= '9';
  if (sig.bytes == "wOFF" || sig.bytes == "wOF2") {
    // The flavour that follows is a TrueType or CFF tag.
    return at(head, 4, std::string_view("\0\1\0\0", 4)) || at(head, 4, "OTTO") ||
           at(head, 4, "true");
  }
  // Every other signature is accepted on its prefix alone.
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Only ASCII letters change; bytes above 0x7f pass through untouched, so UTF-8 names stay
  // intact.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  return out;
}

// Extensions, lower case, without the dot.
const std::unordered_map<std::string, std::string_view>& extension_table() {
  // Built on first use and shared by every later call; the keys must stay lower case because
  // lookups use lower().
  static const std::unordered_map<std::string, std::string_view> table = {
      // text and markup
      {"txt", "text/plain"}, {"text", "text/plain"}, {"log", "text/plain"},
      {"md", "text/markdown"}, {"markdown", "text/markdown"}, {"rst", "text/x-rst"},
      {"html", "text/html"}, {"htm", "text/html"}, {"xhtml", "application/xhtml+xml"},
      {"css", "text/css"}, {"scss", "text/x-scss"}, {"sass", "text/x-sass"},
      {"less", "text/x-less"}, {"csv", "text/csv"}, {"tsv", "text/tab-separated-values"},
      {"xml", "application/xml"}, {"xsd", "application/xml"}, {"xsl", "application/xml"},
      {"svg", "image/svg+xml"}, {"rss", "application/rss+xml"}, {"atom", "application/atom+xml"},
      {"json", "application/json"}, {"jsonl", "application/jsonl"},
      {"ndjson", "application/x-ndjson"}, {"map", "application/json"},
      {"webmanifest", "application/manifest+json"}, {"geojson", "application/geo+json"},
      {"yaml", "application/yaml"}, {"yml", "application/yaml"}, {"toml", "application/toml"},
      {"ini", "text/plain"}, {"cfg", "text/plain"}, {"conf", "text/plain"},
      {"properties", "text/x-java-properties"}, {"tex", "application/x-tex"},
      {"sql", "application/sql"}, {"graphql", "application/graphql"}, {"gql", "application/graphql"},
      {"rtf", "application/rtf"}, {"ics", "text/calendar"}, {"vcf", "text/vcard"},
      // program text
      {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"cjs", "text/javascript"},
      {"jsx", "text/jsx"}, {"ts", "text/x-typescript"}, {"tsx", "text/tsx"},
      {"mts", "text/x-typescript"}, {"cts", "text/x-typescript"},
      {"py", "text/x-python"}, {"pyi", "text/x-python"}, {"rb", "text/x-ruby"},
      {"pl", "text/x-perl"}, {"pm", "text/x-perl"}, {"php", "application/x-httpd-php"},
      {"sh", "application/x-sh"}, {"bash", "application/x-sh"}, {"zsh", "application/x-sh"},
      {"csh", "application/x-csh"}, {"fish", "text/x-shellscript"}, {"ps1", "text/plain"},
      {"bat", "text/plain"}, {"cmd", "text/plain"},
      {"c", "text/x-c"}, {"h", "text/x-c"}, {"cc", "text/x-c++"}, {"cpp", "text/x-c++"},
      {"cxx", "text/x-c++"}, {"hpp", "text/x-c++"}, {"hh", "text/x-c++"}, {"hxx", "text/x-c++"},
      {"ipp", "text/x-c++"}, {"m", "text/x-objcsrc"}, {"mm", "text/x-objc++src"},
      {"java", "text/x-java"}, {"kt", "text/x-kotlin"}, {"kts", "text/x-kotlin"},
      {"scala", "text/x-scala"}, {"groovy", "text/x-groovy"}, {"gradle", "text/x-groovy"},
      {"cs", "text/x-csharp"}, {"fs", "text/x-fsharp"}, {"vb", "text/x-vb"},
      {"go", "text/x-go"}, {"rs", "text/x-rust"}, {"swift", "text/x-swift"},
      {"dart", "text/x-dart"}, {"lua", "text/x-lua"}, {"r", "text/x-r"}, {"jl", "text/x-julia"},
      {"hs", "text/x-haskell"}, {"ml", "text/x-ocaml"}, {"mli", "text/x-ocaml"},
      {"ex", "text/x-elixir"}, {"exs", "text/x-elixir"}, {"erl", "text/x-erlang"},
      {"clj", "text/x-clojure"}, {"lisp", "text/x-lisp"}, {"el", "text/x-lisp"},
      {"scm", "text/x-scheme"}, {"zig", "text/x-zig"}, {"nim", "text/x-nim"},
      {"asm", "text/x-asm"}, {"s", "text/x-asm"}, {"cmake", "text/x-cmake"},
      {"mk", "text/x-makefile"}, {"vue", "text/x-vue"}, {"svelte", "text/x-svelte"},
      {"proto", "text/x-protobuf"}, {"tf", "text/x-terraform"}, {"diff", "text/x-diff"},
      {"patch", "text/x-diff"},
      // images
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"bmp", "image/bmp"}, {"webp", "image/webp"}, {"ico", "image/x-icon"},
      {"tif", "image/tiff"}, {"tiff", "image/tiff"}, {"psd", "image/vnd.adobe.photoshop"},
      {"heic", "image/heic"}, {"avif", "image/avif"},
      // audio and video
      {"mp3", "audio/mpeg"}, {"wav", "audio/wav"}, {"ogg", "audio/ogg"}, {"flac", "audio/flac"},
      {"m4a", "audio/mp4"}, {"aac", "audio/aac"}, {"mp4", "video/mp4"}, {"m4v", "video/mp4"},
      {"mov", "video/quicktime"}, {"avi", "video/x-msvideo"}, {"mkv", "video/x-matroska"},
      {"webm", "video/webm"}, {"mpg", "video/mpeg"}, {"mpeg", "video/mpeg"},
      // archives and packages
      {"zip", "application/zip"}, {"jar", "application/java-archive"},
      {"gz", "application/gzip"}, {"tgz", "application/gzip"}, {"bz2", "application/x-bzip2"},
      {"xz", "application/x-xz"}, {"7z", "application/x-7z-compressed"},
      {"rar", "application/vnd.rar"}, {"tar", "application/x-tar"}, {"zst", "application/zstd"},
      {"deb", "application/vnd.debian.binary-package"}, {"rpm", "application/x-rpm"},
      {"whl", "application/zip"}, {"apk", "application/vnd.android.package-archive"},
      // documents
      {"pdf", "application/pdf"}, {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      // fonts
      {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      // compiled and data
      {"exe", "application/vnd.microsoft.portable-executable"},
      {"dll", "application/vnd.microsoft.portable-executable"},
      {"so", "application/x-sharedlib"}, {"dylib", "application/x-mach-binary"},
      {"o", "application/x-object"}, {"a", "application/x-archive"},
      {"class", "application/java-vm"}, {"wasm", "application/wasm"},
      {"pyc", "application/x-python-code"}, {"bin", "application/octet-stream"},
      {"dat", "application/octet-stream"}, {"sqlite", "application/vnd.sqlite3"},
      {"sqlite3", "application/vnd.sqlite3"}, {"db", "application/vnd.sqlite3"},
      {"pickle", "application/octet-stream"}, {"pkl", "application/octet-stream"},
      {"npy", "application/octet-stream"},
  };
  return table;
}

// Whole file names that have no extension but a well-known kind.
const std::unordered_map<std::string, std::string_view>& name_table() {
  // Checked before the extension table, so "CMakeLists.txt" gives text/x-cmake rather than the
  // text/plain of "txt".
  static const std::unordered_map<std::string, std::string_view> table = {
      {"makefile", "text/x-makefile"}, {"gnumakefile", "text/x-makefile"},
      {"dockerfile", "text/x-dockerfile"}, {"containerfile", "text/x-dockerfile"},
      {"cmakelists.txt", "text/x-cmake"}, {"gemfile", "text/x-ruby"},
      {"rakefile", "text/x-ruby"}, {"jenkinsfile", "text/x-groovy"},
  };
  return table;
}

}  // namespace

std::optional<std::string> from_signature(std::string_view head) {
  for (const auto& sig : SIGNATURES) {
    // The first entry in table order wins, so an earlier entry takes priority when two could match
    // the same head.
    if (at(head, sig.offset, sig.bytes) && plausible(head, sig)) return std::string(sig.type);
  }
  // Only heads that match no fixed prefix reach the structured checks.
  return structured(head);
}

std::optional<std::string> detect(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  // Plain descriptors: this runs once per project file on every refresh.
  auto fail = [&](const char* what, int err) {
    // Errors are reported as filesystem_error carrying the path, and type_of_file turns every one
    // of them into FALLBACK_TYPE.
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
  };
  // O_NONBLOCK keeps a FIFO or device with no writer from stalling the open and the reads;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) fail("cannot open", errno);
  // Closes the descriptor on every way out, including the throws from fail.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot query", errno);
  // Directories can be opened read-only, so they are turned away here rather than when read fails.
  if (S_ISDIR(st.st_mode)) fail("not a file", EISDIR);
  char head[SIGNATURE_BYTES];
  std::size_t got = 0;
  // read may return fewer bytes than asked for, so the loop keeps reading until the buffer is
  // full, the file ends, or no more data is ready.
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0) {
      // A read cut short by a signal is simply retried.
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a pipe or device with nothing to give: no signature
      fail("cannot read", errno);
    }
    // A file shorter than the buffer ends here, and only the bytes read are matched.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return from_signature(std::string_view(head, got));
}

std::optional<std::string> guess_from_name(std::string_view file_name) {
  auto slash = file_name.find_last_of('/');
  // Only the part after the last '/' is looked at, so directory names with dots never count as
  // extensions.
  std::string name = lower(slash == std::string_view::npos ? file_name : file_name.substr(slash + 1));
  if (auto it = name_table().find(name); it != name_table().end()) return std::string(it->second);
  auto dot = name.find_last_of('.');
  // A leading dot starts a hidden name, not an extension (".bashrc").
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  // Only the last extension counts: "backup.tar.gz" looks up "gz" and gets application/gzip.
  if (auto it = extension_table().find(name.substr(dot + 1)); it != extension_table().end())
    return std::string(it->second);
  return std::nullopt;
}

std::string type_of_file(const std::filesystem::path& path) {
  try {
    if (auto type = detect(path)) return *type;
  } catch (const std::exception&) {
    // A read failure returns at once, without falling back to the name.
    return std::string(FALLBACK_TYPE);
  }
  // The file's content matched no signature, so its name is used; when the name is unknown too,
  // FALLBACK_TYPE is returned.
  if (auto type = guess_from_name(path.filename().string())) return *type;
  return std::string(FALLBACK_TYPE);
}

}  // namespace platform::mime
