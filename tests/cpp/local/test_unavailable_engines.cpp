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

template <class T>
T run(rt::Task<T> t) {
  return rt::Runtime::shared().block_on(std::move(t));
}

ChatMessage with_parts(std::vector<ContentPart> parts) {
  ChatMessage m;
  m.role = llm::Role::Assistant;
  m.content = MessageContent::parts(std::move(parts));
  return m;
}

ContentPart image(ImageSource s) { return ContentPart{ImageContent{std::move(s), std::nullopt}}; }

TEST(MistralEngineMessages, TextPartsJoinAndImagesKeepTheirForm) {
  auto m = mistral_engine_message_content(with_parts(
      {ContentPart::text("a"), ContentPart{llm::AudioContent{ImageSource::url("x"), std::nullopt, std::nullopt}},
       image(ImageSource::base64("aGk=")), ContentPart::text("b"), image(ImageSource::file("/tmp/p.png"))}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "a\nb");
  EXPECT_EQ(m->role, llm::Role::Assistant);
  ASSERT_EQ(m->images.size(), 2u);
  EXPECT_EQ(std::get<std::string>(m->images[0].data), "hi");
  EXPECT_EQ(std::get<std::filesystem::path>(m->images[1].data), "/tmp/p.png");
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
  std::vector<Case> cases = {
      {ImageSource::url("https://x/a.png"), "mistral_engine backend does not fetch image URLs", false},
      {ImageSource::base64("aGk"), "mistral_engine backend could not decode base64 image data: ", false},
      {ImageSource::base64("aGl="), "mistral_engine backend could not decode base64 image data: ", false},
      {ImageSource::provider_file(llm::ProviderId::OpenAi, "file-1"),
       "mistral_engine backend does not support ImageSource::ProviderFile", true},
      {ImageSource::handle(h), "mistral_engine backend does not support ImageSource::Handle", true},
  };
  for (const Case& c : cases) {
    llm::testing::LogCapture logs;
    std::vector<ChatMessage> msgs = {ChatMessage::user("fine"), with_parts({ContentPart::text("t"), image(c.source)})};
    auto r = mistral_engine_messages(msgs);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), llm::DrovikError::Kind::Unsupported) << c.text_start;
    EXPECT_EQ(r.error().to_string().rfind("unsupported: " + c.text_start, 0), 0u) << r.error().to_string();
    EXPECT_EQ(logs.events("drovik::content").size(), c.warns ? 1u : 0u) << c.text_start;
  }
}

TEST(MistralEngineProvider, ValidatesOnlyTheModelIdAndRefusesEveryEngineOperation) {
  EXPECT_EQ(MistralEngineProvider::validate_model_id({}).error().display(),
            "mistral invalid options: model_id must not be empty");
  auto p = MistralEngineProvider::validate_model_id(MistralEngineOptions{.model_id = " "});
  ASSERT_TRUE(p);
  auto provider = std::move(p).value();
  EXPECT_EQ(provider->model_id(), " ");
  const std::string refusal = "mistral_engine error: mistral engine not available: compile with the `engine` feature";
  EXPECT_EQ(run(provider->complete(llm::testing::ask("hi"))).error().to_string(), refusal);
  EXPECT_EQ(run(provider->stream(llm::testing::ask("hi"))).error().to_string(), refusal);
  EXPECT_EQ(run(provider->load()).error().to_string(), refusal);
  EXPECT_TRUE(run(provider->unload()));
  EXPECT_FALSE(run(provider->is_loaded()));
  EXPECT_EQ(run(provider->vram_bytes()), std::nullopt);
}

TEST(DiffusionOptions, ChecksRunInOrderAndNaNPasses) {
  auto text = [](DiffusionOptions o) {
    auto r = validate_diffusion_options(std::move(o));
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(text({.device = "", .width = 0}), "diffusion invalid options: device must not be empty when specified");
  EXPECT_EQ(text({.model_id = "", .width = 0}), "diffusion invalid options: model_id must not be empty when specified");
  EXPECT_EQ(text({.height = 0}), "diffusion invalid options: height must be greater than zero");
  EXPECT_EQ(text({.guidance_scale = -0.0F}), "diffusion invalid options: guidance_scale must be positive");
  EXPECT_EQ(text({.guidance_scale = std::numeric_limits<float>::quiet_NaN()}), "ok");
  EXPECT_EQ(text({.device = " ", .guidance_scale = 0.0001F}), "ok");
}

TEST(DiffusionOptions, RefusalNamesTheResolvedSettings) {
  EXPECT_EQ(diffusion_refusal_text({}),
            "diffusion image generation is not yet wired to the engine pipeline (would have rendered 512x512 with 20 "
            "steps, scheduler=euler_a)");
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
  EXPECT_EQ(text({.device = "", .language = ""}), "whisper.cpp invalid options: device must not be empty when specified");
  EXPECT_EQ(text({.language = ""}), "whisper.cpp invalid options: language must not be empty when specified");
  EXPECT_EQ(text({.device = " ", .language = " "}), "ok");
  WhisperCppBackend b({});
  EXPECT_EQ(run(b.load()).error().to_string(),
            "whispercpp error: whisper.cpp engine not available -- build with the `engine` feature");
  EXPECT_FALSE(run(b.is_loaded()));
}

TEST(PiperOptions, OnlyAnEmptyModelIdIsRefused) {
  EXPECT_EQ(validate_piper_options({.model_id = ""}).error().display(),
            "piper invalid options: model_id must not be empty when specified");
  EXPECT_TRUE(validate_piper_options({.model_id = " ", .speaker_id = 0}));
  EXPECT_EQ(PiperEngineError{}.display(), "piper engine not available: compile with the `engine` feature");
}

}  // namespace
}  // namespace drovik::local
