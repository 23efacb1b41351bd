/*
 * Exercises the content layer: working out a type from bytes, names and declared types, the stores
 * that put, resolve and fetch content, the multipart bodies, and the bounded channel. Store tests
 * follow one path: a `ContentBody` goes into `put`, and the handle that comes back is passed on to
 * `resolve` or `fetch_stream`, with `run` driving each coroutine to its result. Stores that talk
 * to a service get a loopback base URL, so what they are asked here must be answered without a
 * working server. Tests that touch the disk build a randomly named directory under the temp path
 * and remove it as their last step.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "llm/content/channel.hpp"
#include "llm/content/detect.hpp"
#include "llm/content/stores/basic.hpp"
#include "llm/content/stores/multipart.hpp"
#include "llm/content/stores/provider.hpp"
#include "middleware_fakes.hpp"
#include "stream_collect.hpp"

namespace drovik::llm {
namespace {

using drovik::test::run;
namespace fs = std::filesystem;

// Sets the id and kind and leaves the other fields at their defaults; the metadata test relies on
// the type, size and name being unset here.
ContentHandle handle(std::string id, ContentKind kind = ContentKind::Other) {
  ContentHandle h;
  h.id = std::move(id);
  h.kind = kind;
  return h;
}

// ---- detection ------------------------------------------------------------------------------------------------

TEST(ContentDetect, SignaturesDecideBeforeExtensionsAndAfterADeclaredType) {
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(16, '\0');
  const std::string pdf = "%PDF-1.7\n";
  // The literal is split after `\x7F` because a hex escape takes as many hex digits as follow, and
  // the `E` of `ELF` would be read as part of it.
  const std::string elf = std::string("\x7F" "ELF\x02\x01\x01", 7) + std::string(9, '\0');
  struct Case {
    // An absent input and an empty one are different cases: `""` with `clip.MP4` has bytes that
    // match nothing, while `std::nullopt` means no bytes were given at all.
    std::optional<std::string> bytes, mime, name;
    DetectedContent want;
  };
  // A declared type beats the signature, and the signature beats the extension. An extension
  // settles only the kind: `mesh.glb` over ELF bytes gives ThreeDModel with no MIME type, and
  // adding a declared `application/x-elf` fills in the type but leaves the kind to the extension.
  // `clip.MP4` shows that extensions match in either case.
  const Case cases[] = {
      {png, std::nullopt, std::nullopt, {ContentKind::Image, "image/png"}},
      {pdf, "image/png", std::nullopt, {ContentKind::Image, "image/png"}},  // the declared type wins
      {elf, std::nullopt, "mesh.glb", {ContentKind::ThreeDModel, std::nullopt}},
      {elf, "application/x-elf", "mesh.glb", {ContentKind::ThreeDModel, "application/x-elf"}},
      {"<?xml version=\"1.0\"?><a/>", std::nullopt, "data.xml", {ContentKind::Code, "text/xml"}},
      {"plain words", std::nullopt, "notes.md", {ContentKind::Document, std::nullopt}},
      {"", std::nullopt, "clip.MP4", {ContentKind::Video, std::nullopt}},
      {std::string(64, 'x'), std::nullopt, std::nullopt, {ContentKind::Other, std::nullopt}},
      {std::nullopt, "text/x-custom", "notes.md", {ContentKind::Code, "text/x-custom"}},
  };
  for (const Case& c : cases) {
    // The views borrow from the strings in `c`, which outlive the call; an unset input stays unset
    // instead of turning into an empty view.
    std::optional<std::string_view> b, m, n;
    if (c.bytes) b = *c.bytes;
    if (c.mime) m = *c.mime;
    if (c.name) n = *c.name;
    EXPECT_EQ(detect_content_kind_from_bytes(b, m, n), c.want) << c.name.value_or("-");
  }
}

TEST(ContentDetect, ContainersResolveToTheirSpecificFormats) {
  // The explicit length 8 keeps the NUL bytes of the size field; without it the string would end
  // at the first NUL and the form would no longer sit at offset 8.
  auto riff = [](std::string form) { return std::string("RIFF\x10\0\0\0", 8) + form + std::string(8, '\0'); };
  // This literal starts with NUL bytes, so without the length it would be empty. It is split
  // before `ftyp` because the `f` would otherwise be read as a further digit of `\x18`.
  auto ftyp = [](std::string brand) { return std::string("\0\0\0\x18" "ftyp", 8) + brand + std::string(8, '\0'); };
  // The 4 signature bytes and 26 zeros make up the 30-byte fixed part of a ZIP local file header,
  // so the entry name `mimetype` starts at offset 30 and its content follows directly.
  auto zip_with = [](std::string mimetype) {
    return std::string("PK\x03\x04", 4) + std::string(26, '\0') + "mimetype" + mimetype;
  };
  const std::pair<std::string, std::string_view> cases[] = {
      {riff("WEBP"), "image/webp"},          {riff("WAVE"), "audio/x-wav"},     {riff("AVI "), "video/x-msvideo"},
      {ftyp("isom"), "video/mp4"},           {ftyp("M4A "), "audio/m4a"},       {ftyp("heic"), "image/heic"},
      {ftyp("qt  "), "video/quicktime"},     {zip_with("application/epub+zip"), "application/epub+zip"},
      {std::string("PK\x03\x04", 4) + "rest", "application/zip"},
      {std::string("\x1A\x45\xDF\xA3", 4) + "....webm", "video/webm"},
      {"glTF\x02\0\0\0", "model/gltf-binary"}, {"  <!DOCTYPE html><html>", "text/html"},
  };
  for (const auto& [bytes, mime] : cases) {
    auto got = sniff_mime(bytes);
    ASSERT_TRUE(got.has_value()) << mime;
    EXPECT_EQ(*got, mime);
  }
  EXPECT_FALSE(sniff_mime("").has_value());
  // Text that happens to start with `BM`, the two-byte BMP signature, must not be taken for a
  // bitmap.
  EXPECT_FALSE(sniff_mime("BMW is a car").has_value());
}

TEST(ContentDetect, PathsReadTheHeadThenFallBackToTheExtension) {
  // The random suffix keeps test processes that run at the same time out of each other's
  // directories.
  fs::path dir = fs::temp_directory_path() / ("drovik_detect_" + random_hex32().substr(0, 8));
  fs::create_directories(dir);
  {
    // Each stream is a temporary that closes at the end of its statement, so the bytes are on file
    // before detection reads them. The contents contradict the `.txt` name, which proves that the
    // head of the file is read first.
    std::ofstream(dir / "image.txt", std::ios::binary) << "GIF89a....";
    std::ofstream(dir / "empty.mp3", std::ios::binary);
    std::ofstream(dir / ".bashrc", std::ios::binary) << "export X=1";
  }
  EXPECT_EQ(detect_content_kind_from_path(dir / "image.txt"), (DetectedContent{ContentKind::Image, "image/gif"}));
  EXPECT_EQ(detect_content_kind_from_path(dir / "empty.mp3"), (DetectedContent{ContentKind::Audio, std::nullopt}));
  // A file that cannot be opened is not an error: detection goes on with the extension, and for
  // `missing.tar.gz` the last one is enough for Archive.
  EXPECT_EQ(detect_content_kind_from_path(dir / "missing.tar.gz"), (DetectedContent{ContentKind::Archive, std::nullopt}));
  // A leading dot does not start an extension, so `.bashrc` has none, and its text matches no
  // signature. A directory also ends as Other instead of failing.
  EXPECT_EQ(detect_content_kind_from_path(dir / ".bashrc").kind, ContentKind::Other);
  EXPECT_EQ(detect_content_kind_from_path(dir).kind, ContentKind::Other);
  fs::remove_all(dir);
}

TEST(ContentDetect, NamingHelpers) {
  EXPECT_EQ(file_name_or_default(std::nullopt), "upload.bin");
  EXPECT_EQ(mime_type_or_default(std::nullopt), "application/octet-stream");
  EXPECT_EQ(extension_for_mime("IMAGE/JPEG"), "jpg");
  EXPECT_EQ(extension_for_mime("image/tiff"), std::nullopt);
  EXPECT_EQ(display_name_or_path_name(std::nullopt, "/a/b/c.txt"), "c.txt");
  // The byte 0xFF never occurs in valid UTF-8. The strict helper gives no name for it, while the
  // lossy one puts U+FFFD (EF BF BD) in its place.
  EXPECT_EQ(display_name_or_path_name(std::nullopt, fs::path("/a/\xFF.txt")), std::nullopt);
  EXPECT_EQ(display_name_or_path_name_lossy(std::nullopt, fs::path("/a/\xFF.txt")), "\xEF\xBF\xBD.txt");
  EXPECT_EQ(path_extension(".."), std::nullopt);
  // An id is 7 characters of prefix and 16 lowercase hex digits, 23 in all; the next check starts
  // at index 7 to skip the prefix.
  EXPECT_EQ(mint_content_id().size(), 23u);
  EXPECT_EQ(mint_content_id().find_first_not_of("0123456789abcdef", 7), std::string::npos);
}

// ---- defaults of the interface, the custom store ---------------------------------------------------------

CustomContentStore::Builder counting_builder(std::shared_ptr<std::atomic<int>> resolves, bool resolve_fails) {
  // Sets the callbacks for put, resolve and fetch_bytes only, so metadata, streaming and removal
  // fall to the default behaviour that the tests below look at.
  auto b = CustomContentStore::builder("t");
  b.put([](ContentBody, ContentHint) -> rt::Task<LlmResult<ContentHandle>> { co_return handle("h"); });
  // The counter is shared by pointer so that the test can read it after the store has taken the
  // callback. Captures of a coroutine lambda live in the closure and not in the coroutine frame,
  // so the closure must outlive the running task.
  b.resolve([resolves, resolve_fails](ContentHandle h) -> rt::Task<LlmResult<ImageSource>> {
    ++*resolves;
    if (resolve_fails) co_return drovik::unexpected(DrovikError::request("gone"));
    co_return ImageSource::url("u");
  });
  // The id `fail` picks the error path; other ids succeed with an empty string, which must still
  // come out as one chunk.
  b.fetch_bytes([](ContentHandle h) -> rt::Task<LlmResult<std::string>> {
    if (h.id == "fail") co_return drovik::unexpected(DrovikError::unsupported("no bytes"));
    co_return std::string();
  });
  return b;
}

// The default metadata is built from the handle's own fields, but only after `resolve` has
// succeeded, hence the single count. The default stream wraps the result of `fetch_bytes`.
TEST(ContentStoreDefaults, MetadataResolvesFirstAndStreamsHoldOneChunk) {
  auto resolves = std::make_shared<std::atomic<int>>(0);
  auto store = *counting_builder(resolves, false).build();
  ContentHandle h = handle("h", ContentKind::Audio);
  auto m = run(store->metadata(h));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (ContentMetadata{ContentKind::Audio, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(*resolves, 1);

  // This handle already has all its fields filled in, and metadata still fails: the resolve error
  // takes precedence over what the handle says.
  auto failing = *counting_builder(resolves, true).build();
  ContentHandle full{"h", ContentKind::Image, "image/png", 3, "a.png"};
  EXPECT_EQ(run(failing->metadata(full)).error().to_string(), "request failed: gone");

  auto s = run(store->fetch_stream(h));
  ASSERT_TRUE(s);
  // The empty byte string counts as a chunk: `remaining` goes from 1 to 0 as it is handed out, and
  // only the next call reports the end.
  EXPECT_EQ((*s)->remaining(), 1u);
  auto first = run((*s)->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "");
  EXPECT_EQ((*s)->remaining(), 0u);
  EXPECT_FALSE(run((*s)->next()).has_value());
  // A failing `fetch_bytes` shows up as the error of `fetch_stream` itself, not as an error item
  // inside a stream.
  EXPECT_EQ(run(store->fetch_stream(handle("fail"))).error().to_string(), "unsupported: no bytes");
  EXPECT_TRUE(run(store->remove(h)));  // no delete callback: nothing to do
}

TEST(ContentStoreDefaults, BuilderNamesTheFirstMissingCallback) {
  EXPECT_EQ(CustomContentStore::builder("x").build().error().to_string(),
            "request failed: CustomContentStore::builder: missing `put` callback");
  // With `put` present the complaint moves on to `resolve`, which fixes the order in which the
  // builder checks its callbacks.
  auto b = CustomContentStore::builder("x");
  b.put([](ContentBody, ContentHint) -> rt::Task<LlmResult<ContentHandle>> { co_return handle(""); });
  EXPECT_EQ(b.build().error().to_string(), "request failed: CustomContentStore::builder: missing `resolve` callback");
}

// ---- local file store --------------------------------------------------------------------------------------

class ChunkList final : public ByteStream {
 public:
  explicit ChunkList(std::vector<ByteItem> items) : items_(std::move(items)) {}
  // Hands out the items in order, each moved out once, so the list can be read a single time. An
  // error item is delivered like a chunk, and after the last item further calls keep returning
  // nullopt because the index no longer moves.
  rt::Task<std::optional<ByteItem>> next() override {
    if (i_ == items_.size()) co_return std::nullopt;
    co_return std::move(items_[i_++]);
  }

 private:
  std::vector<ByteItem> items_;
  std::size_t i_ = 0;
};

TEST(LocalFileStore, StreamsAreWrittenWholeOrNotAtAll) {
  // Neither the random parent nor `store` exists yet, so `create` has to make both levels; the
  // cleanup removes the parent and everything in it.
  fs::path root = fs::temp_directory_path() / ("drovik_local_" + random_hex32().substr(0, 8)) / "store";
  auto store = *LocalFileContentStore::create(root);
  // The `struct` keyword is needed because the function `stat` hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the directory must be open to
  // its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The first chunk arrives before the stream breaks, so the store has already received data when
  // it must give up; `put` then returns the stream's own error.
  std::vector<ByteItem> broken;
  broken.emplace_back(std::string("first"));
  broken.emplace_back(drovik::unexpected(DrovikError::request("cut")));
  auto r = run(store->put(ContentBody::stream(std::make_unique<ChunkList>(std::move(broken))), ContentHint{}));
  EXPECT_EQ(r.error().to_string(), "request failed: cut");
  EXPECT_TRUE(fs::is_empty(root));  // no half-written file under any name

  std::vector<ByteItem> items;
  items.emplace_back(std::string(6000, 'a'));
  items.emplace_back(std::string(4000, 'b'));
  ContentHint hint;
  hint.display_name = "big.bin";
  // The 1 passed with the stream disagrees with the 10000 bytes it yields; the handle must report
  // what was really written.
  auto h = run(store->put(ContentBody::stream(std::make_unique<ChunkList>(std::move(items)), 1), hint));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->byte_size, 10000u);
  auto s = run(store->fetch_stream(*h));
  ASSERT_TRUE(s);
  std::string all;
  std::size_t chunks = 0;
  // Reading back does not follow the chunks that were written: 10000 bytes in pieces of at most
  // 4096 come as 4096, 4096 and 1808, which is three chunks.
  while (auto item = run((*s)->next())) {
    ASSERT_TRUE(*item);
    EXPECT_LE((*item)->size(), 4096u);
    all += **item;
    ++chunks;
  }
  EXPECT_EQ(chunks, 3u);
  EXPECT_EQ(all, std::string(6000, 'a') + std::string(4000, 'b'));
  fs::remove_all(root.parent_path());
}

// ---- multipart bodies and ids in paths ---------------------------------------------------------------------

TEST(Multipart, BodiesHaveTheirExactBytes) {
  // The backslash and the quote in the file name each gain a backslash, so the quoted `filename`
  // value cannot end early.
  EXPECT_EQ(*build_file_multipart("B", "file", "a\\b\"c", "image/png", "DATA"),
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\\b\\\"c\"\r\n"
            "Content-Type: image/png\r\n\r\nDATA\r\n--B--\r\n");
  // The purpose goes out as its own form field ahead of the file part, although it is the last
  // argument.
  EXPECT_EQ(*build_openai_multipart("B", "D", "f", "text/plain", "user_data"),
            "--B\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nuser_data\r\n--B\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"f\"\r\nContent-Type: text/plain\r\n\r\n"
            "D\r\n--B--\r\n");
  // Here the name travels in a JSON part and is escaped by JSON rules. A malformed type is
  // replaced with `application/octet-stream` instead of being refused, and the result is a plain
  // string, not one that can hold an error.
  EXPECT_EQ(build_gemini_multipart("B", "n\"x", "bad\r\ntype", "D"),
            "--B\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{\"file\":{\"display_name\":\"n\\\"x\"}}\r\n"
            "--B\r\nContent-Type: application/octet-stream\r\n\r\nD\r\n--B--\r\n");
}

TEST(Multipart, NamesAndTypesCannotBreakOutOfTheirHeader) {
  // Line breaks and NUL are rejected, not escaped. The last name needs its explicit length 3, or
  // the view would stop before the NUL.
  for (std::string_view name : {std::string_view("a\r\nX: y"), std::string_view("a\nb"), std::string_view("a\0b", 3)}) {
    auto r = build_file_multipart("B", "file", name, "text/plain", "D");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DrovikError::Kind::Validation);
  }
  // Type and subtype must both be non-empty, so `image` and `/png` fail. Parameters are allowed,
  // but a line break is refused even inside a quoted parameter value.
  const std::pair<std::string_view, bool> mimes[] = {
      {"image/png", true},  {"text/plain; charset=utf-8", true}, {"image", false},
      {"/png", false},      {"text/plain\r\nX: y", false},       {"te xt/plain", false},
      {"a/b; x=\"\n\"", false}};
  for (const auto& [m, ok] : mimes) EXPECT_EQ(valid_part_mime(m), ok) << m;
}

TEST(Multipart, IdsBecomeOneEncodedPathSegment) {
  EXPECT_EQ(encode_path_segment("file-abc_1.x~"), "file-abc_1.x~");
  EXPECT_EQ(encode_path_segment("../x?y#z"), "..%2Fx%3Fy%23z");
  // Dots stay plain within a longer segment, as in the line above, but a segment that is exactly
  // `..` would mean the parent directory and is encoded whole.
  EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
}

TEST(FalStorage, FetchesOnlyIssuedUrlsAndFalHostedHttps) {
  FalStorageStore store(content_store_http_client(), "key", "http://127.0.0.1:9");
  EXPECT_TRUE(store.may_fetch("https://v3.fal.media/files/x.png"));
  EXPECT_TRUE(store.may_fetch("HTTPS://fal.media/files/x"));
  // The host match needs a dot boundary, which rules out `evilfal.media`, and must reach the end
  // of the host, which rules out `fal.media.evil.com`. The store's own base URL is refused too,
  // because this store has not handed out anything yet.
  for (std::string_view bad : {"http://v3.fal.media/x", "https://fal.media.evil.com/x", "https://user@fal.media/x",
                               "https://evilfal.media/x", "ftp://fal.media/x", "http://127.0.0.1:9/files/x",
                               "https://queue.fal.run/x"})
    EXPECT_FALSE(store.may_fetch(std::string(bad))) << bad;
  EXPECT_NE(store.debug().find("api_key: \"<redacted>\""), std::string::npos);
  EXPECT_EQ(store.debug().find("\"key\""), std::string::npos);
}

TEST(FalStorage, RemembersTheOriginsOfWhatItHandsOutNotEveryUrl) {
  // A long-lived store hands out a URL per put: it keeps one entry per origin, and fetches stay limited to those.
  auto store = std::make_shared<FalStorageStore>(content_store_http_client(), "key", "http://127.0.0.1:9");
  // All 300 URLs share scheme, host and port, so they add one entry between them. `t300` below was
  // never put and is still allowed, since the origin is what counts and not the path.
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(run(store->put(ContentBody::url("http://127.0.0.1:9/files/t" + std::to_string(i) + "/a.png"), {})));
  // Scheme and host are compared without regard to case, so the lowercase form of this URL is
  // accepted later. This is the second origin.
  ASSERT_TRUE(run(store->put(ContentBody::url("HTTP://Media.Example:8443/x.png"), {})));
  // The put succeeds, but a reference that is not a URL has no origin to remember, and the count
  // stays at 2.
  ASSERT_TRUE(run(store->put(ContentBody::provider_file(ProviderId::Fal, "not-a-url"), {})));
  EXPECT_EQ(store->issued_origin_count(), 2u);
  for (std::string_view ok : {"http://127.0.0.1:9/files/t7/a.png", "http://127.0.0.1:9/files/t300/b.png",
                              "http://media.example:8443/y", "https://v3.fal.media/files/x.png"})
    EXPECT_TRUE(store->may_fetch(std::string(ok))) << ok;
  for (std::string_view bad : {"http://127.0.0.1:10/x", "http://user@127.0.0.1:9/x", "https://127.0.0.1:9/x",
                               "http://media.example/y", "not-a-url", "file://127.0.0.1:9/x"})
    EXPECT_FALSE(store->may_fetch(std::string(bad))) << bad;
}

TEST(FalStorage, DeleteOnlyWarnsOncePerCall) {
  auto store = std::make_shared<FalStorageStore>(content_store_http_client(), "key", "http://127.0.0.1:9");
  testing::LogCapture logs;
  // Removal succeeds even for an id this store never gave out, and the second call with the same
  // id logs again.
  EXPECT_TRUE(testing::run_local(store->remove(handle("never-issued"))));
  EXPECT_TRUE(testing::run_local(store->remove(handle("never-issued"))));
  auto events = logs.events("drovik_llm::content::stores::fal_storage");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message,
            "FalStorageStore: delete is a no-op; fal.ai storage does not expose a delete endpoint in public APIs");
}

TEST(ProviderStores, ProviderFilesAreTakenWithoutARequestOnlyFromTheirOwnService) {
  // The base URL points nowhere: a request would fail with a transport error, not with the texts below.
  const std::string nowhere = "http://127.0.0.1:9";
  auto client = content_store_http_client();
  struct Case {
    ContentStoreHandle store;
    ProviderId own;
    std::string foreign_error;
  };
  const Case cases[] = {
      {std::make_shared<FalStorageStore>(client, "k", nowhere), ProviderId::Fal,
       "invalid input: FalStorageStore: cannot accept ProviderFile for provider Gemini; only ProviderId::Fal is "
       "supported"},
      {std::make_shared<GeminiFilesStore>("k", nowhere, client), ProviderId::Gemini,
       "unsupported: GeminiFilesStore: ProviderFile from 'OpenAi' is not supported by this store (only "
       "ProviderId::Gemini is accepted). Re-upload via the matching provider's store, or fetch the bytes and pass "
       "them directly."},
      {std::make_shared<OpenAiFilesStore>("k", nowhere, "user_data", client), ProviderId::OpenAi,
       "unsupported: OpenAiFilesStore: ProviderFile from 'Gemini' is not supported by this store (only "
       "ProviderId::OpenAi is accepted)"},
      {std::make_shared<AnthropicFilesStore>("k", nowhere, "beta", client), ProviderId::Anthropic,
       "unsupported: AnthropicFilesStore: ProviderFile body must reference ProviderId::Anthropic, got Gemini. "
       "Re-upload via the matching provider's store, or fetch the bytes and pass them directly."},
  };
  for (const Case& c : cases) {
    ContentHint hint;
    hint.mime_type = "image/png";
    hint.byte_size = 9;
    auto h = run(c.store->put(ContentBody::provider_file(c.own, "pf-1"), hint));
    ASSERT_TRUE(h) << h.error().to_string();
    // The kind stays Other although the hint says `image/png`: type and size are copied from the
    // hint, but no kind is derived from them.
    EXPECT_EQ(h->kind, ContentKind::Other);
    EXPECT_EQ(h->mime_type, "image/png");
    EXPECT_EQ(h->byte_size, 9u);
    auto src = run(c.store->resolve(*h));
    ASSERT_TRUE(src);
    const auto* url = std::get_if<ImageSource::Url>(&src->v);
    const auto* pf = std::get_if<ImageSource::ProviderFile>(&src->v);
    // Fal files resolve to a plain URL, the others to a provider file with the same id and owner.
    // `&&` binds tighter than `?:`, so each branch tests its pointer before using it.
    EXPECT_TRUE(c.own == ProviderId::Fal ? url && url->url == "pf-1" : pf && pf->id == "pf-1" && pf->provider == c.own);
    // The foreign provider is Gemini, except for the Gemini store, which gets OpenAi; the expected
    // error texts name these same providers.
    ProviderId other = c.own == ProviderId::Gemini ? ProviderId::OpenAi : ProviderId::Gemini;
    EXPECT_EQ(run(c.store->put(ContentBody::provider_file(other, "x"), ContentHint{})).error().to_string(),
              c.foreign_error);
  }
}

// ---- bounded channel -----------------------------------------------------------------------------------------

TEST(BoundedChannel, ASenderWaitsWhileFourItemsAreQueued) {
  auto [tx, rx] = bounded_channel<int>(kStreamChannelCapacity);
  auto sent = std::make_shared<std::atomic<int>>(0);
  // The sender and counter are parameters, so the coroutine frame owns them. When the loop ends
  // the frame drops the last sender, which closes the channel and lets the receive loop below
  // finish.
  auto producer = [](BoundedSender<int> tx, std::shared_ptr<std::atomic<int>> sent) -> rt::Task<void> {
    for (int i = 0; i < 10; ++i) {
      auto sending = tx.send(i);
      if (!co_await std::move(sending)) co_return;
      ++*sent;
    }
  };
  rt::Runtime::shared().spawn(producer(std::move(tx), sent));
  ASSERT_TRUE(test::MockHttpServer::wait_until([&] { return sent->load() == 4; }));
  // The pause gives a fifth send time to go through if the limit did not hold; checking straight
  // after the count reached 4 would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent->load(), 4);  // the fifth waits for room
  std::vector<int> got;
  while (auto v = run(rx.recv())) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace drovik::llm
