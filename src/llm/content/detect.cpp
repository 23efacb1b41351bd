/*
 * Classifies content by three sorts of evidence: a declared MIME type, the leading bytes and a
 * file name's extension. The signature table does not give a kind itself: sniff_mime yields a MIME
 * type, and content_kind_from_mime turns it into a kind. Both detectors read ContentKind::Other as
 * "no answer" and pass on to the next source, so a recognised format without a mapped kind does
 * not stop the search. All tables are constant and no state is kept between calls. The functions
 * at the end supply default names and map MIME types back to extensions.
 */
#include "llm/content/detect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "llm/http/http.hpp"

namespace drovik::llm {

namespace {

// Changes only the bytes A to Z, whatever the locale. Bytes above 0x7F stay as they are, so UTF-8
// text is not broken: "JPG" becomes "jpg", while an accented capital keeps its case.
std::string detect_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text counts as valid when utf8_lossy hands it back unchanged. This builds a full copy, which
// is cheap for the short names it is used on here.
bool is_utf8(std::string_view s) { return utf8_lossy(s) == s; }

// The comparison is exact, so callers lower the case first and table entries must be lower case. N
// has to equal the number of entries: a larger N would pad the array with empty views, and an
// empty extension would then match.
template <std::size_t N>
bool one_of(std::string_view v, const std::array<std::string_view, N>& set) {
  for (std::string_view s : set)
    if (s == v) return true;
  return false;
}

// ---- extension table -------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 13> kImageExt = {"png", "jpg",  "jpeg", "gif",  "tif",  "tiff", "bmp",
                                                        "svg", "ico",  "webp", "avif", "heic", "heif"};
// An extension may stand in only one of these lists. They are disjoint today, so the order of the
// tests in content_kind_from_extension does not affect the result.
constexpr std::array<std::string_view, 8> kAudioExt = {"mp3", "wav", "ogg", "aac", "m4a", "wma", "flac", "opus"};
constexpr std::array<std::string_view, 8> kVideoExt = {"mp4", "mov", "mkv", "avi", "wmv", "flv", "m4v", "webm"};
constexpr std::array<std::string_view, 17> kDocumentExt = {"md",  "markdown", "pdf",  "doc", "docx", "ppt",
                                                           "pptx", "xls",     "xlsx", "odt", "ods",  "odp",
                                                           "rtf", "txt",      "htm",  "html", "epub"};
constexpr std::array<std::string_view, 12> kThreeDExt = {"glb", "gltf", "obj", "fbx", "usd", "usdz",
                                                         "stl", "ply",  "dae", "3ds", "abc", "blend"};
constexpr std::array<std::string_view, 15> kCadExt = {"stp", "step", "igs", "iges", "dwg", "dxf",    "sat",   "x_t",
                                                      "x_b", "ipt",  "iam", "prt",  "asm", "sldprt", "sldasm"};
constexpr std::array<std::string_view, 9> kArchiveExt = {"zip", "tar", "tgz", "gz", "xz", "7z", "bz2", "rar", "zst"};
constexpr std::array<std::string_view, 5> kFontExt = {"ttf", "otf", "eot", "woff", "woff2"};
constexpr std::array<std::string_view, 31> kCodeExt = {
    "c",   "h",   "rs",  "py",  "js",  "ts",   "go",   "cc",   "hh",    "cs",    "rb",
    "kt",  "sh",  "tsx", "jsx", "cpp", "cxx",  "hpp",  "php",  "lua",   "zsh",   "ps1",
    "sql", "vue", "java", "bash", "fish", "swift", "scala", "astro", "svelte"};
constexpr std::array<std::string_view, 13> kDataExt = {"json", "jsonl", "ndjson", "yaml", "yml",    "toml",   "csv",
                                                       "tsv",  "xml",   "ipc",    "arrow", "parquet", "feather"};

// ---- application subtypes ----------------------------------------------------------------------------------

constexpr std::array<std::string_view, 10> kAppDocument = {
    "pdf",
    "rtf",
    "msword",
    "epub+zip",
    "vnd.oasis.opendocument.text",
    "vnd.oasis.opendocument.spreadsheet",
    "vnd.oasis.opendocument.presentation",
    "vnd.openxmlformats-officedocument.wordprocessingml.document",
    "vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "vnd.openxmlformats-officedocument.presentationml.presentation"};
constexpr std::array<std::string_view, 9> kAppData = {"json",   "ld+json",   "yaml",
                                                      "x-yaml", "toml",      "x-toml",
                                                      "x-parquet", "vnd.apache.arrow.file", "vnd.apache.arrow.stream"};
constexpr std::array<std::string_view, 8> kAppArchive = {"zip",    "gzip",    "x-tar",           "x-bzip",
                                                         "x-bzip2", "vnd.rar", "x-7z-compressed", "x-zip-compressed"};
// "vnd.ms-pki.stl" also contains the marker "stl". It counts as Cad because this exact list is
// consulted before the markers.
constexpr std::array<std::string_view, 11> kAppCad = {"step",  "x-step",  "iges",  "x-iges", "acad",          "x-acad",
                                                      "x-dwg", "vnd.dwg", "x-dxf", "vnd.dxf", "vnd.ms-pki.stl"};
// Unlike the lists above, these are searched for anywhere inside the subtype, so "x-obj" and
// "vnd.usdz+zip" both match. A short new marker could also catch unrelated subtypes.
constexpr std::array<std::string_view, 6> kThreeDMarkers = {"gltf", "ply", "usdz", "fbx", "obj", "stl"};

// ---- magic signatures ----------------------------------------------------------------------------------------

using Bytes = std::string_view;

// The size test must come first: compare throws std::out_of_range when the offset lies past the
// end. Input too short for the signature simply does not match.
bool at(Bytes b, std::size_t off, std::string_view sig) {
  return b.size() >= off + sig.size() && b.compare(off, sig.size(), sig) == 0;
}
// A signature containing a NUL byte has to come as a string_view with an explicit length. A plain
// literal ends at its first NUL, and one that begins with NUL would turn into an empty signature,
// which matches every input.
bool starts(Bytes b, std::string_view sig) { return at(b, 0, sig); }
// The limit keeps the answer for a large buffer the same as for a file, of which only the first
// kSniffWindow bytes are read. substr clamps the limit, so shorter input is fine.
bool contains(Bytes b, std::string_view s, std::size_t limit = kSniffWindow) {
  return b.substr(0, limit).find(s) != std::string_view::npos;
}
// Bytes 0 to 3 hold the box size and are not looked at. The brand is compared as a prefix, so
// "3gp" covers "3gp4" and "3gp5" alike, while a full brand needs its padding blank, as in "qt  ".
bool ftyp(Bytes b, std::string_view brand) { return at(b, 4, "ftyp") && at(b, 8, brand); }
// Bytes 4 to 7 hold the length of the RIFF data and are skipped; the form name that tells WAVE,
// WEBP and AVI apart follows at 8.
bool riff(Bytes b, std::string_view form) { return starts(b, "RIFF") && at(b, 8, form); }
bool zip(Bytes b) { return starts(b, std::string_view("PK\x03\x04", 4)); }
// A ZIP local header takes 30 bytes and the entry name follows. "mimetype" has 8 letters, so its
// content starts at 38, provided the entry comes first, is stored uncompressed and has no extra
// field. Only a prefix is compared, so a longer type beginning with `mime` matches too.
bool zip_mimetype(Bytes b, std::string_view mime) { return zip(b) && at(b, 30, "mimetype") && at(b, 38, mime); }
// WebM and Matroska open with the same four bytes and differ in the document type named in the
// header. Searching just the first 64 bytes keeps the same word further into the file from
// deciding.
bool ebml(Bytes b, std::string_view doc_type) {
  return starts(b, std::string_view("\x1A\x45\xDF\xA3", 4)) && contains(b.substr(0, 64), doc_type);
}
// Text that begins, after blanks, with `tag` (ASCII letters compared without regard to case).
bool text_starts(Bytes b, std::string_view tag) {
  std::size_t i = 0;
  // A UTF-8 byte order mark may precede the blanks; without this step, marked text would match
  // none of the tags.
  if (starts(b, "\xEF\xBB\xBF")) i = 3;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n')) ++i;
  // i never passes b.size(), so the subtraction cannot wrap around.
  if (b.size() - i < tag.size()) return false;
  // Only the input is lowered, so `tag` must be given in lower case.
  return detect_lower(b.substr(i, tag.size())) == tag;
}
// The casts matter where char is signed: a raw 0xFF byte would be -1 there and never equal 0xFF.
// The second bytes accepted here and in aac_adts do not overlap, so the order of those two table
// entries is free.
bool mpeg_audio_frame(Bytes b) {
  if (b.size() < 2 || static_cast<unsigned char>(b[0]) != 0xFF) return false;
  const auto c = static_cast<unsigned char>(b[1]);
  return c == 0xFB || c == 0xF3 || c == 0xF2;
}
// Needs just two bytes, like mpeg_audio_frame, so it is a weak test: any data starting with FF F1
// or FF F9 is taken for AAC.
bool aac_adts(Bytes b) {
  if (b.size() < 2 || static_cast<unsigned char>(b[0]) != 0xFF) return false;
  const auto c = static_cast<unsigned char>(b[1]);
  return c == 0xF1 || c == 0xF9;
}
// Only the first brand, at offset 8, is compared; compatible brands listed after it are not read.
bool mp4_family(Bytes b) {
  static constexpr std::array<std::string_view, 12> kBrands = {"isom", "iso2", "iso4", "iso5", "iso6", "mp41",
                                                               "mp42", "avc1", "dash", "MSNV", "NDAS", "F4V "};
  for (std::string_view brand : kBrands)
    if (ftyp(b, brand)) return true;
  return false;
}

// The matchers are lambdas without captures, which convert to plain function pointers and let the
// table be constexpr. Some literals in the table are split, as in "\x7F" "ELF", because a hex
// escape takes in every hex digit that follows: joined up, the E would become part of the number.
struct Signature {
  std::string_view mime;
  bool (*match)(Bytes);
};

// The order matters where formats share a container: the specific ones (a document inside a ZIP
// file, WebP inside RIFF, the ISO media brands) come before the general container.
constexpr Signature kSignatures[] = {
    // executables and binary modules
    {"application/wasm", [](Bytes b) { return starts(b, std::string_view("\0asm\x01\0\0\0", 8)); }},
    {"application/x-executable", [](Bytes b) { return starts(b, "\x7F" "ELF"); }},
    {"application/vnd.microsoft.portable-executable", [](Bytes b) { return starts(b, "MZ"); }},
    {"application/x-mach-binary",
     [](Bytes b) {
       // Two magic numbers, each in both byte orders: FE ED FA CE reversed is CE FA ED FE, and the
       // second pair differs only in CF.
       return starts(b, "\xFE\xED\xFA\xCE") || starts(b, "\xFE\xED\xFA\xCF") || starts(b, "\xCE\xFA\xED\xFE") ||
              starts(b, "\xCF\xFA\xED\xFE");
     }},
    {"application/java-vm", [](Bytes b) { return starts(b, "\xCA\xFE\xBA\xBE"); }},
    {"application/vnd.android.dex", [](Bytes b) { return starts(b, "dex\n") && at(b, 7, std::string_view("\0", 1)); }},
    {"application/x-shockwave-flash", [](Bytes b) { return (starts(b, "FWS") || starts(b, "CWS") || starts(b, "ZWS")); }},
    {"application/x-google-chrome-extension", [](Bytes b) { return starts(b, "Cr24"); }},
    {"application/x-nintendo-nes-rom", [](Bytes b) { return starts(b, "NES\x1A"); }},
    {"application/vnd.sqlite3", [](Bytes b) { return starts(b, std::string_view("SQLite format 3\0", 16)); }},
    {"application/x-ole-storage", [](Bytes b) { return starts(b, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"); }},
    // electronic books and office documents in ZIP containers
    {"application/epub+zip", [](Bytes b) { return zip_mimetype(b, "application/epub+zip"); }},
    {"application/vnd.oasis.opendocument.text",
     [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.text"); }},
    {"application/vnd.oasis.opendocument.spreadsheet",
     [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.spreadsheet"); }},
    {"application/vnd.oasis.opendocument.presentation",
     [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.presentation"); }},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     [](Bytes b) { return zip(b) && contains(b, "word/"); }},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     [](Bytes b) { return zip(b) && contains(b, "xl/"); }},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
     [](Bytes b) { return zip(b) && contains(b, "ppt/"); }},
    {"application/x-mobipocket-ebook", [](Bytes b) { return at(b, 60, "BOOKMOBI"); }},
    // archives and compressed data
    {"application/zip",
     [](Bytes b) {
       // The office and e-book tests above use zip() alone, which wants an entry at the start. The
       // two extra signatures cover archives that begin with another record, such as one with no
       // entries, which starts with PK 05 06.
       return zip(b) || starts(b, std::string_view("PK\x05\x06", 4)) || starts(b, std::string_view("PK\x07\x08", 4));
     }},
    {"application/x-tar", [](Bytes b) { return at(b, 257, "ustar"); }},
    {"application/vnd.rar", [](Bytes b) { return starts(b, "Rar!\x1A\x07"); }},
    {"application/gzip", [](Bytes b) { return starts(b, "\x1F\x8B\x08"); }},
    {"application/x-bzip2", [](Bytes b) { return starts(b, "BZh"); }},
    {"application/x-7z-compressed", [](Bytes b) { return starts(b, "7z\xBC\xAF\x27\x1C"); }},
    {"application/x-xz", [](Bytes b) { return starts(b, std::string_view("\xFD" "7zXZ\0", 6)); }},
    {"application/zstd", [](Bytes b) { return starts(b, "\x28\xB5\x2F\xFD"); }},
    {"application/x-lz4", [](Bytes b) { return starts(b, "\x04\x22\x4D\x18"); }},
    {"application/x-lzip", [](Bytes b) { return starts(b, "LZIP"); }},
    {"application/x-compress", [](Bytes b) { return starts(b, "\x1F\xA0") || starts(b, "\x1F\x9D"); }},
    {"application/vnd.ms-cab-compressed", [](Bytes b) { return starts(b, "MSCF") || starts(b, "ISc("); }},
    {"application/x-rpm", [](Bytes b) { return starts(b, "\xED\xAB\xEE\xDB"); }},
    {"application/vnd.debian.binary-package", [](Bytes b) { return starts(b, "!<arch>\ndebian"); }},
    {"application/x-unix-archive", [](Bytes b) { return starts(b, "!<arch>"); }},
    {"application/x-apple-diskimage", [](Bytes b) { return starts(b, "koly"); }},
    // audio (ISO media audio brands before the video family)
    {"audio/midi", [](Bytes b) { return starts(b, "MThd"); }},
    {"audio/mpeg", [](Bytes b) { return starts(b, "ID3") || mpeg_audio_frame(b); }},
    {"audio/m4a", [](Bytes b) { return ftyp(b, "M4A ") || starts(b, "M4A "); }},
    {"audio/opus", [](Bytes b) { return starts(b, "OggS") && at(b, 28, "OpusHead"); }},
    {"audio/ogg", [](Bytes b) { return starts(b, "OggS"); }},
    {"audio/x-flac", [](Bytes b) { return starts(b, "fLaC"); }},
    {"audio/x-wav", [](Bytes b) { return riff(b, "WAVE"); }},
    {"audio/amr", [](Bytes b) { return starts(b, "#!AMR\n"); }},
    {"audio/aac", [](Bytes b) { return aac_adts(b); }},
    {"audio/x-aiff", [](Bytes b) { return starts(b, "FORM") && at(b, 8, "AIFF"); }},
    {"audio/x-dsf", [](Bytes b) { return starts(b, "DSD "); }},
    {"audio/x-ape", [](Bytes b) { return starts(b, "MAC "); }},
    // documents
    {"application/pdf", [](Bytes b) { return starts(b, "%PDF"); }},
    {"application/rtf", [](Bytes b) { return starts(b, "{\\rtf"); }},
    {"application/postscript", [](Bytes b) { return starts(b, "%!"); }},
    // fonts
    {"font/woff", [](Bytes b) { return starts(b, "wOFF"); }},
    {"font/woff2", [](Bytes b) { return starts(b, "wOF2"); }},
    {"font/ttf", [](Bytes b) { return starts(b, std::string_view("\0\x01\0\0\0", 5)); }},
    {"font/otf", [](Bytes b) { return starts(b, "OTTO"); }},
    {"font/collection", [](Bytes b) { return starts(b, "ttcf"); }},
    {"application/vnd.ms-fontobject", [](Bytes b) { return at(b, 34, "LP") && b.size() > 36; }},
    // images
    {"image/jpeg", [](Bytes b) { return starts(b, "\xFF\xD8\xFF"); }},
    {"image/png", [](Bytes b) { return starts(b, "\x89PNG\r\n\x1A\n"); }},
    {"image/gif", [](Bytes b) { return starts(b, "GIF87a") || starts(b, "GIF89a"); }},
    {"image/webp", [](Bytes b) { return riff(b, "WEBP"); }},
    {"image/x-canon-cr2", [](Bytes b) { return starts(b, std::string_view("II*\0", 4)) && at(b, 8, "CR"); }},
    {"image/tiff", [](Bytes b) { return starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4)); }},
    {"image/bmp", [](Bytes b) { return starts(b, "BM") && at(b, 6, std::string_view("\0\0\0\0", 4)); }},
    {"image/vnd.ms-photo", [](Bytes b) { return starts(b, "II\xBC"); }},
    {"image/vnd.adobe.photoshop", [](Bytes b) { return starts(b, "8BPS"); }},
    {"image/vnd.microsoft.icon", [](Bytes b) { return starts(b, std::string_view("\0\0\x01\0", 4)) && b.size() > 6; }},
    {"image/x-icns", [](Bytes b) { return starts(b, "icns"); }},
    {"image/avif", [](Bytes b) { return ftyp(b, "avif") || ftyp(b, "avis"); }},
    {"image/heic", [](Bytes b) { return ftyp(b, "heic") || ftyp(b, "heix"); }},
    {"image/heif", [](Bytes b) { return ftyp(b, "mif1") || ftyp(b, "msf1"); }},
    {"image/jxl",
     [](Bytes b) { return starts(b, "\xFF\x0A") || starts(b, std::string_view("\0\0\0\x0CJXL \r\n\x87\n", 12)); }},
    {"image/jp2", [](Bytes b) { return starts(b, std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12)); }},
    {"image/x-xcf", [](Bytes b) { return starts(b, "gimp xcf"); }},
    {"model/gltf-binary", [](Bytes b) { return starts(b, "glTF"); }},
    // text
    {"text/html",
     [](Bytes b) { return text_starts(b, "<!doctype html") || text_starts(b, "<html") || text_starts(b, "<head"); }},
    {"image/svg+xml", [](Bytes b) { return text_starts(b, "<svg"); }},
    {"text/xml", [](Bytes b) { return text_starts(b, "<?xml"); }},
    {"text/x-shellscript", [](Bytes b) { return starts(b, "#!/"); }},
    {"text/calendar", [](Bytes b) { return text_starts(b, "begin:vcalendar"); }},
    {"text/vcard", [](Bytes b) { return text_starts(b, "begin:vcard"); }},
    // video
    {"video/x-m4v", [](Bytes b) { return ftyp(b, "M4V ") || ftyp(b, "M4VH") || ftyp(b, "M4VP"); }},
    {"video/quicktime", [](Bytes b) { return ftyp(b, "qt  ") || at(b, 4, "moov"); }},
    {"video/3gpp", [](Bytes b) { return ftyp(b, "3gp"); }},
    {"video/mp4", [](Bytes b) { return mp4_family(b); }},
    {"video/webm", [](Bytes b) { return ebml(b, "webm"); }},
    {"video/x-matroska", [](Bytes b) { return ebml(b, "matroska"); }},
    {"video/x-msvideo", [](Bytes b) { return riff(b, "AVI "); }},
    {"video/x-ms-asf", [](Bytes b) { return starts(b, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"); }},
    {"video/x-flv", [](Bytes b) { return starts(b, "FLV\x01"); }},
    {"video/mpeg",
     [](Bytes b) { return starts(b, std::string_view("\0\0\x01\xBA", 4)) || starts(b, std::string_view("\0\0\x01\xB3", 4)); }},
};

}  // namespace

// Expects the extension without its dot: "PNG" gives Image, but ".png" and the empty string are in
// no list and give Other.
ContentKind content_kind_from_extension(std::string_view ext) {
  const std::string e = detect_lower(ext);
  if (one_of(e, kImageExt)) return ContentKind::Image;
  if (one_of(e, kAudioExt)) return ContentKind::Audio;
  if (one_of(e, kVideoExt)) return ContentKind::Video;
  if (one_of(e, kDocumentExt)) return ContentKind::Document;
  if (one_of(e, kThreeDExt)) return ContentKind::ThreeDModel;
  if (one_of(e, kCadExt)) return ContentKind::Cad;
  if (one_of(e, kArchiveExt)) return ContentKind::Archive;
  if (one_of(e, kFontExt)) return ContentKind::Font;
  if (one_of(e, kCodeExt)) return ContentKind::Code;
  if (one_of(e, kDataExt)) return ContentKind::Data;
  return ContentKind::Other;
}

ContentKind content_kind_from_mime(std::string_view mime) {
  const std::string m = detect_lower(mime);
  const auto slash = m.find('/');
  // Both views point into m, the lowered local copy. Calling m.substr instead would create a
  // temporary string and leave the view dangling. Without a slash the whole text is the top type,
  // so plain "image" still gives Image.
  const std::string_view top = slash == std::string::npos ? std::string_view(m) : std::string_view(m).substr(0, slash);
  const std::string_view sub = slash == std::string::npos ? std::string_view() : std::string_view(m).substr(slash + 1);
  if (top == "image") return ContentKind::Image;
  if (top == "audio") return ContentKind::Audio;
  if (top == "video") return ContentKind::Video;
  if (top == "model") return ContentKind::ThreeDModel;
  if (top == "font") return ContentKind::Font;
  if (top == "text") {
    if (sub == "rtf" || sub == "html" || sub == "markdown" || sub == "richtext") return ContentKind::Document;
    if (sub == "csv" || sub == "tab-separated-values") return ContentKind::Data;
    // Text of any other subtype counts as Code, for instance the "text/x-shellscript" that
    // sniff_mime reports for a file starting with "#!/".
    return ContentKind::Code;
  }
  if (top == "application") {
    if (one_of(sub, kAppDocument)) return ContentKind::Document;
    if (one_of(sub, kAppData)) return ContentKind::Data;
    if (one_of(sub, kAppArchive)) return ContentKind::Archive;
    if (one_of(sub, kAppCad)) return ContentKind::Cad;
    if (sub == "vnd.ms-fontobject") return ContentKind::Font;
    // Says nothing about the content, so Other sends the detectors on to the bytes or the
    // extension.
    if (sub == "octet-stream") return ContentKind::Other;
    // Must stay behind the exact lists, since a substring hit here would otherwise override them.
    for (std::string_view marker : kThreeDMarkers)
      if (sub.find(marker) != std::string_view::npos) return ContentKind::ThreeDModel;
  }
  return ContentKind::Other;
}

// The first match wins, so table order decides: Ogg data with "OpusHead" at offset 28 gives
// "audio/opus", other Ogg data falls through to "audio/ogg". The returned view refers to a string
// literal in the table and stays valid after `bytes` is gone.
std::optional<std::string_view> sniff_mime(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  for (const Signature& s : kSignatures)
    if (s.match(bytes)) return s.mime;
  return std::nullopt;
}

std::optional<std::string> path_extension(const std::filesystem::path& path) {
  // Copied, because filename() returns a temporary path. A path ending in a slash has an empty
  // final component.
  const std::string name = path.filename().native();
  // ".." needs its own test: its last dot is at index 1, so the dot-file test below would let it
  // through with an empty extension. A single "." has its dot at 0 and is caught there.
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // The case is kept. A name that ends in a dot, such as "a.", gives an empty extension rather
  // than none.
  std::string ext = name.substr(dot + 1);
  if (!is_utf8(ext)) return std::nullopt;
  return ext;
}

namespace {

// Turns Other into "none", so that callers can tell a usable extension from an unknown one with a
// single test.
std::optional<ContentKind> kind_by_extension(const std::filesystem::path& p) {
  auto ext = path_extension(p);
  if (!ext) return std::nullopt;
  ContentKind k = content_kind_from_extension(*ext);
  if (k == ContentKind::Other) return std::nullopt;
  return k;
}

}  // namespace

// Reports no errors: a file that is missing, unreadable or empty is judged by its name alone, so a
// missing "a.png" still gives Image, without a MIME type.
DetectedContent detect_content_kind_from_path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // c_str() ends at the first NUL, so a path containing one would open a different file from the
  // one named. Such a path goes straight to the extension.
  if (native.find('\0') == std::string::npos) {
    // Only a regular file is peeked at: opening a FIFO waits for a writer (forever, on a thread of the run time)
    // and reading one, or a device, would take bytes that belong to whoever reads it next.
    int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // The check is made on the open descriptor, not on the path, so it describes the very object
    // that would be read even if the path is replaced meanwhile. O_NONBLOCK lets the open of a
    // FIFO return at once, so that it can be rejected here.
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      // Marks the file as not readable, so that the block below is skipped and the descriptor is
      // not closed twice.
      fd = -1;
    }
    if (fd >= 0) {
      std::string buf(kSniffWindow, '\0');
      // One read is enough: a short count merely gives the signatures less to look at, and an
      // error or an empty file leads to the extension.
      ssize_t n = ::read(fd, buf.data(), buf.size());
      ::close(fd);
      if (n > 0) {
        // Cuts off the zero filling; otherwise the signatures would see NUL bytes that are not in
        // the file.
        buf.resize(static_cast<std::size_t>(n));
        if (auto mime = sniff_mime(buf)) {
          ContentKind k = content_kind_from_mime(*mime);
          // A recognised type may still map to Other. An xz file sniffs as "application/x-xz",
          // which is in no list, so the result comes from the extension "xz": Archive, with no
          // MIME type.
          if (k != ContentKind::Other) return {k, std::string(*mime)};
        }
      }
    }
  }
  if (auto k = kind_by_extension(path)) return {*k, std::nullopt};
  return {};
}

// A declared type that maps to a kind is believed without looking at the bytes: PDF data declared
// as "image/png" gives Image and "image/png".
DetectedContent detect_content_kind_from_bytes(std::optional<std::string_view> bytes,
                                               std::optional<std::string_view> declared_mime,
                                               std::optional<std::string_view> file_name) {
  std::optional<std::string> declared;
  if (declared_mime) declared = std::string(*declared_mime);
  if (declared) {
    ContentKind k = content_kind_from_mime(*declared);
    // Returned as declared, with its case kept; only the comparison uses a lowered copy.
    if (k != ContentKind::Other) return {k, declared};
  }
  if (bytes && !bytes->empty()) {
    if (auto mime = sniff_mime(*bytes)) {
      ContentKind k = content_kind_from_mime(*mime);
      // Here the sniffed type replaces the declared one, which gave no kind: PNG data declared
      // "application/octet-stream" comes back as "image/png".
      if (k != ContentKind::Other) return {k, std::string(*mime)};
    }
  }
  if (file_name) {
    // The name supplies only the kind, and the declared type is kept beside it. "a.csv" with
    // unrecognised bytes and "application/octet-stream" gives Data with that same type.
    if (auto k = kind_by_extension(std::filesystem::path(std::string(*file_name)))) return {*k, declared};
  }
  return {ContentKind::Other, declared};
}

// The default replaces only an absent name; an empty string is a value and is returned as it is.
// mime_type_or_default follows the same rule.
std::string file_name_or_default(std::optional<std::string> name) {
  return name ? std::move(*name) : std::string("upload.bin");
}

std::string mime_type_or_default(std::optional<std::string> mime) {
  return mime ? std::move(*mime) : std::string("application/octet-stream");
}

// A given name is returned unchecked, even if empty or not valid UTF-8. Only the name taken from
// the path is tested, and one that fails gives none.
std::optional<std::string> display_name_or_path_name(std::optional<std::string> name,
                                                     const std::filesystem::path& path) {
  if (name) return name;
  std::string last = path.filename().native();
  if (last.empty() || last == "." || last == ".." || !is_utf8(last)) return std::nullopt;
  return last;
}

// Differs from display_name_or_path_name in one case: a final path component that is not valid
// UTF-8 is converted by utf8_lossy instead of being dropped.
std::optional<std::string> display_name_or_path_name_lossy(std::optional<std::string> name,
                                                           const std::filesystem::path& path) {
  if (name) return name;
  std::string last = path.filename().native();
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return utf8_lossy(last);
}

std::optional<std::string> extension_for_mime(std::optional<std::string_view> mime) {
  if (!mime) return std::nullopt;
  // Keys must be lower case, since only the input is lowered. Several types may share an
  // extension, as "audio/mpeg" and "audio/mp3" do, so the mapping cannot be reversed.
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"image/png", "png"},         {"image/jpeg", "jpg"},        {"image/gif", "gif"},
      {"image/webp", "webp"},       {"image/svg+xml", "svg"},     {"audio/mpeg", "mp3"},
      {"audio/mp3", "mp3"},         {"audio/wav", "wav"},         {"audio/x-wav", "wav"},
      {"audio/ogg", "ogg"},         {"audio/flac", "flac"},       {"video/mp4", "mp4"},
      {"video/webm", "webm"},       {"application/pdf", "pdf"},   {"application/zip", "zip"},
      {"application/json", "json"}, {"model/gltf+json", "gltf"},  {"model/gltf-binary", "glb"},
  };
  const std::string m = detect_lower(*mime);
  for (const auto& [k, v] : kTable)
    if (k == m) return std::string(v);
  return std::nullopt;
}

}  // namespace drovik::llm
