/*
 * Pins down how strictly Gemini JSON is read into typed records, and the exact wording of
 * refusals. Most tests pass text through the full reply parser, using helpers that wrap one part
 * in a whole reply and take it out again. The rules differ by field: some treat null like an
 * absent key, others refuse it, and unknown keys are skipped. Errors found in text carry a line
 * and column, while the same readers used on parsed values give the message without a position.
 */
#include <gtest/gtest.h>

#include "llm/gemini/records.hpp"
#include "runtime/json.hpp"

using namespace drovik::llm;

namespace {

// Uses EXPECT and returns an empty reply on failure, because gtest's ASSERT macros cannot be used
// in a function that returns a value.
GeminiReply ok(std::string_view text) {
  auto r = parse_gemini_reply(text);
  EXPECT_TRUE(r) << text << " -> " << (r ? "" : r.error().message);
  return r ? std::move(r).value() : GeminiReply{};
}

// The result refers into the reply passed in. With a temporary reply it is valid only until the
// end of the full expression, so callers compare it at once or copy it into a variable. The static
// empty part gives the failure path something that outlives the call.
const GeminiPart& only_part(const GeminiReply& r) {
  static const GeminiPart none;
  if (!r.candidates || r.candidates->size() != 1 || !(*r.candidates)[0].content ||
      !(*r.candidates)[0].content->parts || (*r.candidates)[0].content->parts->size() != 1) {
    ADD_FAILURE() << "expected one candidate with one part";
    return none;
  }
  return (*(*r.candidates)[0].content->parts)[0];
}

// The text in front of the part is 36 characters long, so a part starts at column 37. The columns
// expected for refused parts depend on this.
std::string part_reply(std::string_view part) {
  return R"({"candidates":[{"content":{"parts":[)" + std::string(part) + "]}}]}";
}

}  // namespace

TEST(GeminiRecords, CandidatesAbsentNullOrEmpty) {
  // Null and absent candidates both read as no list, whereas [] reads as a list that is present
  // but empty. Code that reports the two cases differently relies on this distinction.
  EXPECT_FALSE(ok(R"({"candidates":null})").candidates);
  EXPECT_FALSE(ok(R"({"usageMetadata":{"totalTokenCount":3},"modelVersion":"g"})").candidates);
  auto empty = ok(R"({"candidates":[]})");
  ASSERT_TRUE(empty.candidates);
  EXPECT_TRUE(empty.candidates->empty());

  auto r = ok(R"({"candidates":[{"content":null},{"finishReason":"STOP","safetyRatings":[{"x":1}]}],
                  "modelVersion":"gemini-2.5-flash","usageMetadata":{"promptTokenCount":4}})");
  ASSERT_EQ(r.candidates->size(), 2u);
  // Null content leaves the candidate equal to a default one, and the unknown "safetyRatings" key
  // in the second is ignored.
  EXPECT_EQ((*r.candidates)[0], GeminiCandidate{});
  EXPECT_EQ((*r.candidates)[1], (GeminiCandidate{std::nullopt, "STOP", std::nullopt}));
  EXPECT_EQ(r.model_version, "gemini-2.5-flash");
  EXPECT_EQ(r.usage_metadata, (drovik::Json{{"promptTokenCount", 4}}));
}

TEST(GeminiRecords, PartsAndFunctionCalls) {
  EXPECT_EQ(only_part(ok(part_reply(R"({"text":"why","thought":true,"thoughtSignature":"c2ln"})"))),
            (GeminiPart{"why", true, "c2ln", std::nullopt}));
  EXPECT_EQ(only_part(ok(part_reply(R"({"text":"hi"})"))), (GeminiPart{"hi", false, std::nullopt, std::nullopt}));
  // A part with only keys outside the record (inline media) reads as an empty part.
  EXPECT_EQ(only_part(ok(part_reply(R"({"inlineData":{"mimeType":"image/png","data":"AA=="}})"))), GeminiPart{});

  // The copy is needed here, as the reply it comes from is destroyed at the end of this statement.
  auto no_args = only_part(ok(part_reply(R"({"functionCall":{"name":"get"}})")));
  ASSERT_TRUE(no_args.function_call);
  EXPECT_EQ(*no_args.function_call, (GeminiFunctionCall{"get", std::nullopt}));
  // args keeps whatever value was sent.
  for (const char* args : {R"({"b":[1,2],"a":"x"})", "[1]", "\"s\"", "3.5", "false"}) {
    auto p = only_part(ok(part_reply(std::string(R"({"functionCall":{"name":"f","args":)") + args + "}}")));
    ASSERT_TRUE(p.function_call && p.function_call->args) << args;
    EXPECT_EQ(*p.function_call->args, drovik::Json::parse(args));
  }
  // Null args count as absent, unlike false or other values, which are kept as sent.
  EXPECT_FALSE(only_part(ok(part_reply(R"({"functionCall":{"name":"f","args":null}})"))).function_call->args);

  auto c = ok(R"({"candidates":[{"content":{"role":"model","parts":null}}]})");
  // Null parts stay unset without affecting the role beside them.
  EXPECT_EQ((*c.candidates)[0].content, (GeminiContent{std::nullopt, "model"}));
}

TEST(GeminiRecords, Grounding) {
  auto r = ok(R"({"candidates":[{"groundingMetadata":{"groundingChunks":[
                   {"web":{"uri":"https://a.example/","title":"A"}},{"web":null},{"retrievedContext":{}}]}}]})");
  const auto& g = *(*r.candidates)[0].grounding_metadata;
  // A missing list reads as an empty vector, so callers need no check for presence.
  EXPECT_TRUE(g.web_search_queries.empty());
  // Chunks without a usable "web" keep their place in the list with the field unset, so the count
  // stays 3 and positions still match the reply.
  ASSERT_EQ(g.grounding_chunks.size(), 3u);
  EXPECT_EQ(g.grounding_chunks[0].web, (GroundingWeb{"https://a.example/", "A"}));
  EXPECT_FALSE(g.grounding_chunks[1].web);
  EXPECT_FALSE(g.grounding_chunks[2].web);

  auto q = ok(R"({"candidates":[{"groundingMetadata":{"webSearchQueries":["x","y"]}}]})");
  EXPECT_EQ((*q.candidates)[0].grounding_metadata->web_search_queries, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE((*q.candidates)[0].grounding_metadata->grounding_chunks.empty());
  // Null metadata as a whole is accepted as absent, although a null list inside it is refused
  // below.
  EXPECT_FALSE((*ok(R"({"candidates":[{"groundingMetadata":null}]})").candidates)[0].grounding_metadata);
}

// Every departure from the record shapes fails the whole reply, with the position in the text.
TEST(GeminiRecords, RefusedReplies) {
  struct Case {
    std::string text;
    std::string error;
  };
  // For a wrong scalar, the column is that of its last character: null as a part starts at 37 and
  // is reported at 40. A wrong list or object is reported at its opening bracket, a repeated key
  // at the end of its second occurrence, and a missing field at the brace closing the object.
  const Case cases[] = {
      {part_reply(R"({"text":"a","thought":null})"), "invalid type: null, expected a boolean at line 1 column 62"},
      {part_reply(R"({"thought":"yes"})"), "invalid type: string \"yes\", expected a boolean at line 1 column 52"},
      {part_reply(R"({"functionCall":{"args":{}}})"), "missing field `name` at line 1 column 63"},
      {part_reply(R"({"functionCall":{"name":null}})"), "invalid type: null, expected a string at line 1 column 64"},
      {part_reply(R"({"text":"a","text":"b"})"), "duplicate field `text` at line 1 column 54"},
      {part_reply("null"), "invalid type: null, expected struct GeminiPart at line 1 column 40"},
      {part_reply(R"(["a"])"), "invalid type: sequence, expected struct GeminiPart at line 1 column 37"},
      {R"({"candidates":[{"groundingMetadata":{"webSearchQueries":null}}]})",
       "invalid type: null, expected a sequence at line 1 column 60"},
      {R"({"candidates":[{"groundingMetadata":{"webSearchQueries":["a",null]}}]})",
       "invalid type: null, expected a string at line 1 column 65"},
      {R"({"candidates":[{"groundingMetadata":{"groundingChunks":null}}]})",
       "invalid type: null, expected a sequence at line 1 column 59"},
      {R"({"candidates":[{"groundingMetadata":{"groundingChunks":[{"web":{"title":"t"}}]}}]})",
       "missing field `uri` at line 1 column 76"},
      {R"({"candidates":[{"finishReason":7}]})", "invalid type: integer `7`, expected a string at line 1 column 32"},
      {R"({"candidates":{}})", "invalid type: map, expected a sequence at line 1 column 15"},
      {R"({"candidates":[],"candidates":[]})", "duplicate field `candidates` at line 1 column 29"},
      {R"({"candidates":[]} x)", "trailing characters at line 1 column 19"},
  };
  for (const auto& c : cases) {
    auto r = parse_gemini_reply(c.text);
    ASSERT_FALSE(r) << c.text;
    // The whole message is compared, so a change in wording or in the way columns are counted
    // fails here.
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

TEST(GeminiRecords, UploadedFileObject) {
  auto f = parse_gemini_upload_reply(
      R"({"file":{"name":"files/abc","uri":"https://g.example/files/abc","mimeType":"image/png",
                  "sizeBytes":"1024","displayName":"cat.png","state":"ACTIVE"}})");
  ASSERT_TRUE(f) << f.error().message;
  // The size stays a string, just as it was sent, and the unknown "state" key is skipped.
  EXPECT_EQ(*f, (GeminiFile{"files/abc", "https://g.example/files/abc", "image/png", "1024", "cat.png"}));
  // All fields inside "file" may be absent or null, but the "file" object itself is required, as
  // the refusals below show.
  auto sparse = parse_gemini_upload_reply(R"({"file":{"uri":null}})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(*sparse, GeminiFile{});

  // A number is not converted for sizeBytes: 1024 without quotes is refused at column 25, where
  // its last digit stands.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"file":{"sizeBytes":1024}})", "invalid type: integer `1024`, expected a string at line 1 column 25"},
      {R"({"file":null})", "invalid type: null, expected struct GeminiFile at line 1 column 12"},
      {R"({"name":"x"})", "missing field `file` at line 1 column 12"},
  };
  for (const auto& [text, error] : refused) {
    auto r = parse_gemini_upload_reply(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, error) << text;
  }
}

// The readers work on a dynamic value as well (the already-parsed rest of a reply), without
// positions.
TEST(GeminiRecords, ReadersOnParsedValues) {
  auto w = read_grounding_web(drovik::Json{{"uri", "u"}});
  ASSERT_TRUE(w);
  // Two dereferences are needed: the first takes the value out of the result, the second out of
  // the optional inside it.
  EXPECT_EQ(**w, (GroundingWeb{"u", std::nullopt}));
  auto b = read_gemini_bool(drovik::Json(nullptr));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "invalid type: null, expected a boolean");
  auto q = read_grounding_queries(drovik::Json(nullptr));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message, "invalid type: null, expected a sequence");
  // Null is a successful read of an absent call, so the result is true while the optional in it is
  // empty. The boolean and list readers above refuse null instead.
  auto c = read_gemini_function_call(drovik::Json(nullptr));
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}
