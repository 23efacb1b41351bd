/*
 * Exercises the local backends that answer without a working engine: option validation, conversion
 * of chat messages into engine input, and the exact error texts. Small builders make the messages
 * and requests, and run() turns each returned task into a plain value the assertions can read.
 * Several tests pass input with more than one fault, so the reported error shows which check comes
 * first. Where a refusal may also log, a LogCapture opened just before the call collects its
 * events, so its lifetime decides which events are counted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "llm/middleware_fakes.hpp"
#include "local/unavailable/media_engines.hpp"
#include "local/unavailable/mistral_engine.hpp"

namespace drovik::local {
namespace {

using llm::ChatMessage;
using llm::ContentPart;
using llm::ImageContent;
using llm::ImageSource;
using llm::MessageContent;

// Blocks the test thread until the task has finished on the shared runtime, then hands back its
// result.
template <class T>
T run(rt::Task<T> t) {
  return rt::Runtime::shared().block_on(std::move(t));
}

// The role is Assistant rather than User so that a conversion which ignored the role and fell back
// to the user's would be noticed.
ChatMessage with_parts(std::vector<ContentPart> parts) {
  ChatMessage m;
  m.role = llm::Role::Assistant;
  m.content = MessageContent::parts(std::move(parts));
  return m;
}

ContentPart image(ImageSource s) { return ContentPart{ImageContent{std::move(s), std::nullopt}}; }

TEST(MistralEngineMessages, TextPartsJoinAndImagesKeepTheirForm) {
  // The audio part leaves no trace in the result: it adds neither text nor an image, and it causes
  // no error.
  auto m = mistral_engine_message_content(with_parts(
      {ContentPart::text("a"), ContentPart{llm::AudioContent{ImageSource::url("x"), std::nullopt, std::nullopt}},
       image(ImageSource::base64("aGk=")), ContentPart::text("b"), image(ImageSource::file("/tmp/p.png"))}));
  ASSERT_TRUE(m);
  // One newline joins the two texts although other parts stand between them, so skipped parts must
  // not add separators of their own.
  EXPECT_EQ(m->text, "a\nb");
  EXPECT_EQ(m->role, llm::Role::Assistant);
  ASSERT_EQ(m->images.size(), 2u);
  // Base64 data arrives decoded ("aGk=" is the two bytes "hi"), while a file source stays a path,
  // so the variant's alternative tells the two apart.
  EXPECT_EQ(std::get<std::string>(m->images[0].data), "hi");
  EXPECT_EQ(std::get<std::filesystem::path>(m->images[1].data), "/tmp/p.png");
  // A message of images alone is valid and has empty text. The empty path passes too, as the
  // conversion does not check it.
  auto empty = mistral_engine_message_content(with_parts({image(ImageSource::file(""))}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
}

TEST(MistralEngineMessages, UnresolvableSourcesFailAndOnlyStoreBackedOnesWarn) {
  struct Case {
    ImageSource source;
    std::string text_start;
    bool warns;
  };
  llm::ContentHandle h;
  h.id = "h1";
  // Both base64 cases break strict decoding. "aGk" lacks its padding. In "aGl=" the last letter
  // has value 37, binary 100101, whose two low bits belong to no byte and must be zero; "k", 36,
  // satisfies that.
  std::vector<Case> cases = {
      {ImageSource::url("https://x/a.png"), "mistral_engine backend does not fetch image URLs", false},
      {ImageSource::base64("aGk"), "mistral_engine backend could not decode base64 image data: ", false},
      {ImageSource::base64("aGl="), "mistral_engine backend could not decode base64 image data: ", false},
      {ImageSource::provider_file(llm::ProviderId::OpenAi, "file-1"),
       "mistral_engine backend does not support ImageSource::ProviderFile", true},
      {ImageSource::handle(h), "mistral_engine backend does not support ImageSource::Handle", true},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps a warning from one source out of the count of the next.
    llm::testing::LogCapture logs;
    // The first message converts without trouble, so the failure shows that a single bad image
    // refuses the whole list.
    std::vector<ChatMessage> msgs = {ChatMessage::user("fine"), with_parts({ContentPart::text("t"), image(c.source)})};
    auto r = mistral_engine_messages(msgs);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), llm::DrovikError::Kind::Unsupported) << c.text_start;
    // rfind with position 0 matches only at the start. The decoder's own detail after the colon is
    // therefore left open.
    EXPECT_EQ(r.error().to_string().rfind("unsupported: " + c.text_start, 0), 0u) << r.error().to_string();
    EXPECT_EQ(logs.events("drovik::content").size(), c.warns ? 1u : 0u) << c.text_start;
  }
}

TEST(MistralEngineProvider, ValidatesOnlyTheModelIdAndRefusesEveryEngineOperation) {
  EXPECT_EQ(MistralEngineProvider::validate_model_id({}).error().display(),
            "mistral invalid options: model_id must not be empty");
  // A single space counts as a model id: only emptiness is checked, and the id comes back
  // untrimmed below.
  auto p = MistralEngineProvider::validate_model_id(MistralEngineOptions{.model_id = " "});
  ASSERT_TRUE(p);
  auto provider = std::move(p).value();
  EXPECT_EQ(provider->model_id(), " ");
  const std::string refusal = "mistral_engine error: mistral engine not available: compile with the `engine` feature";
  EXPECT_EQ(run(provider->complete(llm::testing::ask("hi"))).error().to_string(), refusal);
  EXPECT_EQ(run(provider->stream(llm::testing::ask("hi"))).error().to_string(), refusal);
  EXPECT_EQ(run(provider->load()).error().to_string(), refusal);
  // Unloading succeeds even though load() was refused, and the state queries give plain answers,
  // so callers can clean up without handling an error.
  EXPECT_TRUE(run(provider->unload()));
  EXPECT_FALSE(run(provider->is_loaded()));
  EXPECT_EQ(run(provider->vram_bytes()), std::nullopt);
}

TEST(DiffusionOptions, ChecksRunInOrderAndNaNPasses) {
  // Reduces a validation result to one string, "ok" or the error text, so that each case fits on a
  // line.
  auto text = [](DiffusionOptions o) {
    auto r = validate_diffusion_options(std::move(o));
    return r ? std::string("ok") : r.error().display();
  };
  // Two faults at once: the device message wins over the zero width, and in the next case so does
  // the model id.
  EXPECT_EQ(text({.device = "", .width = 0}), "diffusion invalid options: device must not be empty when specified");
  EXPECT_EQ(text({.model_id = "", .width = 0}), "diffusion invalid options: model_id must not be empty when specified");
  EXPECT_EQ(text({.height = 0}), "diffusion invalid options: height must be greater than zero");
  // Negative zero compares equal to zero and is refused. NaN makes every ordered comparison false,
  // so it passes a test for "<= 0"; rewriting that test as "not > 0" would refuse it and break the
  // next expectation.
  EXPECT_EQ(text({.guidance_scale = -0.0F}), "diffusion invalid options: guidance_scale must be positive");
  EXPECT_EQ(text({.guidance_scale = std::numeric_limits<float>::quiet_NaN()}), "ok");
  EXPECT_EQ(text({.device = " ", .guidance_scale = 0.0001F}), "ok");
}

TEST(DiffusionOptions, RefusalNamesTheResolvedSettings) {
  EXPECT_EQ(diffusion_refusal_text({}),
            "diffusion image generation is not yet wired to the engine pipeline (would have rendered 512x512 with 20 "
            "steps, scheduler=euler_a)");
  // The width is the largest unsigned 32-bit value, which would print as -1 if it went through a
  // signed 32-bit type.
  EXPECT_EQ(diffusion_refusal_text({.width = 4294967295U, .height = 8, .num_inference_steps = 1,
                                    .scheduler = DiffusionScheduler::Ddim}),
            "diffusion image generation is not yet wired to the engine pipeline (would have rendered 4294967295x8 "
            "with 1 steps, scheduler=ddim)");
}

TEST(WhisperOptions, DeviceIsCheckedBeforeLanguageAndBlanksPass) {
  auto text = [](WhisperOptions o) {
    auto r = validate_whisper_options(std::move(o));
    return r ? std::string("ok") : r.error().display();
  };
  // Both fields are empty here, and only the device is reported.
  EXPECT_EQ(text({.device = "", .language = ""}), "whisper.cpp invalid options: device must not be empty when specified");
  EXPECT_EQ(text({.language = ""}), "whisper.cpp invalid options: language must not be empty when specified");
  EXPECT_EQ(text({.device = " ", .language = " "}), "ok");
  WhisperCppBackend b({});
  EXPECT_EQ(run(b.load()).error().to_string(),
            "whispercpp error: whisper.cpp engine not available -- build with the `engine` feature");
  EXPECT_FALSE(run(b.is_loaded()));
}

TEST(WhisperTranscribe, FirstApplicableCheckDecidesAndStoreBackedSourcesWarn) {
  using llm::TranscriptionRequest;
  // Leaves the source unset by default, which differs from a source holding an empty path: the
  // first falls back to the URL, the second is used as it is.
  auto req = [](std::string url, std::optional<ImageSource> src = std::nullopt, bool diarize = false) {
    TranscriptionRequest r;
    r.audio_url = std::move(url);
    r.audio_source = std::move(src);
    r.diarize = diarize;
    return r;
  };
  llm::ContentHandle h;
  h.id = "h9";
  // A kind that is not audio shows that the handle is refused for being a handle, with its kind
  // merely quoted in the text.
  h.kind = llm::ContentKind::ThreeDModel;
  const std::string unavailable = "whispercpp error: whisper.cpp engine not available -- build with the `engine` feature";
  struct Case {
    TranscriptionRequest request;
    std::string text;
    log::Level level;  // Error: no event
  };
  // Error serves as the marker for "no event", so a case could not expect a real event of that
  // level.
  const auto none = log::Level::Error;
  std::vector<Case> cases = {
      // diarization is refused before anything else, even without audio
      {req("", std::nullopt, true), "unsupported: speaker diarization is not yet supported by the whisper.cpp backend", none},
      {req(""), "whispercpp error: transcription request has neither `audio_source` nor `audio_url`", none},
      {req("https://h/a.wav"),
       "unsupported: whisper.cpp does not support remote URLs -- download the audio first and pass a local path via "
       "`TranscriptionRequest::from_file`", none},
      // the source wins over the URL
      {req("/local.wav", ImageSource::url("https://h/a.wav")),
       "unsupported: whisper.cpp does not support URL audio sources -- provide a local file via "
       "`TranscriptionRequest::from_file` or set `audio_source` to `MediaSource::File`", none},
      {req("", ImageSource::base64("aGk=")),
       "unsupported: whisper.cpp does not support base64 audio sources -- write the audio to a temporary file and "
       "use `MediaSource::File`", none},
      {req("", ImageSource::provider_file(llm::ProviderId::Gemini, "files/7")),
       "unsupported: whisper.cpp: ProviderFile audio sources require a content store to materialize bytes; fetch "
       "and supply as Base64 or File first (provider=Gemini, id=files/7)", log::Level::Warn},
      {req("", ImageSource::handle(h)),
       "unsupported: whisper.cpp: ContentHandle audio sources require a wired ContentStore to materialize bytes "
       "(handle.id=h9, handle.kind=ThreeDModel)", log::Level::Warn},
      {req("https://ignored", ImageSource::file("")), unavailable, log::Level::Info},
      {req("HTTPS://h/a.wav"), unavailable, log::Level::Info},  // only the lower-case prefixes are remote
  };
  WhisperCppBackend b({});
  for (const Case& c : cases) {
    auto r = run(b.transcribe(c.request));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
    llm::testing::LogCapture logs;  // captures this thread's events: the refusal alone runs here
    EXPECT_EQ(WhisperCppBackend::refusal(c.request).to_string(), c.text);
    auto events = logs.events(kWhisperLogTarget);
    if (c.level == none) {
      EXPECT_TRUE(events.empty()) << c.text;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.text;
      EXPECT_EQ(events[0].level, c.level);
      // Warnings must carry the identifiers as separate fields too, not just inside the message.
      // The Info event's fields are checked after the loop.
      if (c.level == log::Level::Warn)
        EXPECT_TRUE((events[0].field("provider") == "Gemini" && events[0].field("id") == "files/7") ||
                    (events[0].field("handle.id") == "h9" && events[0].field("handle.kind") == "ThreeDModel"));
    }
  }
  // The capture inside the loop has ended, so this one sees just the event of the local file
  // request.
  llm::testing::LogCapture logs;
  auto local = TranscriptionRequest::from_file("/a/b.wav");
  local.language = "de";
  EXPECT_EQ(WhisperCppBackend::refusal(local).to_string(), unavailable);
  auto events = logs.events(kWhisperLogTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "running whisper.cpp transcription");
  EXPECT_EQ(events[0].field("path"), "/a/b.wav");
  EXPECT_EQ(events[0].field("lang"), "de");
}

TEST(PiperOptions, OnlyAnEmptyModelIdIsRefused) {
  // Empty is refused but a blank passes, as with the other backends, and speaker 0 is a valid
  // choice rather than "unset".
  EXPECT_EQ(validate_piper_options({.model_id = ""}).error().display(),
            "piper invalid options: model_id must not be empty when specified");
  EXPECT_TRUE(validate_piper_options({.model_id = " ", .speaker_id = 0}));
  EXPECT_EQ(PiperEngineError{}.display(), "piper engine not available: compile with the `engine` feature");
}

}  // namespace
}  // namespace drovik::local
