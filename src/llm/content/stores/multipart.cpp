/*
 * Builds multipart request bodies for file uploads and percent-encodes ids for use in URL paths.
 * Each builder writes its parts into one string, passing the MIME type through a check that falls
 * back to a generic type. The two form-data builders also reject file names that would break a
 * header line and escape the rest, while the third carries the name inside JSON.
 */
#include "llm/content/stores/multipart.hpp"

#include "llm/http/http.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

namespace {

bool token(std::string_view s) { return !s.empty() && valid_header_name(s); }

constexpr std::string_view kCrlf = "\r\n";

}  // namespace

bool valid_part_mime(std::string_view mime) {
  // For "image/png; q=1" semi is 9, so the essence is "image/png" and the rest is checked as
  // parameters. Without a semicolon, npos makes substr take the whole string.
  const auto semi = mime.find(';');
  std::string_view essence = mime.substr(0, semi);
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  if (!token(essence.substr(0, slash)) || !token(essence.substr(slash + 1))) return false;
  if (semi != std::string_view::npos) {
    for (char c : mime.substr(semi)) {
      const auto u = static_cast<unsigned char>(c);
      // Parameters may hold only tabs and printable ASCII, so a line break cannot end the
      // Content-Type header early.
      if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
    }
  }
  return true;
}

std::string part_mime_or_octet_stream(std::string_view mime) {
  return valid_part_mime(mime) ? std::string(mime) : std::string("application/octet-stream");
}

LlmResult<void> check_part_file_name(std::string_view store, std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set; a view made from the bare literal would
  // stop before it.
  if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return drovik::unexpected(DrovikError::validation(
        std::string(store) + ": file name contains a line break or NUL character", "display_name"));
  }
  return {};
}

// Makes the name fit a quoted string: a"b\c becomes a\"b\\c. Line breaks pass through, so callers
// run check_part_file_name first.
std::string escape_part_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 8);
  for (char c : name) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

LlmResult<std::string> build_openai_multipart(std::string_view boundary, std::string_view data, std::string_view file_name,
                                              std::string_view mime, std::string_view purpose) {
  if (auto ok = check_part_file_name("OpenAiFilesStore", file_name); !ok) return drovik::unexpected(std::move(ok).error());
  std::string b;
  b.reserve(data.size() + 512);
  b.append("--").append(boundary).append(kCrlf);
  b.append("Content-Disposition: form-data; name=\"purpose\"").append(kCrlf).append(kCrlf);
  b.append(purpose).append(kCrlf);
  b.append("--").append(boundary).append(kCrlf);
  b.append("Content-Disposition: form-data; name=\"file\"; filename=\"")
      .append(escape_part_file_name(file_name))
      .append("\"")
      .append(kCrlf);
  b.append("Content-Type: ").append(part_mime_or_octet_stream(mime)).append(kCrlf).append(kCrlf);
  // The CRLF after the data belongs to the delimiter, not to the content. The boundary must not
  // occur in the data, which the caller has to ensure.
  b.append(data).append(kCrlf);
  b.append("--").append(boundary).append("--").append(kCrlf);
  return b;
}

LlmResult<std::string> build_file_multipart(std::string_view boundary, std::string_view field, std::string_view file_name,
                                            std::string_view mime, std::string_view data) {
  if (auto ok = check_part_file_name("AnthropicFilesStore", file_name); !ok) return drovik::unexpected(std::move(ok).error());
  std::string b;
  b.reserve(data.size() + 256);
  b.append("--").append(boundary).append(kCrlf);
  b.append("Content-Disposition: form-data; name=\"")
      .append(field)
      .append("\"; filename=\"")
      .append(escape_part_file_name(file_name))
      .append("\"")
      .append(kCrlf);
  b.append("Content-Type: ").append(part_mime_or_octet_stream(mime)).append(kCrlf).append(kCrlf);
  b.append(data);
  b.append(kCrlf).append("--").append(boundary).append("--").append(kCrlf);
  return b;
}

std::string build_gemini_multipart(std::string_view boundary, std::string_view display_name, std::string_view mime,
                                   std::string_view data) {
  // JSON escaping takes care of quotes and line breaks in the name, so no file name check is
  // needed. The replace handler substitutes invalid UTF-8, where the default one would throw.
  const std::string meta =
      drovik::Json{{"file", drovik::Json{{"display_name", std::string(display_name)}}}}.dump(
          -1, ' ', false, drovik::Json::error_handler_t::replace);
  std::string b;
  b.reserve(data.size() + meta.size() + 256);
  b.append("--").append(boundary).append(kCrlf);
  b.append("Content-Type: application/json; charset=UTF-8").append(kCrlf).append(kCrlf);
  b.append(meta).append(kCrlf);
  b.append("--").append(boundary).append(kCrlf);
  b.append("Content-Type: ").append(part_mime_or_octet_stream(mime)).append(kCrlf).append(kCrlf);
  b.append(data).append(kCrlf);
  b.append("--").append(boundary).append("--").append(kCrlf);
  return b;
}

std::string encode_path_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  // The loop below leaves dots as they are, and a segment of just "." or ".." would be read as
  // path navigation. ".." becomes "%2E%2E".
  if (id == "." || id == "..") {
    for (std::size_t i = 0; i < id.size(); ++i) out += "%2E";
    return out;
  }
  for (char c : id) {
    // The unsigned value keeps the kHex index within 0 to 15 for bytes above 0x7F. A slash, 0x2F,
    // gives "%2F", and a percent sign is itself encoded, so an already encoded id is encoded
    // again.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
        u == '_' || u == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

}  // namespace drovik::llm
