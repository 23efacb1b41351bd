/*
 * Forwards each store operation to a callback that the application supplied through the builder.
 * build checks the three required callbacks and moves them into the store; a missing fetch_stream
 * falls back to fetch_bytes, and a missing remove callback means success. Each operation holds a
 * shared reference to the store while it awaits, because a callback that is a coroutine lambda
 * reaches its captures through the function object kept in the store.
 */
#include "runtime/util.hpp"
#include "llm/content/stores/basic.hpp"

namespace drovik::llm {

LlmResult<std::shared_ptr<CustomContentStore>> CustomContentStore::Builder::build() {
  // The checks come before any move, so after a failure the builder is intact: add the callback
  // and call build again. After a success its callbacks have been moved out.
  if (!put_) return drovik::unexpected(DrovikError::request("CustomContentStore::builder: missing `put` callback"));
  if (!resolve_)
    return drovik::unexpected(DrovikError::request("CustomContentStore::builder: missing `resolve` callback"));
  if (!fetch_bytes_)
    return drovik::unexpected(DrovikError::request("CustomContentStore::builder: missing `fetch_bytes` callback"));
  auto s = std::make_shared<CustomContentStore>();
  s->name_ = std::move(name_);
  s->put_ = std::move(put_);
  s->resolve_ = std::move(resolve_);
  s->fetch_bytes_ = std::move(fetch_bytes_);
  s->fetch_stream_ = std::move(fetch_stream_);
  s->delete_ = std::move(delete_);
  return s;
}

std::string CustomContentStore::debug() const { return "CustomContentStore { name: " + rt::debug_quote(name_) + ", .. }"; }

rt::Task<LlmResult<ContentHandle>> CustomContentStore::put(ContentBody body, ContentHint hint) {
  auto self = shared_from_this();
  auto awaited1 = put_(std::move(body), std::move(hint));
  co_return co_await std::move(awaited1);
}

rt::Task<LlmResult<ImageSource>> CustomContentStore::resolve(const ContentHandle& handle) {
  auto self = shared_from_this();
  // The callback type takes the handle by value, so its task works on a copy and does not depend
  // on the caller's reference.
  auto awaited2 = resolve_(handle);
  co_return co_await std::move(awaited2);
}

rt::Task<LlmResult<std::string>> CustomContentStore::fetch_bytes(const ContentHandle& handle) {
  auto self = shared_from_this();
  auto awaited3 = fetch_bytes_(handle);
  co_return co_await std::move(awaited3);
}

rt::Task<LlmResult<ByteStreamPtr>> CustomContentStore::fetch_stream(const ContentHandle& handle) {
  auto self = shared_from_this();
  // Without a stream callback the bytes are fetched whole and delivered as a single chunk.
  if (fetch_stream_) {
    auto awaited4 = fetch_stream_(handle);
    co_return co_await std::move(awaited4);
  }
  auto awaited5 = fetch_bytes_(handle);
  auto bytes = co_await std::move(awaited5);
  if (!bytes) co_return drovik::unexpected(std::move(bytes).error());
  co_return one_chunk_stream(std::move(bytes).value());
}

rt::Task<LlmResult<void>> CustomContentStore::remove(const ContentHandle& handle) {
  auto self = shared_from_this();
  if (!delete_) co_return LlmResult<void>{};
  auto awaited6 = delete_(handle);
  co_return co_await std::move(awaited6);
}

}  // namespace drovik::llm
