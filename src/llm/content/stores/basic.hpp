// The stores that keep content locally or hand it to application code: files under a directory,
// process memory, and callbacks.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "llm/content/store.hpp"

namespace drovik::llm {

// Files under `root`, named by handle id and extension. The directory (and any missing parent) is
// created readable by its owner only; files written by the store are created 0600, each written
// under a temporary name and renamed into place once complete. Creating the store removes the
// temporary files that writers killed before their rename left in the directory.
class LocalFileContentStore final : public ContentStore {
 public:
  static LlmResult<std::shared_ptr<LocalFileContentStore>> create(std::filesystem::path root);

  std::string debug() const override;
  rt::Task<LlmResult<ContentHandle>> put(ContentBody body, ContentHint hint) override;
  rt::Task<LlmResult<ImageSource>> resolve(const ContentHandle& handle) override;
  rt::Task<LlmResult<std::string>> fetch_bytes(const ContentHandle& handle) override;
  rt::Task<LlmResult<ByteStreamPtr>> fetch_stream(const ContentHandle& handle) override;
  rt::Task<LlmResult<void>> remove(const ContentHandle& handle) override;

  const std::filesystem::path& root() const { return root_; }
  explicit LocalFileContentStore(std::filesystem::path root) : root_(std::move(root)) {}

 private:
  struct Entry {
    std::filesystem::path path;
    bool owned = false;  // written by this store (removed again by remove)
  };
  LlmResult<std::filesystem::path> lookup(const std::string& id) const;
  std::filesystem::path path_for(const std::string& id, const std::optional<std::string>& ext) const;
  void insert(std::string id, Entry e);

  std::filesystem::path root_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> index_;
};

class InMemoryContentStore final : public ContentStore {
 public:
  static std::shared_ptr<InMemoryContentStore> create() { return std::make_shared<InMemoryContentStore>(); }

  std::string debug() const override;
  rt::Task<LlmResult<ContentHandle>> put(ContentBody body, ContentHint hint) override;
  rt::Task<LlmResult<ImageSource>> resolve(const ContentHandle& handle) override;
  rt::Task<LlmResult<std::string>> fetch_bytes(const ContentHandle& handle) override;
  rt::Task<LlmResult<ContentMetadata>> metadata(const ContentHandle& handle) override;
  rt::Task<LlmResult<void>> remove(const ContentHandle& handle) override;

 private:
  struct Record {
    std::variant<std::string, ContentBody::Url, ContentBody::LocalPath, ContentBody::ProviderFile> payload;
    ContentMetadata meta;
  };
  LlmResult<Record> find(const std::string& id) const;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Record> records_;
};

// Every operation delegates to an application callback; put, resolve and fetch_bytes are required.
class CustomContentStore final : public ContentStore {
 public:
  using PutFn = std::function<rt::Task<LlmResult<ContentHandle>>(ContentBody, ContentHint)>;
  using ResolveFn = std::function<rt::Task<LlmResult<ImageSource>>(ContentHandle)>;
  using FetchBytesFn = std::function<rt::Task<LlmResult<std::string>>(ContentHandle)>;
  using FetchStreamFn = std::function<rt::Task<LlmResult<ByteStreamPtr>>(ContentHandle)>;
  using DeleteFn = std::function<rt::Task<LlmResult<void>>(ContentHandle)>;

  class Builder {
   public:
    explicit Builder(std::string name) : name_(std::move(name)) {}
    Builder& put(PutFn f) { put_ = std::move(f); return *this; }
    Builder& resolve(ResolveFn f) { resolve_ = std::move(f); return *this; }
    Builder& fetch_bytes(FetchBytesFn f) { fetch_bytes_ = std::move(f); return *this; }
    Builder& fetch_stream(FetchStreamFn f) { fetch_stream_ = std::move(f); return *this; }
    Builder& remove(DeleteFn f) { delete_ = std::move(f); return *this; }
    LlmResult<std::shared_ptr<CustomContentStore>> build();

   private:
    std::string name_;
    PutFn put_;
    ResolveFn resolve_;
    FetchBytesFn fetch_bytes_;
    FetchStreamFn fetch_stream_;
    DeleteFn delete_;
  };
  static Builder builder(std::string name) { return Builder(std::move(name)); }

  std::string debug() const override;
  rt::Task<LlmResult<ContentHandle>> put(ContentBody body, ContentHint hint) override;
  rt::Task<LlmResult<ImageSource>> resolve(const ContentHandle& handle) override;
  rt::Task<LlmResult<std::string>> fetch_bytes(const ContentHandle& handle) override;
  rt::Task<LlmResult<ByteStreamPtr>> fetch_stream(const ContentHandle& handle) override;
  rt::Task<LlmResult<void>> remove(const ContentHandle& handle) override;

  CustomContentStore() = default;

 private:
  std::string name_;
  PutFn put_;
  ResolveFn resolve_;
  FetchBytesFn fetch_bytes_;
  FetchStreamFn fetch_stream_;
  DeleteFn delete_;
};

}  // namespace drovik::llm
