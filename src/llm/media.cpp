/*
 * Converts media sources and content handles to and from JSON, and decides whether a source can go
 * into a request for a given provider. Reading takes the "type" tag first, then reads the fields
 * of the matching variant alternative; writing goes the other way, from the variant index to the
 * tag. Enums travel as names looked up by position in constant tables. Decoding and serialization
 * errors are passed up to the caller at once, without a partly filled value.
 */
#include "llm/media.hpp"

#include <array>

#include "runtime/util.hpp"

namespace drovik::llm {
namespace {

// Entries must stay in the order of the ProviderId enumerators: wire_name indexes this table by
// enum value and read_provider_id casts the matched index back. A reordering would compile and
// silently swap providers.
constexpr std::array<std::string_view, 7> kProviderNames = {"openai", "openai_compat", "azure", "anthropic",
                                                            "gemini", "responses", "fal"};
// Tied by position to ContentKind in the same way, so a new kind needs its name at the same place
// in both lists.
constexpr std::array<std::string_view, 11> kKindNames = {"image", "audio",   "video", "document",
                                                         "three_d_model", "cad", "archive", "font",
                                                         "code",  "data",    "other"};
// Follows the order of the alternatives in ImageSource's variant. to_json picks the tag by
// v.index(), and both switches on 0 to 4 rely on the same numbering.
constexpr std::array<std::string_view, 5> kSourceTags = {"url", "base64", "file", "provider_file", "handle"};

// The position of a field here is the index that the switch in ContentHandle::read receives, so
// the two must change together.
constexpr std::array<FieldSpec, 5> kHandleFields = {{
    {"id", Presence::Required},
    {"kind", Presence::Required},
    {"mime_type", Presence::Optional},
    {"byte_size", Presence::Optional},
    {"display_name", Presence::Optional},
}};

}  // namespace

std::string_view wire_name(ProviderId p) { return kProviderNames[static_cast<std::size_t>(p)]; }

Decoded<ProviderId> read_provider_id(ValueRef v) {
  auto idx = read_unit_enum(v, kProviderNames);
  if (!idx) return drovik::unexpected(std::move(idx).error());
  return static_cast<ProviderId>(*idx);
}

std::string_view wire_name(ContentKind k) { return kKindNames[static_cast<std::size_t>(k)]; }

Decoded<ContentKind> read_content_kind(ValueRef v) {
  auto idx = read_unit_enum(v, kKindNames);
  if (!idx) return drovik::unexpected(std::move(idx).error());
  return static_cast<ContentKind>(*idx);
}

nlohmann::ordered_json ContentHandle::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = id;
  o["kind"] = std::string(wire_name(kind));
  // Unset optional fields are left out rather than written as null.
  if (mime_type) o["mime_type"] = *mime_type;
  if (byte_size) o["byte_size"] = *byte_size;
  if (display_name) o["display_name"] = *display_name;
  return o;
}

Decoded<ContentHandle> ContentHandle::read(ValueRef v) {
  ContentHandle h;
  RecordOptions opts;
  // Turns off the array option for handles, whereas ImageSource::read takes its options from
  // variant_fields_options.
  opts.allow_array = false;
  auto st = read_record(
      v, RecordName::structure("ContentHandle"), kHandleFields,
      [&](std::size_t i, ValueRef f) -> DecodeStatus {
        switch (i) {
          case 0: return read_into(f, h.id);
          case 1: {
            auto k = read_content_kind(f);
            // An unknown kind stops the read with its own decode error; h.kind does not fall back
            // to its default.
            if (!k) return drovik::unexpected(std::move(k).error());
            h.kind = *k;
            return {};
          }
          case 2: return read_into(f, h.mime_type);
          case 3: return read_into(f, h.byte_size);
          default: return read_into(f, h.display_name);
        }
      },
      opts);
  if (!st) return drovik::unexpected(std::move(st).error());
  return h;
}

LlmResult<nlohmann::ordered_json> ImageSource::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["type"] = std::string(kSourceTags[v.index()]);
  switch (v.index()) {
    case 0: o["url"] = std::get<Url>(v).url; break;
    case 1: o["data"] = std::get<Base64>(v).data; break;
    case 2: {
      // On POSIX systems native() gives the raw bytes of the path, and file names there need not
      // be UTF-8. JSON strings must be, and nlohmann's default dump throws on bad bytes, so the
      // path is refused here with an ordinary error.
      const std::string& p = std::get<File>(v).path.native();
      if (!rt::is_valid_utf8(p)) {
        return drovik::unexpected(DrovikError::serialization("path contains invalid UTF-8 characters"));
      }
      o["path"] = p;
      break;
    }
    case 3: {
      const auto& pf = std::get<ProviderFile>(v);
      o["provider"] = std::string(wire_name(pf.provider));
      o["id"] = pf.id;
      break;
    }
    default: o["handle"] = std::get<Handle>(v).handle.to_json(); break;
  }
  return o;
}

// Each case reads into a local alternative and moves it into out.v. The move happens even when
// read_record failed, which does no harm because st is tested after the switch and out is then
// discarded. A new case must therefore store its status in st.
Decoded<ImageSource> ImageSource::read(ValueRef v) {
  auto tag = read_tag(v, "type", "internally tagged enum ImageSource", kSourceTags);
  if (!tag) return drovik::unexpected(std::move(tag).error());
  // The tag sits among the variant's own fields, so the options are built with its name, "type",
  // for the record reads below.
  const RecordOptions opts = variant_fields_options(v, "type");
  ImageSource out;
  DecodeStatus st;
  switch (*tag) {
    case 0: {
      static constexpr FieldSpec f[] = {{"url", Presence::Required}};
      Url u;
      st = read_record(v, RecordName::variant("ImageSource", "Url"), f,
                       [&](std::size_t, ValueRef x) { return read_into(x, u.url); }, opts);
      out.v = std::move(u);
      break;
    }
    case 1: {
      static constexpr FieldSpec f[] = {{"data", Presence::Required}};
      Base64 b;
      st = read_record(v, RecordName::variant("ImageSource", "Base64"), f,
                       [&](std::size_t, ValueRef x) { return read_into(x, b.data); }, opts);
      out.v = std::move(b);
      break;
    }
    case 2: {
      static constexpr FieldSpec f[] = {{"path", Presence::Required}};
      std::string p;
      st = read_record(v, RecordName::variant("ImageSource", "File"), f,
                       [&](std::size_t, ValueRef x) { return read_into(x, p); }, opts);
      out.v = File{std::filesystem::path(std::move(p))};
      break;
    }
    case 3: {
      static constexpr FieldSpec f[] = {{"provider", Presence::Required}, {"id", Presence::Required}};
      ProviderFile pf;
      st = read_record(
          v, RecordName::variant("ImageSource", "ProviderFile"), f,
          [&](std::size_t i, ValueRef x) -> DecodeStatus {
            // Index 1 is "id" in the field list above; what remains is index 0, the provider,
            // which goes through the enum reader.
            if (i == 1) return read_into(x, pf.id);
            auto p = read_provider_id(x);
            if (!p) return drovik::unexpected(std::move(p).error());
            pf.provider = *p;
            return {};
          },
          opts);
      out.v = std::move(pf);
      break;
    }
    default: {
      static constexpr FieldSpec f[] = {{"handle", Presence::Required}};
      Handle h;
      st = read_record(
          v, RecordName::variant("ImageSource", "Handle"), f,
          [&](std::size_t, ValueRef x) -> DecodeStatus {
            auto r = ContentHandle::read(x);
            if (!r) return drovik::unexpected(std::move(r).error());
            h.handle = std::move(r).value();
            return {};
          },
          opts);
      out.v = std::move(h);
      break;
    }
  }
  if (!st) return drovik::unexpected(std::move(st).error());
  return out;
}

// Url, Base64 and File sources pass for any target, with no check that the URL or file exists. The
// second argument of each error names the source, such as "handle:abc" for a handle whose id is
// abc.
LlmResult<void> check_media_sendable(const ImageSource& source, ProviderId target, std::string_view kind) {
  if (const auto* h = std::get_if<ImageSource::Handle>(&source.v)) {
    return drovik::unexpected(DrovikError::media_invalid(
        "ContentHandle requires a wired ContentStore to resolve; " + std::string(kind) +
            " content cannot be sent unresolved",
        "handle:" + h->handle.id));
  }
  if (const auto* pf = std::get_if<ImageSource::ProviderFile>(&source.v)) {
    // The comparison is exact, not by family: a file held by OpenAi is refused for Azure or
    // Responses as well as for Gemini.
    if (pf->provider != target) {
      return drovik::unexpected(DrovikError::media_invalid(
          "ProviderFile from a different provider (" + std::string(wire_name(pf->provider)) + ", not " +
              std::string(wire_name(target)) + ") requires a wired ContentStore to rehost; " + std::string(kind) +
              " content cannot be sent",
          "provider_file:" + pf->id));
    }
  }
  return {};
}

}  // namespace drovik::llm
