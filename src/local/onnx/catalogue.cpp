/*
 * Holds the fixed table of embedding models and looks rows up by name. OnnxEmbedModel::load asks
 * find_model for a row and takes the repository, the files to fetch, the vector width and the
 * pooling from it. The table and the arrays it refers to are constants with static storage, so the
 * returned pointers and spans stay valid for the whole run and need no lock.
 */
#include "local/onnx/catalogue.hpp"

#include <array>

namespace drovik::local::onnx {

namespace {

// Rows hold a span over these arrays rather than a copy, so the arrays must keep static storage.
// Paths count from the repository root, as the graph's own path does.
constexpr std::array<std::string_view, 2> kBgeM3Extra{"onnx/model.onnx_data", "onnx/Constant_7_attr__value"};
constexpr std::array<std::string_view, 1> kOnnxData{"model.onnx_data"};
// For a graph that itself sits under onnx/: EmbeddingGemma300M loads onnx/model.onnx, so its data
// file belongs in onnx/ too, while MultilingualE5Large keeps both files at the root and uses
// kOnnxData.
constexpr std::array<std::string_view, 1> kOnnxDirData{"onnx/model.onnx_data"};

// Pooling matters when a graph returns one vector per token: M averages the tokens that the mask
// keeps, C takes the first token's vector.
constexpr Pooling M = Pooling::Mean;
constexpr Pooling C = Pooling::Cls;

// A plain and a quantized row may share a repository and differ only in the graph file, as
// AllMiniLML12V2 and AllMiniLML12V2Q do. The width is checked in use: embed_blocking refuses
// token-level output whose hidden size differs from it, so a wrong number here makes those calls
// fail.
constexpr ModelSpec kCatalogue[] = {
    {"AllMiniLML6V2", "Qdrant/all-MiniLM-L6-v2-onnx", "model.onnx", {}, 384, M},
    {"AllMiniLML6V2Q", "Xenova/all-MiniLM-L6-v2", "onnx/model_quantized.onnx", {}, 384, M},
    {"AllMiniLML12V2", "Xenova/all-MiniLM-L12-v2", "onnx/model.onnx", {}, 384, M},
    {"AllMiniLML12V2Q", "Xenova/all-MiniLM-L12-v2", "onnx/model_quantized.onnx", {}, 384, M},
    {"AllMpnetBaseV2", "Xenova/all-mpnet-base-v2", "onnx/model.onnx", {}, 768, M},
    {"BGEBaseENV15", "Xenova/bge-base-en-v1.5", "onnx/model.onnx", {}, 768, C},
    {"BGEBaseENV15Q", "Qdrant/bge-base-en-v1.5-onnx-Q", "model_optimized.onnx", {}, 768, C},
    {"BGELargeENV15", "Xenova/bge-large-en-v1.5", "onnx/model.onnx", {}, 1024, C},
    {"BGELargeENV15Q", "Qdrant/bge-large-en-v1.5-onnx-Q", "model_optimized.onnx", {}, 1024, C},
    {"BGESmallENV15", "Xenova/bge-small-en-v1.5", "onnx/model.onnx", {}, 384, C},
    {"BGESmallENV15Q", "Qdrant/bge-small-en-v1.5-onnx-Q", "model_optimized.onnx", {}, 384, C},
    {"NomicEmbedTextV1", "nomic-ai/nomic-embed-text-v1", "onnx/model.onnx", {}, 768, M},
    {"NomicEmbedTextV15", "nomic-ai/nomic-embed-text-v1.5", "onnx/model.onnx", {}, 768, M},
    {"NomicEmbedTextV15Q", "nomic-ai/nomic-embed-text-v1.5", "onnx/model_quantized.onnx", {}, 768, M},
    {"ParaphraseMLMiniLML12V2", "Xenova/paraphrase-multilingual-MiniLM-L12-v2", "onnx/model.onnx", {}, 384, M},
    {"ParaphraseMLMiniLML12V2Q", "Qdrant/paraphrase-multilingual-MiniLM-L12-v2-onnx-Q", "model_optimized.onnx", {},
     384, M},
    {"ParaphraseMLMpnetBaseV2", "Xenova/paraphrase-multilingual-mpnet-base-v2", "onnx/model.onnx", {}, 768, M},
    {"BGESmallZHV15", "Xenova/bge-small-zh-v1.5", "onnx/model.onnx", {}, 512, C},
    {"BGELargeZHV15", "Xenova/bge-large-zh-v1.5", "onnx/model.onnx", {}, 1024, C},
    {"BGEM3", "BAAI/bge-m3", "onnx/model.onnx", kBgeM3Extra, 1024, C},
    {"ModernBertEmbedLarge", "lightonai/modernbert-embed-large", "onnx/model.onnx", {}, 1024, M},
    {"MultilingualE5Small", "intfloat/multilingual-e5-small", "onnx/model.onnx", {}, 384, M},
    {"MultilingualE5Base", "intfloat/multilingual-e5-base", "onnx/model.onnx", {}, 768, M},
    {"MultilingualE5Large", "Qdrant/multilingual-e5-large-onnx", "model.onnx", kOnnxData, 1024, M},
    {"MxbaiEmbedLargeV1", "mixedbread-ai/mxbai-embed-large-v1", "onnx/model.onnx", {}, 1024, C},
    {"MxbaiEmbedLargeV1Q", "mixedbread-ai/mxbai-embed-large-v1", "onnx/model_quantized.onnx", {}, 1024, C},
    {"GTEBaseENV15", "Alibaba-NLP/gte-base-en-v1.5", "onnx/model.onnx", {}, 768, C},
    {"GTEBaseENV15Q", "Alibaba-NLP/gte-base-en-v1.5", "onnx/model_quantized.onnx", {}, 768, C},
    {"GTELargeENV15", "Alibaba-NLP/gte-large-en-v1.5", "onnx/model.onnx", {}, 1024, C},
    {"GTELargeENV15Q", "Alibaba-NLP/gte-large-en-v1.5", "onnx/model_quantized.onnx", {}, 1024, C},
    {"ClipVitB32", "Qdrant/clip-ViT-B-32-text", "model.onnx", {}, 512, M},
    {"JinaEmbeddingsV2BaseCode", "jinaai/jina-embeddings-v2-base-code", "onnx/model.onnx", {}, 768, M},
    {"JinaEmbeddingsV2BaseEN", "jinaai/jina-embeddings-v2-base-en", "model.onnx", {}, 768, M},
    {"EmbeddingGemma300M", "onnx-community/embeddinggemma-300m-ONNX", "onnx/model.onnx", kOnnxDirData, 768, M},
    {"SnowflakeArcticEmbedXS", "snowflake/snowflake-arctic-embed-xs", "onnx/model.onnx", {}, 384, C},
    {"SnowflakeArcticEmbedXSQ", "snowflake/snowflake-arctic-embed-xs", "onnx/model_quantized.onnx", {}, 384, C},
    {"SnowflakeArcticEmbedS", "snowflake/snowflake-arctic-embed-s", "onnx/model.onnx", {}, 384, C},
    {"SnowflakeArcticEmbedSQ", "snowflake/snowflake-arctic-embed-s", "onnx/model_quantized.onnx", {}, 384, C},
    {"SnowflakeArcticEmbedM", "Snowflake/snowflake-arctic-embed-m", "onnx/model.onnx", {}, 768, C},
    {"SnowflakeArcticEmbedMQ", "Snowflake/snowflake-arctic-embed-m", "onnx/model_quantized.onnx", {}, 768, C},
    {"SnowflakeArcticEmbedMLong", "snowflake/snowflake-arctic-embed-m-long", "onnx/model.onnx", {}, 768, C},
    {"SnowflakeArcticEmbedMLongQ", "snowflake/snowflake-arctic-embed-m-long", "onnx/model_quantized.onnx", {}, 768,
     C},
    {"SnowflakeArcticEmbedL", "snowflake/snowflake-arctic-embed-l", "onnx/model.onnx", {}, 1024, C},
    {"SnowflakeArcticEmbedLQ", "snowflake/snowflake-arctic-embed-l", "onnx/model_quantized.onnx", {}, 1024, C},
};

// Independent of the locale, and bytes outside A to Z pass unchanged: 'Q' (81) becomes 81 - 65 +
// 97 = 113, which is 'q'.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::span<const ModelSpec> catalogue() noexcept { return kCatalogue; }

const ModelSpec* find_model(std::string_view name) noexcept {
  for (const ModelSpec& row : kCatalogue) {
    // Equal lengths are settled first, so the index below is valid in both names; an empty name
    // therefore matches no row.
    if (row.name.size() != name.size()) continue;
    bool same = true;
    // Stops at the first differing letter. "bgem3" finds BGEM3, while "bge-m3" has already dropped
    // out on its length.
    for (std::size_t i = 0; i < name.size() && same; ++i) same = fold(row.name[i]) == fold(name[i]);
    // Points into the static table, so the caller neither owns nor frees it.
    if (same) return &row;
  }
  return nullptr;
}

}  // namespace drovik::local::onnx
