/*
 * Turns one content part of a message into the JSON object that the Responses input expects, or
 * into nothing plus a logged warning. responses_input_parts picks the branch by the part's variant
 * type and hands images, files and audio to a builder of their own, which then branches on where
 * the bytes live: a URL, inline base64, a provider's file, a local path or a handle. No state is
 * kept between calls and no error is returned, so the warning is the sole trace of a dropped part.
 */
#include "llm/openai/responses_format.hpp"

#include "llm/content_warnings.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace drovik::llm {

namespace {

constexpr std::string_view kResponsesTarget = "drovik_llm::providers::responses_format";
constexpr std::string_view kResponsesKindWords[] = {"image", "audio", "video", "file", "document"};
// The values index kResponsesKindWords, so the two must stay in step: kFile is 3 because "file" is
// the fourth word. The gap at 2 is the word "video", whose warning is written out in full instead.
enum Kind : int { kImage = 0, kAudio = 1, kFile = 3 };

void warn_responses_dropped(std::string_view message) { DROVIK_WARN(kResponsesTarget, message); }

void warn_responses_handle(const ImageSource::Handle& h, int kind) {
  llm::warn_handle_needs_store(ProviderId::Responses, h, kResponsesKindWords[kind]);
}

void warn_responses_rehost(const ImageSource::ProviderFile& f, int kind) {
  llm::warn_provider_file_needs_rehost(ProviderId::Responses, f, kResponsesKindWords[kind]);
}

// A file id means something only to the service that issued it. Ids marked OpenAi and ids marked
// Responses are both accepted here; one from another provider makes the caller warn and drop the
// part.
bool file_id_usable(const ImageSource::ProviderFile& f) {
  return f.provider == ProviderId::OpenAi || f.provider == ProviderId::Responses;
}

// Expects `data` to be base64 text already, since it is appended as it stands. With "image/png"
// and "AAAA" the result is "data:image/png;base64,AAAA".
std::string data_url(std::string_view media_type, std::string_view data) {
  std::string out = "data:";
  out.append(media_type);
  out.append(";base64,");
  out.append(data);
  return out;
}

std::string local_file_warning(std::string_view kind) {
  return "fal Responses API: local file source is not supported \u2014 use a URL or base64 source instead; " +
         std::string(kind) + " content dropped.";
}

// Fills in the source member first and returns early for each source that cannot be sent, so a
// half-built object never leaves the function. Inline data travels in "file_url" too, as a data
// URL built with the file's own media type.
std::optional<drovik::Json> responses_file_part(const FileContent& f) {
  drovik::Json out = drovik::Json::object();
  out["type"] = "input_file";
  if (const auto* u = std::get_if<ImageSource::Url>(&f.source.v)) {
    out["file_url"] = u->url;
  } else if (const auto* b = std::get_if<ImageSource::Base64>(&f.source.v)) {
    out["file_url"] = data_url(f.media_type, b->data);
  } else if (const auto* p = std::get_if<ImageSource::ProviderFile>(&f.source.v)) {
    if (!file_id_usable(*p)) {
      warn_responses_rehost(*p, kFile);
      return std::nullopt;
    }
    out["file_id"] = p->id;
  } else if (std::holds_alternative<ImageSource::File>(f.source.v)) {
    warn_responses_dropped(local_file_warning("file"));
    return std::nullopt;
  } else {
    // The earlier branches have ruled out the other source forms, so what remains must be a
    // Handle. If the source variant gains an alternative, it needs a branch above, or std::get
    // throws here.
    warn_responses_handle(std::get<ImageSource::Handle>(f.source.v), kFile);
    return std::nullopt;
  }
  // Reached just for sources that were accepted, so the name is added in the same way to a URL, a
  // data URL or a file id.
  if (f.filename) out["filename"] = *f.filename;
  return out;
}

std::optional<drovik::Json> responses_audio_part(const AudioContent& a) {
  if (const auto* b = std::get_if<ImageSource::Base64>(&a.source.v)) {
    constexpr std::string_view kPrefix = "audio/";
    std::string format = "mp3";
    // The format is the media subtype: "audio/wav" has its first six characters cut off and gives
    // "wav". A missing media type, or one outside "audio/", keeps the "mp3" default.
    if (a.media_type && a.media_type->size() >= kPrefix.size() && a.media_type->compare(0, kPrefix.size(), kPrefix) == 0)
      format = a.media_type->substr(kPrefix.size());
    drovik::Json inner = drovik::Json::object();
    inner["data"] = b->data;
    inner["format"] = std::move(format);
    drovik::Json out = drovik::Json::object();
    out["type"] = "input_audio";
    out["input_audio"] = std::move(inner);
    return out;
  }
  if (std::holds_alternative<ImageSource::Url>(a.source.v)) {
    warn_responses_dropped(
        "fal Responses API: audio URL inputs are not supported; pass base64 data via AudioContent::from_base64 "
        "instead. Audio content dropped.");
  } else if (std::holds_alternative<ImageSource::File>(a.source.v)) {
    warn_responses_dropped(local_file_warning("audio"));
  } else if (const auto* p = std::get_if<ImageSource::ProviderFile>(&a.source.v)) {
    // The Responses input has no file id form for audio, so even an OpenAI file needs rehosting.
    warn_responses_rehost(*p, kAudio);
  } else {
    warn_responses_handle(std::get<ImageSource::Handle>(a.source.v), kAudio);
  }
  return std::nullopt;
}

}  // namespace

// Signals a dropped image with a JSON null rather than an empty optional, so callers must test
// is_null() before they put the result into a message.
drovik::Json responses_input_image(const ImageSource& source, const std::optional<std::string>& media_type) {
  drovik::Json out = drovik::Json::object();
  out["type"] = "input_image";
  if (const auto* u = std::get_if<ImageSource::Url>(&source.v)) {
    out["image_url"] = u->url;
    return out;
  }
  if (const auto* b = std::get_if<ImageSource::Base64>(&source.v)) {
    out["image_url"] = data_url(media_type ? std::string_view(*media_type) : std::string_view("image/png"), b->data);
    return out;
  }
  if (const auto* p = std::get_if<ImageSource::ProviderFile>(&source.v)) {
    if (file_id_usable(*p)) {
      out["file_id"] = p->id;
      return out;
    }
    warn_responses_rehost(*p, kImage);
    return nullptr;
  }
  if (std::holds_alternative<ImageSource::File>(source.v)) {
    warn_responses_dropped(local_file_warning("image"));
    return nullptr;
  }
  warn_responses_handle(std::get<ImageSource::Handle>(source.v), kImage);
  return nullptr;
}

std::optional<drovik::Json> responses_input_parts(const ContentPart& part, std::string_view text_type) {
  if (const auto* t = std::get_if<ContentPart::Text>(&part.v)) {
    drovik::Json out = drovik::Json::object();
    out["type"] = std::string(text_type);
    out["text"] = t->text;
    return out;
  }
  if (const auto* i = std::get_if<ImageContent>(&part.v)) {
    drovik::Json img = responses_input_image(i->source, i->media_type);
    if (img.is_null()) return std::nullopt;
    return img;
  }
  if (const auto* f = std::get_if<FileContent>(&part.v)) return responses_file_part(*f);
  if (const auto* a = std::get_if<AudioContent>(&part.v)) return responses_audio_part(*a);
  // Whatever is not text, image, file or audio falls through to here and is reported as video, so
  // a new kind of content part needs its own branch above this line.
  warn_responses_dropped("fal Responses API: video chat input is not supported; video content dropped.");
  return std::nullopt;
}

}  // namespace drovik::llm
