/*
 * Serializes message content parts to ordered JSON. A part's variant picks the branch that writes
 * its members, and every media branch goes through one helper for the source. Converting a source
 * can fail, and that error is handed up unchanged through each caller.
 */
#include "llm/content.hpp"

namespace drovik::llm {
namespace {

// Merges several lambdas into one visitor. As no branch is generic, a new alternative that none of
// them accepts fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Adds "source" only after the conversion succeeded, so on error the object is left as it was.
LlmResult<void> put_source(nlohmann::ordered_json& o, const ImageSource& s) {
  auto j = s.to_json();
  if (!j) return drovik::unexpected(std::move(j).error());
  o["source"] = std::move(j).value();
  return {};
}

// Shared by audio and video, which have the same members and differ in the tag. Absent optionals
// are left out, not written as null.
template <class C>
LlmResult<nlohmann::ordered_json> timed_media(std::string_view tag, const C& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["type"] = std::string(tag);
  if (auto st = put_source(o, c.source); !st) return drovik::unexpected(std::move(st).error());
  if (c.media_type) o["media_type"] = *c.media_type;
  if (c.duration_seconds) o["duration_seconds"] = f32_json(*c.duration_seconds);
  return o;
}

}  // namespace

// Unlike the image branch of ContentPart::to_json, this object carries no "type".
LlmResult<nlohmann::ordered_json> image_content_to_json(const ImageContent& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (auto st = put_source(o, c.source); !st) return drovik::unexpected(std::move(st).error());
  if (c.media_type) o["media_type"] = *c.media_type;
  return o;
}

// The branches spell out their return type because std::visit needs the same one from each, and a
// plain `return o` would deduce the bare JSON type.
LlmResult<nlohmann::ordered_json> ContentPart::to_json() const {
  return std::visit(
      Overload{
          [](const Text& t) -> LlmResult<nlohmann::ordered_json> {
            nlohmann::ordered_json o = nlohmann::ordered_json::object();
            o["type"] = "text";
            o["text"] = t.text;
            return o;
          },
          [](const ImageContent& c) -> LlmResult<nlohmann::ordered_json> {
            nlohmann::ordered_json o = nlohmann::ordered_json::object();
            o["type"] = "image";
            if (auto st = put_source(o, c.source); !st) return drovik::unexpected(std::move(st).error());
            if (c.media_type) o["media_type"] = *c.media_type;
            return o;
          },
          [](const FileContent& c) -> LlmResult<nlohmann::ordered_json> {
            nlohmann::ordered_json o = nlohmann::ordered_json::object();
            o["type"] = "file";
            if (auto st = put_source(o, c.source); !st) return drovik::unexpected(std::move(st).error());
            o["media_type"] = c.media_type;
            if (c.filename) o["filename"] = *c.filename;
            return o;
          },
          [](const AudioContent& c) { return timed_media("audio", c); },
          [](const VideoContent& c) { return timed_media("video", c); },
      },
      v);
}

// The first part that fails ends the conversion, and the elements gathered so far are dropped.
LlmResult<nlohmann::ordered_json> content_parts_to_json(const std::vector<ContentPart>& parts) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& p : parts) {
    auto j = p.to_json();
    if (!j) return drovik::unexpected(std::move(j).error());
    a.push_back(std::move(j).value());
  }
  return a;
}

}  // namespace drovik::llm
