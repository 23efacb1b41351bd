/*
 * Converts chat messages into the engine's form and answers every load and inference with an
 * error. `complete` and `stream` pass the request's messages through `mistral_engine_messages`,
 * which converts them one by one and hands each image to `image_of`. Conversion comes first, so an
 * image that cannot be used is reported instead of the missing engine. The provider's state is set
 * at construction and not changed afterwards.
 */
#include "local/unavailable/mistral_engine.hpp"

#include "llm/content.hpp"
#include "runtime/log.hpp"
#include "runtime/util.hpp"

namespace drovik::local {

namespace {

constexpr std::string_view kContentTarget = "drovik::content";

// Returns a std::string so that the messages below can be built with `+`; two character pointers
// cannot be added.
std::string label() { return kMistralEngineLabel; }

// Turns one image source into bytes or a path, or into the Unsupported error that ends the whole
// conversion.
llm::LlmResult<EngineImage> image_of(const llm::ImageSource& source) {
  using S = llm::ImageSource;
  if (std::holds_alternative<S::Url>(source.v))
    return unexpected(llm::DrovikError::unsupported(
        label() + " backend does not fetch image URLs -- pass an ImageSource::File or ImageSource::Base64 instead"));
  if (const auto* b = std::get_if<S::Base64>(&source.v)) {
    auto bytes = rt::base64_decode(b->data);
    if (!bytes)
      return unexpected(llm::DrovikError::unsupported(label() + " backend could not decode base64 image data: " +
                                                      bytes.error().message()));
    // Decoded bytes fill the string alternative of EngineImage and a File source the path
    // alternative; the alternative is what tells a reader which one it has.
    return EngineImage{std::move(bytes).value()};
  }
  if (const auto* f = std::get_if<S::File>(&source.v)) return EngineImage{f->path};
  if (const auto* p = std::get_if<S::ProviderFile>(&source.v)) {
    // The provider and the id go into this event only; the returned error text names neither.
    DROVIK_WARN(kContentTarget,
                label() + ": ProviderFile not supported by local inference backend; dropped. Provider file references "
                          "describe remote, cloud-hosted assets, but " + label() +
                    " runs entirely on-device and cannot resolve them. Materialise the image into ImageSource::File "
                    "or ImageSource::Base64 before sending.",
                {"provider", llm::wire_name(p->provider)}, {"id", p->id});
    return unexpected(llm::DrovikError::unsupported(
        label() + " backend does not support ImageSource::ProviderFile -- local inference cannot resolve remote "
                  "provider file references; pass an ImageSource::File or ImageSource::Base64 instead"));
  }
  // The last alternative left. One added to ImageSource needs a branch above, since std::get
  // throws std::bad_variant_access on a mismatch.
  const auto& h = std::get<S::Handle>(source.v);
  DROVIK_WARN(kContentTarget,
              label() + ": ContentHandle not supported by local inference backend; dropped. Content handles point at "
                        "externally-stored bytes that the local engine cannot dereference. Resolve the handle to "
                        "ImageSource::File or ImageSource::Base64 before sending.",
              {"handle", h.handle.id});
  return unexpected(llm::DrovikError::unsupported(
      label() + " backend does not support ImageSource::Handle -- local inference cannot dereference external "
                "content handles; pass an ImageSource::File or ImageSource::Base64 instead"));
}

}  // namespace

std::string MistralEngineError::display() const {
  std::string name = kMistralEngineName;
  switch (kind) {
    case Kind::InvalidOptions: return name + " invalid options: " + detail;
    case Kind::Init: return name + " init failed: " + detail;
    case Kind::Inference: return name + " inference failed: " + detail;
    // Leaves the switch for the text below, which is also what a default-built error shows;
    // `detail` is not used there.
    case Kind::EngineNotAvailable: break;
  }
  return name + " engine not available: compile with the `engine` feature";
}

llm::LlmResult<EngineMessage> mistral_engine_message_content(const llm::ChatMessage& message) {
  EngineMessage out;
  out.role = message.role;
  // Plain string content is copied as it is and has no images, so the walk over parts is skipped.
  if (const auto* text = std::get_if<std::string>(&message.content.v)) {
    out.text = *text;
    return out;
  }
  // Tracks whether a text part was seen, not whether the text is empty. The parts "a", image, "b"
  // give "a\nb", and an empty part followed by "b" gives "\nb".
  bool first = true;
  for (const llm::ContentPart& part : message.content.as_parts()) {
    if (const auto* t = std::get_if<llm::ContentPart::Text>(&part.v)) {
      if (!first) out.text += '\n';
      out.text += t->text;
      first = false;
    } else if (const auto* img = std::get_if<llm::ImageContent>(&part.v)) {
      auto image = image_of(img->source);
      // One unusable image fails the whole message; the text and images gathered so far are
      // dropped.
      if (!image) return unexpected(std::move(image).error());
      // Images keep their order among themselves, but their place between the text parts is not
      // recorded.
      out.images.push_back(std::move(image).value());
    }
  }
  return out;
}

// On success the result has one entry per message at the same index, even for a message whose
// parts were all skipped. An empty list gives an empty result.
llm::LlmResult<std::vector<EngineMessage>> mistral_engine_messages(const std::vector<llm::ChatMessage>& messages) {
  std::vector<EngineMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    auto e = mistral_engine_message_content(m);
    if (!e) return unexpected(std::move(e).error());
    out.push_back(std::move(e).value());
  }
  return out;
}

Result<std::shared_ptr<MistralEngineProvider>, MistralEngineError> MistralEngineProvider::validate_model_id(
    MistralEngineOptions options) {
  // Only this factory makes the check; the public constructor, which make_shared needs, accepts an
  // empty id.
  if (options.model_id.empty())
    return unexpected(MistralEngineError{MistralEngineError::Kind::InvalidOptions, "model_id must not be empty"});
  return std::make_shared<MistralEngineProvider>(std::move(options));
}

// Shared by `complete`, `stream` and `load`, so that all three report the same label and text.
llm::DrovikError MistralEngineProvider::not_available() {
  return llm::DrovikError::provider(label(), MistralEngineError{}.display());
}

rt::Task<llm::LlmResult<llm::CompletionResponse>> MistralEngineProvider::complete(llm::CompletionRequest request) {
  // Converted only for its errors: the messages are not used further. A request without messages
  // converts without error and gets the not-available error.
  auto converted = mistral_engine_messages(request.messages);
  if (!converted) co_return unexpected(std::move(converted).error());
  co_return unexpected(not_available());
}

// Fails before a stream exists, so the caller finds the error in the task's result and not as an
// item of a stream.
rt::Task<llm::LlmResult<llm::ChunkStreamPtr>> MistralEngineProvider::stream(llm::CompletionRequest request) {
  auto converted = mistral_engine_messages(request.messages);
  if (!converted) co_return unexpected(std::move(converted).error());
  co_return unexpected(not_available());
}

rt::Task<llm::LlmResult<void>> MistralEngineProvider::load() { co_return unexpected(not_available()); }
// Succeeds with nothing to release, so cleanup after a failed `load` does not fail as well.
rt::Task<llm::LlmResult<void>> MistralEngineProvider::unload() { co_return llm::LlmResult<void>{}; }
rt::Task<bool> MistralEngineProvider::is_loaded() { co_return false; }
rt::Task<std::optional<std::uint64_t>> MistralEngineProvider::vram_bytes() { co_return std::nullopt; }

}  // namespace drovik::local
