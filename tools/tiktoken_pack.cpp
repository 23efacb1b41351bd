// Build-time generator: packs BPE rank tables (the encoders/*.json files of the
// pinned npm tiktoken package) into one compact binary blob, and writes a C++
// source that embeds the blob into the library with the assembler's .incbin.
//
// Usage: tiktoken_pack <out.bin> <out.cpp> <source-dir> <name>...
//   reads <source-dir>/<name>.json for every name.
//
// Each JSON file holds "pat_str", "special_tokens" (text -> rank) and
// "bpe_ranks": lines of "<tag> <first-rank> <base64 token> <base64 token> ...",
// the tokens of a line having consecutive ranks.
//
// Blob layout (little-endian, every section padded to 4 bytes):
//   "DRVKTOK1"  u32 version  u32 n_tables  u32 n_encodings  u32 0
//   table  x n_tables:    u32 n  u32 n_bytes  u32 ranks[n]  u32 offsets[n+1]  u8 bytes[n_bytes]
//   encoding x n_encodings: str name  str pattern  u32 table  u32 n_special
//                           (str token  u32 rank) x n_special
//   str = u32 length, bytes
// Tokens of a table are sorted by rank; offsets index into the table's bytes.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool b64_decode(const std::string& in, std::string& out) {
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    if (c == '=') break;
    int v = b64_value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

class Writer {
 public:
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void bytes(const std::string& s) {
    buf_ += s;
    pad();
  }
  void str(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes(s);
  }
  void pad() {
    while (buf_.size() % 4 != 0) buf_.push_back('\0');
  }
  std::string& data() { return buf_; }

 private:
  std::string buf_;
};

struct Table {
  std::vector<std::pair<std::uint32_t, std::string>> tokens;  // (rank, bytes), by rank
};

bool parse_ranks(const std::string& text, Table& table, std::string& err) {
  std::istringstream lines(text);
  std::string line;
  std::string decoded;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string tag, first;
    if (!(fields >> tag >> first)) {
      err = "malformed rank line";
      return false;
    }
    std::uint64_t rank = std::stoull(first);
    std::string tok;
    while (fields >> tok) {
      if (!b64_decode(tok, decoded) || decoded.empty() || decoded.size() > 0xFFFF) {
        err = "bad base64 token: " + tok;
        return false;
      }
      table.tokens.emplace_back(static_cast<std::uint32_t>(rank), decoded);
      ++rank;
    }
  }
  std::sort(table.tokens.begin(), table.tokens.end());
  for (std::size_t i = 1; i < table.tokens.size(); ++i) {
    if (table.tokens[i].first == table.tokens[i - 1].first) {
      err = "duplicate rank " + std::to_string(table.tokens[i].first);
      return false;
    }
  }
  return true;
}

std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: tiktoken_pack <out.bin> <out.cpp> <source-dir> <name>...\n";
    return 2;
  }
  const std::string out_bin = argv[1];
  const std::string out_cpp = argv[2];
  const std::string dir = argv[3];

  std::vector<Table> tables;
  std::map<std::uint64_t, std::uint32_t> table_by_digest;  // identical rank texts share a table
  struct Enc {
    std::string name, pattern;
    std::uint32_t table;
    std::vector<std::pair<std::string, std::uint32_t>> specials;
  };
  std::vector<Enc> encodings;

  for (int i = 4; i < argc; ++i) {
    const std::string name = argv[i];
    const std::string path = dir + "/" + name + ".json";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << "tiktoken_pack: cannot open " << path << "\n";
      return 1;
    }
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
      std::cerr << "tiktoken_pack: " << path << ": " << e.what() << "\n";
      return 1;
    }
    Enc enc;
    enc.name = name;
    enc.pattern = doc.at("pat_str").get<std::string>();
    for (auto& [tok, rank] : doc.at("special_tokens").items()) {
      enc.specials.emplace_back(tok, rank.get<std::uint32_t>());
    }
    const std::string& ranks = doc.at("bpe_ranks").get_ref<const std::string&>();
    const std::uint64_t digest = fnv1a(ranks);
    auto found = table_by_digest.find(digest);
    if (found != table_by_digest.end()) {
      enc.table = found->second;
    } else {
      Table t;
      std::string err;
      if (!parse_ranks(ranks, t, err)) {
        std::cerr << "tiktoken_pack: " << path << ": " << err << "\n";
        return 1;
      }
      enc.table = static_cast<std::uint32_t>(tables.size());
      table_by_digest.emplace(digest, enc.table);
      tables.push_back(std::move(t));
    }
    encodings.push_back(std::move(enc));
  }

  Writer w;
  w.data() += "DRVKTOK1";
  w.u32(1);
  w.u32(static_cast<std::uint32_t>(tables.size()));
  w.u32(static_cast<std::uint32_t>(encodings.size()));
  w.u32(0);
  for (const Table& t : tables) {
    std::string all;
    std::vector<std::uint32_t> offsets;
    for (const auto& [rank, bytes] : t.tokens) {
      offsets.push_back(static_cast<std::uint32_t>(all.size()));
      all += bytes;
    }
    offsets.push_back(static_cast<std::uint32_t>(all.size()));
    w.u32(static_cast<std::uint32_t>(t.tokens.size()));
    w.u32(static_cast<std::uint32_t>(all.size()));
    for (const auto& tok : t.tokens) w.u32(tok.first);
    for (std::uint32_t o : offsets) w.u32(o);
    w.bytes(all);
  }
  for (const Enc& e : encodings) {
    w.str(e.name);
    w.str(e.pattern);
    w.u32(e.table);
    w.u32(static_cast<std::uint32_t>(e.specials.size()));
    for (const auto& [tok, rank] : e.specials) {
      w.str(tok);
      w.u32(rank);
    }
  }

  {
    std::ofstream out(out_bin, std::ios::binary | std::ios::trunc);
    out.write(w.data().data(), static_cast<std::streamsize>(w.data().size()));
    if (!out) {
      std::cerr << "tiktoken_pack: cannot write " << out_bin << "\n";
      return 1;
    }
  }

  // The digest in the generated source changes whenever the blob does, so a
  // compiler cache never serves an object file with stale data.
  char digest[32];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(fnv1a(w.data())));
  std::string escaped_bin;
  for (char c : out_bin) {
    if (c == '\\' || c == '"') escaped_bin += '\\';
    escaped_bin += c;
  }
  std::string escaped_dir;
  for (char c : dir) {
    if (c == '\\' || c == '"') escaped_dir += '\\';
    escaped_dir += c;
  }
  std::ostringstream src;
  src << "// Generated by tools/tiktoken_pack.cpp; do not edit.\n"
      << "// blob digest " << digest << ", " << w.data().size() << " bytes\n"
      << "#include <cstddef>\n\n"
      << "__asm__(\n"
      << "    \".section .rodata.drovik_bpe_tables,\\\"a\\\",@progbits\\n\"\n"
      << "    \".balign 16\\n\"\n"
      << "    \".globl drovik_bpe_tables_begin\\n\"\n"
      << "    \".hidden drovik_bpe_tables_begin\\n\"\n"
      << "    \"drovik_bpe_tables_begin:\\n\"\n"
      << "    \".incbin \\\"" << escaped_bin << "\\\"\\n\"\n"
      << "    \".globl drovik_bpe_tables_end\\n\"\n"
      << "    \".hidden drovik_bpe_tables_end\\n\"\n"
      << "    \"drovik_bpe_tables_end:\\n\"\n"
      << "    \".previous\\n\");\n\n"
      << "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char drovik_bpe_tables_begin[];\n"
      << "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char drovik_bpe_tables_end[];\n\n"
      << "namespace drovik::llm::tokens::detail {\n"
      << "const unsigned char* embedded_tables_data() { return drovik_bpe_tables_begin; }\n"
      << "std::size_t embedded_tables_size() {\n"
      << "  return static_cast<std::size_t>(drovik_bpe_tables_end - drovik_bpe_tables_begin);\n"
      << "}\n"
      << "const char* embedded_tables_source() { return \"" << escaped_dir << "\"; }\n"
      << "}  // namespace drovik::llm::tokens::detail\n";
  std::ofstream out(out_cpp, std::ios::trunc);
  out << src.str();
  if (!out) {
    std::cerr << "tiktoken_pack: cannot write " << out_cpp << "\n";
    return 1;
  }
  return 0;
}
