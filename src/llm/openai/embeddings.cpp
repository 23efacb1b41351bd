/*
 * Posts a list of texts to an embeddings endpoint and turns the JSON reply into one float vector
 * per text. The embed call sends the request and checks the HTTP status, then read_embedding_reply
 * decodes the body into rows, puts them in index order and checks that they line up with the
 * inputs. Failures travel back as error values, so the first one ends the call and no partial
 * result is returned. A call changes none of the model's fields, and the retry setting is carried
 * without being read here.
 */
#include "llm/openai/embeddings.hpp"
#include "llm/http/http.hpp"
#include "runtime/json.hpp"

#include <algorithm>

#include "llm/http/curl_client.hpp"
#include "llm/openai/provider.hpp"
#include "llm/record_reader.hpp"
#include "llm/redact.hpp"

namespace drovik::llm {

namespace {
// One vector as the service sent it, with the input position it claims. The claim is not trusted
// until read_embedding_reply has compared it with the sorted position.
struct Row {
  std::uint64_t index = 0;
  std::vector<float> embedding;
};
struct EmbeddingsReply {
  std::vector<Row> data;
  std::string model;
  std::optional<TokenUsage> usage;
};

// Decodes the reply through nested readers. The callback's number is a position in kFields (0
// data, 1 model, 2 usage), so reordering that table means changing the branches too; the same
// holds for kUsage and kRow.
Decoded<EmbeddingsReply> read_embeddings_reply(ValueRef v) {
  static constexpr FieldSpec kFields[] = {
      {"data", Presence::Required}, {"model", Presence::Required}, {"usage", Presence::Optional}};
  EmbeddingsReply r;
  auto st = read_record(v, RecordName::structure("OaiEmbeddingResponse"), kFields, [&](std::size_t i, ValueRef x) -> DecodeStatus {
    if (i == 1) return read_into(x, r.model);
    if (i == 2) {
      // An explicit null usage counts the same as a missing one and leaves the optional empty.
      if (x.is_null()) return {};
      static constexpr FieldSpec kUsage[] = {{"prompt_tokens", Presence::Required}, {"total_tokens", Presence::Required}};
      TokenUsage u;
      auto s = read_record(x, RecordName::structure("OaiEmbeddingUsage"), kUsage, [&](std::size_t j, ValueRef y) {
        return read_into(y, j == 0 ? u.prompt_tokens : u.total_tokens);
      });
      if (!s) return s;
      r.usage = u;
      return {};
    }
    auto rows = read_list<Row>(x, [](ValueRef e) -> Decoded<Row> {
      static constexpr FieldSpec kRow[] = {{"index", Presence::Required}, {"embedding", Presence::Required}};
      Row row;
      auto s = read_record(e, RecordName::structure("OaiEmbeddingData"), kRow, [&](std::size_t j, ValueRef y) -> DecodeStatus {
        if (j == 0) return read_into(y, row.index);
        // Numbers are read as doubles and then narrowed to float, so digits beyond float precision
        // are lost.
        auto vec = read_list<float>(y, [](ValueRef n) -> Decoded<float> {
          auto d = read_f64(n);
          if (!d) return drovik::unexpected(std::move(d).error());
          return static_cast<float>(*d);
        });
        if (!vec) return drovik::unexpected(std::move(vec).error());
        row.embedding = std::move(vec).value();
        return {};
      });
      if (!s) return drovik::unexpected(std::move(s).error());
      return row;
    });
    if (!rows) return drovik::unexpected(std::move(rows).error());
    r.data = std::move(rows).value();
    return {};
  });
  if (!st) return drovik::unexpected(std::move(st).error());
  return r;
}

// Any model name not matched here also gets 1536, so for an unknown model this is a default and
// not a measured width.
std::size_t known_dimensions(std::string_view model) {
  if (model == "text-embedding-3-large") return 3072;
  return 1536;  // text-embedding-3-small, text-embedding-ada-002
}
}  // namespace

LlmResult<EmbeddingResponse> read_embedding_reply(std::string_view body, std::size_t input_count) {
  auto r = read_json_text<EmbeddingsReply>(body, read_embeddings_reply);
  if (!r) return drovik::unexpected(DrovikError::invalid_response(DrovikError::serialization(r.error().message).to_string()));
  auto& rows = r->data;
  // The vectors must follow input order whatever order the rows arrive in. Sorting first also lets
  // a single comparison with the position catch gaps and duplicates: indices 0, 2 fail at position
  // 1 with "got 2", and 0, 0 fail there with "got 0".
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.index < b.index; });
  EmbeddingResponse out;
  out.model = std::move(r->model);
  out.usage = r->usage;
  out.metadata = nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].index != i)
      return drovik::unexpected(DrovikError::invalid_response(
          "embedding rows do not match the inputs: expected index " + std::to_string(i) + ", got " +
          std::to_string(rows[i].index)));
    // The first vector has already been moved into out, so the width is compared with the copy
    // there and not with rows[0]. The i > 0 test guarantees that front() exists.
    if (i > 0 && rows[i].embedding.size() != out.embeddings.front().size())
      return drovik::unexpected(DrovikError::invalid_response("embedding vectors differ in length"));
    out.embeddings.push_back(std::move(rows[i].embedding));
  }
  // The loop cannot notice rows missing at the end: indices 0, 1 pass it even for three inputs, so
  // the total is checked separately.
  if (auto st = check_embedding_count(out, input_count); !st) return drovik::unexpected(std::move(st).error());
  return out;
}

OpenAiEmbeddingModel::OpenAiEmbeddingModel(std::string api_key, std::string base_url, std::string model,
                                           HttpClientHandle client, std::size_t dimensions, bool check_width)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      model_(std::move(model)),
      client_(std::move(client)),
      dimensions_(dimensions),
      check_width_(check_width) {}

// The copy is built through the constructor, which takes no retry setting, so it is assigned
// afterwards. The key, URL, width and width check carry over.
std::shared_ptr<OpenAiEmbeddingModel> OpenAiEmbeddingModel::with_retry_config(
    std::shared_ptr<const RetryConfig> retry) const {
  auto copy = std::make_shared<OpenAiEmbeddingModel>(api_key_, base_url_, model_, client_, dimensions_, check_width_);
  copy->retry_ = std::move(retry);
  return copy;
}

LlmResult<std::shared_ptr<OpenAiEmbeddingModel>> OpenAiEmbeddingModel::from_options(ProviderOptions options) {
  auto key = resolve_provider_api_key("openai", std::move(options.api_key));
  if (!key) return drovik::unexpected(std::move(key).error());
  std::string model = options.model.value_or("text-embedding-3-small");
  const std::size_t dims = known_dimensions(model);
  // The width check stays off here because dims is looked up from the model name, not chosen by
  // the caller.
  return std::make_shared<OpenAiEmbeddingModel>(std::move(key).value(),
                                                options.base_url.value_or(std::string(kOpenAiBaseUrl)),
                                                std::move(model), DefaultHttpClient::with_default_config(), dims);
}

rt::Task<LlmResult<EmbeddingResponse>> OpenAiEmbeddingModel::embed(std::vector<std::string> texts) {
  // Holds a reference to the model while the coroutine is suspended in send, so the members used
  // afterwards stay valid. It requires that a shared_ptr already owns the object.
  auto self = shared_from_this();
  const std::string url = join_url(base_url_, "/embeddings");
  HttpRequest req = HttpRequest::post(url);
  remember_secret(api_key_);
  req.headers.emplace_back("Authorization", "Bearer " + api_key_);
  // The texts are copied into the body, not moved, because their count is needed once the reply
  // arrives. An empty list is sent like any other.
  auto built = std::move(req).json(drovik::Json{{"input", texts}, {"model", model_}});
  if (!built) co_return drovik::unexpected(std::move(built).error());
  auto reply = co_await client_->send(std::move(built).value());
  if (!reply) co_return drovik::unexpected(std::move(reply).error());
  if (auto err = check_status("openai", url, *reply)) co_return drovik::unexpected(std::move(*err));
  auto out = read_embedding_reply(reply->body, texts.size());
  // Looking at the first vector is enough, since read_embedding_reply has already rejected vectors
  // of unequal length.
  if (out && check_width_ && !out->embeddings.empty() && out->embeddings.front().size() != dimensions_)
    co_return drovik::unexpected(DrovikError::invalid_response(
        "embedding vectors have " + std::to_string(out->embeddings.front().size()) + " dimensions, " +
        std::to_string(dimensions_) + " were configured"));
  co_return out;
}

}  // namespace drovik::llm
