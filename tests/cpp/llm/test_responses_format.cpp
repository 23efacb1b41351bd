/*
 * Checks how message content turns into the JSON input parts of a Responses request, and which
 * content is dropped with a warning instead. Each test keeps a Warnings object alive, which routes
 * log events of this thread into a Recorder. Calling take() hands over what was logged so far and
 * empties the list, so every group of assertions sees only its own warnings. Converted parts must
 * log nothing, and dropped ones exactly one warning each, in call order.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "llm/openai/responses_format.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

using namespace drovik::llm;
namespace lg = drovik::log;

namespace {

// Holds its own copies of the strings, so it can be inspected after the log event is gone.
struct Warning {
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

class Recorder : public lg::Layer {
 public:
  // The event is copied and its field values are rendered to text before the lock is taken, so the
  // lock covers only the push.
  void on_event(const lg::EventInfo& e) override {
    Warning w{std::string(e.target()), std::string(e.message()), {}};
    for (const auto& f : e.fields()) {
      std::string v;
      lg::append_value(v, f.value);
      w.fields.emplace_back(f.name, v);
    }
    std::lock_guard lk(mu);
    seen.push_back(std::move(w));
  }
  std::mutex mu;
  std::vector<Warning> seen;
};

// Records the warnings logged on this thread while it lives.
struct Warnings {
  // Members are set up in declaration order: recorder, subscriber, scope. The comma expression
  // adds the recorder before the subscriber becomes current, so no warning can slip past.
  // Destruction runs in reverse and ends the scope first.
  Warnings()
      : rec(std::make_shared<Recorder>()),
        sub(lg::Subscriber::create(lg::Filter::parse("warn").value())),
        scope((sub->add_layer(rec), sub)) {}
  // Swaps in an empty list under the lock. A second call without new logging returns nothing.
  std::vector<Warning> take() {
    std::lock_guard lk(rec->mu);
    return std::exchange(rec->seen, {});
  }
  std::shared_ptr<Recorder> rec;
  std::shared_ptr<lg::Subscriber> sub;
  lg::ScopedSubscriber scope;
};

// The kind is Image even where the handle is used for files or audio. The warnings still say file
// or audio, so that word comes from the part and not from the handle.
ContentHandle content_handle() {
  ContentHandle h;
  h.id = "h-1";
  h.kind = ContentKind::Image;
  return h;
}

std::string field(const Warning& w, std::string_view name) {
  for (const auto& [n, v] : w.fields)
    if (n == name) return v;
  return "<none>";
}

// Common start of the local file warning. Each kind of content adds its own ending.
const std::string kLocalFile =
    "fal Responses API: local file source is not supported \u2014 use a URL or base64 source instead; ";

}  // namespace

TEST(ResponsesFormat, Images) {
  Warnings warnings;
  // Without a media type, Base64 images are labelled image/png.
  EXPECT_EQ(responses_input_image(ImageSource::base64("QUJD"), std::nullopt).dump(),
            R"({"image_url":"data:image/png;base64,QUJD","type":"input_image"})");
  EXPECT_EQ(responses_input_image(ImageSource::base64("QUJD"), "image/webp")["image_url"], "data:image/webp;base64,QUJD");
  // A URL passes through byte for byte, whatever it holds.
  EXPECT_EQ(responses_input_image(ImageSource::url("not a url \xC3\xA9"), "image/gif")["image_url"], "not a url \xC3\xA9");
  // Ids issued under either provider name are used directly as file_id; those of other providers
  // are dropped below.
  for (ProviderId p : {ProviderId::OpenAi, ProviderId::Responses})
    EXPECT_EQ(responses_input_image(ImageSource::provider_file(p, "file-1"), std::nullopt).dump(),
              R"({"file_id":"file-1","type":"input_image"})");
  // Also empties the list, so the indexes below start at the first dropped image.
  EXPECT_TRUE(warnings.take().empty());

  // Four drops in a row, giving w[0] to w[3]. responses_input_image signals a drop with a null
  // value, responses_input_parts with an empty optional.
  EXPECT_TRUE(responses_input_image(ImageSource::provider_file(ProviderId::Anthropic, "f-a"), std::nullopt).is_null());
  EXPECT_FALSE(responses_input_parts(ContentPart{ImageContent{ImageSource::provider_file(ProviderId::Gemini, "f-g"), {}}},
                                     "input_text"));
  EXPECT_TRUE(responses_input_image(ImageSource::file("/tmp/x.png"), std::nullopt).is_null());
  EXPECT_TRUE(responses_input_image(ImageSource::handle(content_handle()), std::nullopt).is_null());
  auto w = warnings.take();
  // Fatal on mismatch, because the lines below index into w.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].target, "drovik::content");
  EXPECT_EQ(w[0].message, "ProviderFile from a different provider requires a wired ContentStore to rehost; image content dropped.");
  EXPECT_EQ(field(w[0], "target_provider"), "Responses");
  EXPECT_EQ(field(w[0], "source_provider"), "Anthropic");
  EXPECT_EQ(field(w[0], "file_id"), "f-a");
  EXPECT_EQ(field(w[0], "kind"), "image");
  EXPECT_EQ(field(w[1], "source_provider"), "Gemini");
  // The local file warning has another target than the provider file warning, and no fields.
  EXPECT_EQ(w[2].target, "drovik_llm::providers::responses_format");
  EXPECT_EQ(w[2].message, kLocalFile + "image content dropped.");
  EXPECT_TRUE(w[2].fields.empty());
  EXPECT_EQ(w[3].message, "ContentHandle requires a wired ContentStore to resolve; image content dropped.");
  EXPECT_EQ(field(w[3], "handle_id"), "h-1");
  EXPECT_EQ(field(w[3], "target_provider"), "Responses");
}

TEST(ResponsesFormat, TextFileAudioAndVideoParts) {
  Warnings warnings;
  // The second argument becomes the type of a text part. The file and audio parts below keep their
  // own type even though "input_text" is passed.
  EXPECT_EQ(responses_input_parts(ContentPart::text("hi"), "output_text")->dump(), R"({"text":"hi","type":"output_text"})");
  // Empty text is still sent as a part, not dropped.
  EXPECT_EQ(responses_input_parts(ContentPart::text(""), "input_text")->dump(), R"({"text":"","type":"input_text"})");

  struct FileCase {
    FileContent file;
    std::string json;  // empty: dropped
  };
  // URLs and Base64 both go into file_url, the latter as a data URL. An empty media type is not
  // replaced by a default: it yields "data:;base64,". The filename is written only when there is
  // one. The last three rows are dropped and account for the three warnings checked after the
  // loop.
  const FileCase files[] = {
      {{ImageSource::url("https://x/doc.pdf"), "application/pdf", std::nullopt},
       R"({"file_url":"https://x/doc.pdf","type":"input_file"})"},
      {{ImageSource::base64("JVBE"), "application/pdf", "a.pdf"},
       R"({"file_url":"data:application/pdf;base64,JVBE","filename":"a.pdf","type":"input_file"})"},
      {{ImageSource::base64("eA=="), "", std::nullopt}, R"({"file_url":"data:;base64,eA==","type":"input_file"})"},
      {{ImageSource::provider_file(ProviderId::OpenAi, "file-9"), "application/pdf", "b.pdf"},
       R"({"file_id":"file-9","filename":"b.pdf","type":"input_file"})"},
      {{ImageSource::provider_file(ProviderId::Fal, "f"), "application/pdf", std::nullopt}, ""},
      {{ImageSource::file("/tmp/a.pdf"), "application/pdf", std::nullopt}, ""},
      {{ImageSource::handle(content_handle()), "application/pdf", std::nullopt}, ""},
  };
  for (const auto& c : files) {
    auto out = responses_input_parts(ContentPart{c.file}, "input_text");
    if (c.json.empty()) {
      // If a part does come back here, its JSON is printed with the failure.
      EXPECT_FALSE(out) << out->dump();
    } else {
      ASSERT_TRUE(out) << c.json;
      EXPECT_EQ(out->dump(), c.json);
    }
  }
  auto w = warnings.take();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(field(w[0], "kind"), "file");
  EXPECT_EQ(w[1].message, kLocalFile + "file content dropped.");
  EXPECT_EQ(w[2].message, "ContentHandle requires a wired ContentStore to resolve; file content dropped.");

  struct AudioCase {
    std::optional<std::string> media_type;
    std::string format;
  };
  // The format is whatever follows a leading "audio/", so "audio/mpeg" gives mpeg and "audio/"
  // gives an empty string. A type without that exact lower-case prefix, or no type at all, falls
  // back to mp3.
  const AudioCase formats[] = {{"audio/mpeg", "mpeg"}, {"audio/wav", "wav"}, {"wav", "mp3"},
                               {std::nullopt, "mp3"},  {"audio/", ""},      {"AUDIO/ogg", "mp3"}};
  for (const auto& c : formats) {
    auto out = responses_input_parts(ContentPart{AudioContent{ImageSource::base64("UklG"), c.media_type, 1.5f}}, "input_text");
    ASSERT_TRUE(out);
    // Compares JSON values, not text. The 1.5f passed in has no place in the output.
    EXPECT_EQ(*out, (drovik::Json{{"type", "input_audio"}, {"input_audio", {{"data", "UklG"}, {"format", c.format}}}}))
        << c.media_type.value_or("<none>");
  }
  EXPECT_TRUE(warnings.take().empty());

  // Audio goes only as Base64: a URL, a local file, any provider file (OpenAI's too) and a handle
  // are dropped, each with one warning.
  const ImageSource dropped_audio[] = {ImageSource::url("https://x/a.mp3"), ImageSource::file("/tmp/a.mp3"),
                                       ImageSource::provider_file(ProviderId::OpenAi, "file-a"),
                                       ImageSource::handle(content_handle())};
  for (const auto& src : dropped_audio)
    EXPECT_FALSE(responses_input_parts(ContentPart{AudioContent{src, "audio/mpeg", std::nullopt}}, "input_text"));
  w = warnings.take();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].message,
            "fal Responses API: audio URL inputs are not supported; pass base64 data via AudioContent::from_base64 "
            "instead. Audio content dropped.");
  EXPECT_EQ(w[1].message, kLocalFile + "audio content dropped.");
  EXPECT_EQ(field(w[2], "source_provider"), "OpenAi");
  EXPECT_EQ(field(w[2], "kind"), "audio");
  EXPECT_EQ(field(w[3], "kind"), "audio");

  // Base64 does not help here as it does for audio: video is dropped from any of these sources.
  for (const auto& src : {ImageSource::url("https://x/v.mp4"), ImageSource::base64("AAAA")})
    EXPECT_FALSE(responses_input_parts(ContentPart{VideoContent{src, "video/mp4", std::nullopt}}, "input_text"));
  w = warnings.take();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].message, "fal Responses API: video chat input is not supported; video content dropped.");
  EXPECT_EQ(w[0].target, "drovik_llm::providers::responses_format");
}
