/*
 * Keeps content records in a map keyed by minted id. put turns a body into one record whose
 * payload is either the bytes themselves or a reference, and returns a handle carrying the id by
 * which the other calls find it. Only byte payloads can be read back; resolve passes references on
 * without opening them. mu_ guards the map and is not held across a co_await.
 */
#include "llm/content/detect.hpp"
#include "llm/content/stores/basic.hpp"
#include "runtime/util.hpp"

namespace drovik::llm {

std::string InMemoryContentStore::debug() const {
  std::size_t n;
  {
    std::lock_guard lk(mu_);
    n = records_.size();
  }
  return "InMemoryContentStore { inner: " + std::to_string(n) + " records }";
}

rt::Task<LlmResult<ContentHandle>> InMemoryContentStore::put(ContentBody body, ContentHint hint) {
  // Keeps the store alive while the stream branch is suspended, so the store must already be owned
  // by a shared_ptr.
  auto self = shared_from_this();
  Record rec;
  rec.meta.display_name = hint.display_name;
  // Serves the bytes and stream branches alike, so a drained stream is classified as inline data
  // would be. A kind hint skips detection, and the MIME type is then the hint's even if unset.
  auto from_bytes = [&](std::string data) {
    if (hint.kind_hint) {
      rec.meta.kind = *hint.kind_hint;
      rec.meta.mime_type = hint.mime_type;
    } else {
      DetectedContent d = detect_content_kind_from_bytes(std::string_view(data), hint.mime_type, hint.display_name);
      rec.meta.kind = d.kind;
      rec.meta.mime_type = hint.mime_type ? hint.mime_type : d.mime_type;
    }
    rec.meta.byte_size = data.size();
    rec.payload = std::move(data);
  };
  if (auto* b = std::get_if<ContentBody::Bytes>(&body.v)) {
    from_bytes(std::move(b->data));
  } else if (auto* s = std::get_if<ContentBody::Stream>(&body.v)) {
    auto awaited1 = collect_stream(std::move(s->stream), s->size_hint);
    auto collected = co_await std::move(awaited1);
    // A failed stream ends the put before an id is minted or the map is touched.
    if (!collected) co_return drovik::unexpected(std::move(collected).error());
    from_bytes(std::move(collected).value());
  } else if (auto* u = std::get_if<ContentBody::Url>(&body.v)) {
    // With no bytes at hand, detection gets the URL as the name. Only the kind is taken from it;
    // MIME type and size come from the hint alone.
    rec.meta.kind = hint.kind_hint ? *hint.kind_hint
                                   : detect_content_kind_from_bytes(std::nullopt, hint.mime_type, u->url).kind;
    rec.meta.mime_type = hint.mime_type;
    rec.meta.byte_size = hint.byte_size;
    rec.payload = std::move(*u);
  } else if (auto* lp = std::get_if<ContentBody::LocalPath>(&body.v)) {
    if (hint.kind_hint) {
      rec.meta.kind = *hint.kind_hint;
      rec.meta.mime_type = hint.mime_type;
    } else {
      std::optional<std::string> name = display_name_or_path_name(std::nullopt, lp->path);
      DetectedContent d = detect_content_kind_from_bytes(std::nullopt, hint.mime_type, name);
      rec.meta.kind = d.kind;
      rec.meta.mime_type = hint.mime_type ? hint.mime_type : d.mime_type;
    }
    rec.meta.byte_size = hint.byte_size;
    rec.payload = std::move(*lp);
  } else {
    auto& pf = std::get<ContentBody::ProviderFile>(body.v);
    rec.meta.kind = hint.kind_hint.value_or(ContentKind::Other);
    rec.meta.mime_type = hint.mime_type;
    rec.meta.byte_size = hint.byte_size;
    rec.payload = std::move(pf);
  }
  std::string id = mint_content_id();
  // Built from copies before id and rec are moved into the map.
  ContentHandle h{id, rec.meta.kind, rec.meta.mime_type, rec.meta.byte_size, rec.meta.display_name};
  {
    std::lock_guard lk(mu_);
    records_.emplace(std::move(id), std::move(rec));
  }
  co_return h;
}

LlmResult<InMemoryContentStore::Record> InMemoryContentStore::find(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return drovik::unexpected(internal_store_error("InMemoryContentStore: handle '" + id + "' not found"));
  return it->second;
}

rt::Task<LlmResult<ImageSource>> InMemoryContentStore::resolve(const ContentHandle& handle) {
  auto r = find(handle.id);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  ImageSource out;
  // find returned a copy of the record, so moving strings out of it leaves the stored one intact.
  std::visit(
      [&](auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::string>) {
          out = ImageSource::base64(rt::base64_encode(p));
        } else if constexpr (std::is_same_v<P, ContentBody::Url>) {
          out = ImageSource::url(std::move(p.url));
        } else if constexpr (std::is_same_v<P, ContentBody::LocalPath>) {
          out = ImageSource::file(std::move(p.path));
        } else {
          out = ImageSource::provider_file(p.provider, std::move(p.id));
        }
      },
      r->payload);
  co_return out;
}

rt::Task<LlmResult<std::string>> InMemoryContentStore::fetch_bytes(const ContentHandle& handle) {
  {
    std::lock_guard lk(mu_);
    auto it = records_.find(handle.id);
    if (it != records_.end()) {
      // Copies the bytes straight from the map, without the whole-record copy that find makes.
      if (const auto* bytes = std::get_if<std::string>(&it->second.payload)) co_return *bytes;
    }
  }
  // Reached for an unknown id or a reference payload. find locks mu_ itself, so the scope above
  // has to end first.
  auto r = find(handle.id);
  if (!r) co_return drovik::unexpected(std::move(r).error());
  co_return drovik::unexpected(DrovikError::unsupported(
      "InMemoryContentStore::fetch_bytes only supports inline-bytes records; use a store that knows how to "
      "materialize URL / file / provider-file refs"));
}

rt::Task<LlmResult<ContentMetadata>> InMemoryContentStore::metadata(const ContentHandle& handle) {
  std::lock_guard lk(mu_);
  auto it = records_.find(handle.id);
  if (it == records_.end())
    co_return drovik::unexpected(internal_store_error("InMemoryContentStore: handle '" + handle.id + "' not found"));
  co_return it->second.meta;
}

rt::Task<LlmResult<void>> InMemoryContentStore::remove(const ContentHandle& handle) {
  std::lock_guard lk(mu_);
  // Erasing an unknown id does nothing, so a repeated remove still succeeds. A file the record
  // pointed to stays on disk.
  records_.erase(handle.id);
  co_return LlmResult<void>{};
}

}  // namespace drovik::llm
